#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/address.hpp"

namespace email {

// One header field as it goes on the wire: "Name: Value" CR LF, the value 7-bit and folded
// (it may hold CR LF followed by a blank, never at its end).
struct HeaderField {
    std::string Name;
    std::string Value;

    friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

// What one e-mail is made of. The texts must outlive the assembly call only.
struct MessageContent {
    std::string_view FromText;  // the sender as configured, and what the parser read in it
    const mail::Address& From;
    std::string_view ToText;    // the recipient as requested, and what the parser read in it
    const mail::Address& To;
    std::string_view Subject;
    std::string_view Html;
    // With a text rendering: multipart/alternative, the text first and the HTML last.
    std::optional<std::string_view> Text;
    std::string_view Date;       // the Date value (DateNow)
    std::string_view MessageId;  // the Message-ID value, "<id@domain>" (MessageIdFor)
};

inline constexpr std::size_t kMessageFieldCount = 8;

// A finished message: its header fields in wire order, and the body after the empty line.
class Message {
public:
    Message(std::vector<HeaderField> fields, std::string body) : fields_(std::move(fields)), body_(std::move(body)) {}

    const std::vector<HeaderField>& Fields() const { return fields_; }
    const std::string& Body() const { return body_; }

    // Puts one more field in front of the others (a signature over the rest).
    void Prepend(HeaderField field);

    // The header block: every field as "Name: Value" CR LF, then the empty line.
    std::string HeaderBlock() const;

private:
    std::vector<HeaderField> fields_;
    std::string body_;
};

// The message of `content`, 7-bit whatever it holds:
//   - From and To: the text as written when it is printable ASCII and fits one line, else
//     the display name the parser read (encoded words where it is not ASCII) and the
//     address in angle brackets; the address itself is never changed;
//   - Subject: encoded words where it is not ASCII, folded at 78;
//   - Date, Message-ID and MIME-Version 1.0;
//   - the HTML (and the text) as UTF-8 in quoted-printable, declared so.
// The fields From, To, Subject, Date, Message-ID, MIME-Version, Content-Type and, for a
// single part, Content-Transfer-Encoding go in a rotation of that order starting at field
// `firstField` (modulo their count), so that no reader comes to depend on one order.
Message AssembleMessage(const MessageContent& content, std::size_t firstField);

// A field to start the rotation at, chosen at random per message.
std::size_t RandomFirstField();

// The Date value for now: local time with its zone's offset (RFC 5322, 3.3).
std::string DateNow();

}  // namespace email
