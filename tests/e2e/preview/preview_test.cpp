// email-preview as support staff run it: a request file or standard input in, HTML (or its
// text rendering) or the decoder's error out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "html/text_rendering.hpp"

namespace {

struct PreviewRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file name of this test's own: ctest runs every case as a process of its own, in
// parallel, and they all share one temporary folder.
std::string scratchPath(const std::string& name) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string unique = std::string(test->test_suite_name()) + "." + test->name();
    std::replace(unique.begin(), unique.end(), '/', '_');
    return testing::TempDir() + "email-preview-" + std::to_string(::getpid()) + "-" + unique + "-" + name;
}

// Runs the tool through the shell with `arguments`; the test controls every word of it.
PreviewRun runPreview(const std::string& arguments) {
    const std::string out = scratchPath("stdout");
    const std::string err = scratchPath("stderr");
    const std::string command = std::string(EMAIL_PREVIEW_BINARY) + " " + arguments + " >" + out + " 2>" + err;
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

std::string writeRequest(const std::string& name, const std::string& body) {
    const std::string path = scratchPath(name);
    std::ofstream(path, std::ios::binary) << body;
    return path;
}

TEST(EmailPreview, RendersTheSampleRequest) {
    const PreviewRun run = runPreview(std::string(EMAIL_SAMPLE_REQUEST));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("<!DOCTYPE html>")) << run.out.substr(0, 80);
    EXPECT_NE(run.out.find("Ada Lovelace"), std::string::npos);
    EXPECT_NE(run.out.find("href='https://velmora.example/confirm?token=3f9a1c77e2'"), std::string::npos);
    EXPECT_EQ(run.err, "");
}

TEST(EmailPreview, ReadsStandardInputAndWritesAFile) {
    const std::string request = writeRequest(
        "stdin.json", R"({"firstName":"<b>Bo</b>","templateType":"email_confirmation","confirmationLink":"javascript:x"})");
    const std::string output = scratchPath("preview.html");
    const PreviewRun run = runPreview("-o " + output + " < " + request);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    const std::string html = slurp(output);
    EXPECT_NE(html.find("&lt;b&gt;Bo&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(html.find("href='javascript:"), std::string::npos);
    EXPECT_NE(html.find("href='#"), std::string::npos);
}

struct RefusedCase {
    const char* name;
    std::string body;
    std::string errorPart;
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class EmailPreviewRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(EmailPreviewRefuses, WithTheServicesErrorAndStatusOne) {
    const PreviewRun run = runPreview(writeRequest("refused.json", GetParam().body));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("email-preview: ")) << run.err;
    EXPECT_NE(run.err.find(GetParam().errorPart), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, EmailPreviewRefuses,
    testing::Values(RefusedCase{"CutShort", R"({"to": "a@b.c", )", "unexpected end"},
                    RefusedCase{"WrongType", R"({"to": 5, "templateType": "email_confirmation"})", "EmailRequest"},
                    RefusedCase{"UnknownTemplate", R"({"to": "a@b.c", "templateType": "newsletter"})",
                                "no template type specified for email to a@b.c. Available types: 'email_confirmation'"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text part's rendering of the very HTML the tool writes, to standard output or a file.
TEST(EmailPreview, TextIsTheRenderingOfTheHtml) {
    const PreviewRun html = runPreview(std::string(EMAIL_SAMPLE_REQUEST));
    ASSERT_EQ(html.status, 0) << html.err;
    const PreviewRun text = runPreview("--text " + std::string(EMAIL_SAMPLE_REQUEST));
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.out, html::RenderText(html.out));
    EXPECT_NE(text.out.find("Hello Ada Lovelace,\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Confirm Email Address <https://velmora.example/confirm?token=3f9a1c77e2>\n"),
              std::string::npos)
        << text.out;
    const std::string output = scratchPath("preview.txt");
    const PreviewRun toFile = runPreview(std::string(EMAIL_SAMPLE_REQUEST) + " -o " + output + " --text");
    EXPECT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(toFile.out, "");
    EXPECT_EQ(slurp(output), text.out);
}

TEST(EmailPreview, HelpGoesToStandardOutput) {
    const PreviewRun run = runPreview("--help");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("usage: email-preview [--text] [REQUEST.json | -] [-o OUTPUT]\n")) << run.out;
    EXPECT_NE(run.out.find("--text"), run.out.rfind("--text")) << "the option is not described: " << run.out;
    EXPECT_EQ(run.err, "");
}

struct UsageCase {
    const char* name;
    std::string arguments;
    friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

class EmailPreviewUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(EmailPreviewUsage, IsRefusedWithStatusTwo) {
    const PreviewRun run = runPreview(GetParam().arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "usage: email-preview [--text] [REQUEST.json | -] [-o OUTPUT]\n");
}

INSTANTIATE_TEST_SUITE_P(CommandLines, EmailPreviewUsage,
                         testing::Values(UsageCase{"UnknownOption", "--txt"},
                                         UsageCase{"TwoRequests", "--text a.json b.json"},
                                         UsageCase{"OutputWithoutName", "--text -o"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EmailPreview, MissingFileIsAnError) {
    const PreviewRun run = runPreview(scratchPath("no-such-request.json"));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot open"), std::string::npos) << run.err;
}

}  // namespace
