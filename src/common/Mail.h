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

// The address that goes into the envelope for a recipient form: the part inside the angle
// brackets of "Name <addr>", else the whole form.
std::string envelopeAddress(std::string_view recipient);

// Throws MailError for an address that could change the SMTP dialogue.
void checkAddress(std::string_view address);

bool holdsLineBreakOrNul(std::string_view text);

// A Message-ID ("<...@domain>") unique for this process, with the sender's domain.
std::string makeMessageId(std::chrono::system_clock::time_point date, std::string_view fromAddress);

// The message text that follows DATA: headers, a blank line and the body, every line ended by
// CR LF. Plain ASCII goes out as us-ascii 7bit; anything else as UTF-8, the body quoted-printable,
// subject and display names as RFC 2047 encoded words. Line breaks in the subject or a display name
// become blanks; an address holding CR, LF or NUL is refused with a MailError. Lines starting with
// "." are left as they are: SMTP transparency (dot-stuffing) belongs to the transport.
std::string composeMessage(const platform::MailMessage& message,
                           std::chrono::system_clock::time_point date, std::string_view messageId);

}  // namespace qm
