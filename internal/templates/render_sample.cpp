// Writes the confirmation e-mail rendered with the values given on the command line to
// standard output, so people can look at the document in a browser.
//   render-email-sample FirstName LastName UserName Email UserType ConfirmationLink
#include <cstdio>
#include <string_view>

#include "templates/templates.hpp"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fputs("usage: render-email-sample FirstName LastName UserName Email UserType ConfirmationLink\n", stderr);
        return 2;
    }
    templates::EmailTemplateData data{argv[1], argv[2], argv[3], argv[4], argv[5], argv[6]};
    const auto html = templates::GenerateEmailConfirmationTemplate(std::move(data));
    if (!html) {
        std::fprintf(stderr, "%s\n", html.error().Message().c_str());
        return 1;
    }
    std::fwrite(html->data(), 1, html->size(), stdout);
    return 0;
}
