// email-preview: shows what the service would send for a request, without a broker or an
// SMTP server. Reads one request as JSON (a file, or standard input when the name is "-"
// or absent), decodes it with the service's decoder, renders the HTML body with the
// service's template and writes it to standard output or to the file given with -o; with
// --text, the text rendering of that HTML that the text part carries (EMAIL_TEXT_PART).
//
//   email-preview [--text] [REQUEST.json | -] [-o OUTPUT]
//
// Exit status 0 when the HTML (or text) was written, or for --help; 1 with the decoder's
// (or the file's) error on standard error otherwise; 2 for a wrong command line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/platform.hpp"
#include "handlers/template_data.hpp"
#include "html/text_rendering.hpp"
#include "models/models.hpp"
#include "templates/templates.hpp"

namespace {

constexpr const char* kUsage = "usage: email-preview [--text] [REQUEST.json | -] [-o OUTPUT]\n";

struct Arguments {
    std::string input = "-";
    std::string output;  // empty: standard output
    bool text = false;   // the text rendering instead of the HTML
    bool help = false;
};

bool parseArguments(int argc, char** argv, Arguments& args) {
    bool inputSeen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-o" && i + 1 < argc) {
            args.output = argv[++i];
        } else if (arg == "--text") {
            args.text = true;
        } else if (arg == "--help" || arg == "-h") {
            args.help = true;
        } else if (!inputSeen && (arg == "-" || !arg.starts_with("-"))) {
            args.input = arg;
            inputSeen = true;
        } else {
            return false;
        }
    }
    return true;
}

base::Error fileError(std::string_view what, const std::string& name) {
    std::string text(what);
    text.append(" ").append(name).append(": ").append(std::strerror(errno));
    return base::Error(std::move(text));
}

base::Result<std::string> readAll(const std::string& name) {
    FILE* file = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
    if (file == nullptr) return base::Fail(fileError("cannot open", name));
    std::string text;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
    const bool failed = std::ferror(file) != 0;
    if (file != stdin) std::fclose(file);
    if (failed) return base::Fail(fileError("cannot read", name));
    return text;
}

base::Status writeAll(const std::string& name, std::string_view html) {
    FILE* file = name.empty() ? stdout : std::fopen(name.c_str(), "wb");
    if (file == nullptr) return base::Fail(fileError("cannot create", name));
    const bool written = std::fwrite(html.data(), 1, html.size(), file) == html.size();
    const bool closed = file == stdout ? std::fflush(file) == 0 : std::fclose(file) == 0;
    if (!written || !closed) return base::Fail(fileError("cannot write", name.empty() ? "standard output" : name));
    return {};
}

base::Result<std::string> preview(const std::string& input) {
    const auto body = readAll(input);
    if (!body) return base::Fail(body.error());
    models::EmailRequest request;
    if (const auto decoded = models::DecodeEmailRequest(*body, request); !decoded) return base::Fail(decoded.error());
    if (const auto known = handlers::CheckTemplateType(request); !known) return base::Fail(known.error());
    return templates::GenerateEmailConfirmationTemplate(handlers::TemplateDataFor(request));
}

}  // namespace

int main(int argc, char** argv) {
    base::platform::UseBinaryStandardStreams();  // the HTML and the request, byte for byte
    Arguments args;
    if (!parseArguments(argc, argv, args)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (args.help) {
        std::fputs(kUsage, stdout);
        std::fputs("Renders the confirmation e-mail for one request (JSON), as the service would send it.\n"
                   "  --text     the text rendering of the e-mail (the text part of EMAIL_TEXT_PART)\n"
                   "  -o OUTPUT  write to OUTPUT instead of standard output\n",
                   stdout);
        return 0;
    }
    auto html = preview(args.input);
    if (html && args.text) html = html::RenderText(*html);
    const auto written = html ? writeAll(args.output, *html) : base::Status(base::Fail(html.error()));
    if (!written) {
        std::fprintf(stderr, "email-preview: %s\n", written.error().Message().c_str());
        return 1;
    }
    return 0;
}
