#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MailTransport.h"

// Alert mail shared by both monitors: recipient lists as administrators type them, and the message
// text that goes after DATA. The transport is in SmtpMailTransport.h.

namespace qm {

// One recipient per line; CR LF, LF and CR are the only separators. Blank lines are skipped and
// blanks around a line are dropped. A line may be "addr" or "Name <addr>"; anything else on a line
// (two addresses with a comma, say) stays one recipient for the server to judge.
std::vector<std::string> parseRecipients(std::string_view text);

// Recipients separated by commas, as the event watch takes them; blanks and line breaks around
// each are dropped, empty ones skipped.
std::vector<std::string> parseRecipientList(std::string_view text);

// The address that goes into the envelope for a recipient form: the part inside the angle
// brackets of "Name <addr>", else the whole form.
std::string envelopeAddress(std::string_view recipient);

// Whether an envelope address can stand in MAIL FROM or RCPT TO as it is: 1 to 254 octets of
// printable ASCII without blanks, "<" or ">". Anything else could change the SMTP dialogue (a line
// break a command, a blank or ">" an ESMTP parameter) or be read differently by each server
// (control characters, 8-bit octets).
bool isEnvelopeAddress(std::string_view address);

// Whether a sender or recipient form ("addr" or "Name <addr>") can be used: it holds no line break
// or NUL anywhere, and its envelope address is isEnvelopeAddress.
bool isUsableRecipient(std::string_view form);

// Bytes as an error text may show them: printable ASCII as it is, a backslash doubled, every other
// byte as \xNN, so that nothing is lost and nothing reaches a log line raw.
std::string printableText(std::string_view bytes);

// A Message-ID ("<...@domain>") unique for this process, with the sender's domain.
std::string makeMessageId(std::chrono::system_clock::time_point date, std::string_view fromAddress);

// The message text that follows DATA: headers, a blank line and the body, every line ended by
// CR LF. Plain ASCII goes out as us-ascii 7bit; anything else as UTF-8, the body quoted-printable,
// subject and display names as RFC 2047 encoded words. Bytes of body, subject and display names
// that are not part of valid UTF-8 go out as U+FFFD, one for each byte. Line breaks in the subject
// or a display name become blanks. Header lines are folded at blanks near 78 octets; a subject that
// cannot be folded so that every line stays within 998 octets and holds more than blanks, a
// display name longer than 500 octets, and a subject or display name holding "=?" (which a reader
// could take for an encoded word and decode), go out as encoded words. A sender or recipient that
// is not isUsableRecipient is refused with a MailError. Lines starting with "." are left as they
// are: SMTP transparency (dot-stuffing) belongs to the transport.
std::string composeMessage(const platform::MailMessage& message,
                           std::chrono::system_clock::time_point date, std::string_view messageId);

// The message made ready for the server at `date`: the envelope sender, the envelope addresses of
// the usable recipients and the composed text. A recipient that is not isUsableRecipient is
// skipped, so that the others still get the mail. MailError texts: "Incomplete Header" (no sender
// or no recipient), "Invalid sender address: ...", "Invalid recipient address: ..." (when no
// recipient is usable).
platform::PreparedMail prepareMail(const platform::MailMessage& message,
                                   std::chrono::system_clock::time_point date);

}  // namespace qm
