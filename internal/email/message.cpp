#include "email/message.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <random>

#include "base/platform.hpp"
#include "mail/date_time.hpp"
#include "mail/header_text.hpp"
#include "mail/mailbox.hpp"
#include "mail/quoted_printable.hpp"

namespace email {
namespace {

constexpr std::string_view kHtmlType = "text/html; charset=\"UTF-8\"";
constexpr std::string_view kTextType = "text/plain; charset=\"UTF-8\"";
constexpr std::string_view kQuotedPrintable = "quoted-printable";

// The text as written where it can go so, else the parser's reading of it rebuilt.
std::string mailboxValue(std::string_view name, std::string_view text, const mail::Address& address) {
    if (mail::FitsAsWritten(name, text)) return std::string(text);
    return mail::MailboxValue(name, address.Name, mail::EnvelopeMailbox(address.Address));
}

// "=_" never occurs in quoted-printable text (an "=" there is followed by hex digits or a
// line break), so a boundary that starts with it cannot be met in a part. Made from the
// Message-ID, it is the same on every attempt.
std::string boundaryFor(std::string_view messageId) {
    std::string boundary = "=_";
    for (char c : messageId) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) boundary.push_back(c);
        if (c == '@') break;
    }
    return boundary;
}

void appendPart(std::string& body, std::string_view boundary, std::string_view type, std::string_view text) {
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Type: ").append(type).append("\r\n");
    body.append("Content-Transfer-Encoding: ").append(kQuotedPrintable).append("\r\n\r\n");
    body.append(mail::EncodeQuotedPrintable(text));
    // The line break in front of a delimiter belongs to the delimiter.
    body.append("\r\n");
}

}  // namespace

void Message::Prepend(HeaderField field) { fields_.insert(fields_.begin(), std::move(field)); }

std::string Message::HeaderBlock() const {
    std::size_t size = 2;
    for (const HeaderField& field : fields_) size += field.Name.size() + field.Value.size() + 4;
    std::string block;
    block.reserve(size);
    for (const HeaderField& field : fields_) block.append(field.Name).append(": ").append(field.Value).append("\r\n");
    block.append("\r\n");
    return block;
}

Message AssembleMessage(const MessageContent& content, std::size_t firstField) {
    std::vector<HeaderField> base;
    base.reserve(kMessageFieldCount);
    base.push_back({"From", mailboxValue("From", content.FromText, content.From)});
    base.push_back({"To", mailboxValue("To", content.ToText, content.To)});
    base.push_back({"Subject", mail::UnstructuredValue("Subject", content.Subject)});
    base.push_back({"Date", std::string(content.Date)});
    base.push_back({"Message-ID", std::string(content.MessageId)});
    base.push_back({"MIME-Version", "1.0"});
    std::string body;
    if (content.Text) {
        const std::string boundary = boundaryFor(content.MessageId);
        base.push_back({"Content-Type", "multipart/alternative; boundary=\"" + boundary + "\""});
        appendPart(body, boundary, kTextType, *content.Text);
        appendPart(body, boundary, kHtmlType, content.Html);
        body.append("--").append(boundary).append("--\r\n");
    } else {
        base.push_back({"Content-Type", std::string(kHtmlType)});
        base.push_back({"Content-Transfer-Encoding", std::string(kQuotedPrintable)});
        body = mail::EncodeQuotedPrintable(content.Html);
    }
    std::vector<HeaderField> fields;
    fields.reserve(base.size() + 1);
    for (std::size_t i = 0; i < base.size(); ++i) fields.push_back(std::move(base[(firstField + i) % base.size()]));
    return Message(std::move(fields), std::move(body));
}

std::size_t RandomFirstField() {
    // One generator per thread: no lock, and workers on other threads never share state.
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, kMessageFieldCount - 1)(generator);
}

std::string DateNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return mail::DateTimeText(base::platform::LocalTime(now), base::platform::UtcOffsetSeconds(now));
}

}  // namespace email
