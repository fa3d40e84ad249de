#include "smtp/commands.hpp"

#include "base/wipe.hpp"

namespace smtp {
namespace {

// Sized in one go, so the AUTH line is never reallocated with the credentials in it.
std::string line(std::string_view head, std::string_view argument, std::string_view tail = {}) {
    std::string command;
    command.reserve(head.size() + argument.size() + tail.size() + 2);
    command.append(head).append(argument).append(tail).append("\r\n");
    return command;
}

}  // namespace

bool ContainsLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::string HelloCommand(std::string_view verb, std::string_view clientName) {
    std::string head(verb);
    head.push_back(' ');
    return line(head, clientName);
}

std::string AuthPlainCommand(const PlainAuth& auth) {
    std::string response = PlainInitialResponse(auth);
    std::string command = line("AUTH PLAIN ", response);
    base::Wipe(response);
    return command;
}

std::string MailCommand(std::string_view from, bool smtpUtf8) {
    return line("MAIL FROM:<", from, smtpUtf8 ? "> SMTPUTF8" : ">");
}

bool NeedsSmtpUtf8(std::string_view address) {
    for (char c : address) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

std::string RcptCommand(std::string_view to) { return line("RCPT TO:<", to, ">"); }

}  // namespace smtp
