// Templates, addresses and names -> alert mail -> message text: every message has header lines of
// at most 998 octets, none of blanks only, only printable ASCII (and TAB) in its header section,
// CR LF only as line ends, and is refused only for a sender or recipient that cannot be used.
#include <chrono>
#include <string>

#include "FuzzSupport.h"
#include "common/Mail.h"
#include "statwell/agent/AlertMail.h"

namespace {

using qm::fuzz::check;

void checkMessage(const std::string& text) {
  const auto headerEnd = text.find("\r\n\r\n");
  check(headerEnd != std::string::npos, "a message has a header section and a body", text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r')
      check(i + 1 < text.size() && text[i + 1] == '\n', "CR only before LF", text);
    if (text[i] == '\n') check(i > 0 && text[i - 1] == '\r', "LF only after CR", text);
  }
  check(text.ends_with("\r\n"), "the message ends with a line end", text);
  std::size_t start = 0;
  while (start <= headerEnd) {
    const std::size_t end = text.find("\r\n", start);
    const std::string_view line(text.data() + start, end - start);
    check(line.size() <= 998, "a header line has at most 998 octets", line);
    check(line.find_first_not_of(" \t") != std::string_view::npos,
          "no header line is of blanks only", text.substr(0, headerEnd));
    for (const char c : line)
      check(c == '\t' || (c >= 0x20 && c < 0x7F), "the header section is printable ASCII", line);
    check(start != 0 || line.starts_with("Date: "), "the header starts with Date", line);
    start = end + 2;
  }
  std::size_t bodyStart = headerEnd + 4;
  while (bodyStart < text.size()) {
    const std::size_t end = text.find("\r\n", bodyStart);
    check(end - bodyStart <= 998, "a body line has at most 998 octets", text.substr(bodyStart, 60));
    bodyStart = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::fuzz::InputReader input(data, size);
  const bool alert = input.byte() % 2 == 0;
  qm::platform::MailMessage message;
  if (alert) {
    statwell::WatchedService entry;
    entry.computerAddress = input.text();
    entry.serviceName = input.text();
    entry.displayName = input.text();
    entry.lastStatus = input.text();
    entry.mailAddress = input.text();
    entry.subject = input.longText();
    entry.body = input.longText();
    qm::Settings settings;
    settings.fromEmail = input.text();
    message = statwell::composeAlert(entry, std::string(input.text()), settings).message;
  } else {
    message.fromAddress = input.text();
    message.fromName = input.longText();
    for (int count = input.byte() % 4; count > 0; --count)
      message.recipients.emplace_back(input.longText());
    message.subject = input.longText();
    message.body = input.rest();
  }

  bool usable = qm::envelopeAddress(message.fromAddress).empty() ||
                qm::isUsableRecipient(message.fromAddress);
  for (const std::string& recipient : message.recipients) {
    if (recipient.find_first_not_of(" \t") != std::string::npos)
      usable = usable && qm::isUsableRecipient(recipient);
  }
  const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::string text;
  try {
    text = qm::composeMessage(message, date, qm::makeMessageId(date, message.fromAddress));
  } catch (const qm::platform::MailError& error) {
    check(!usable, "a message is refused only for an address that cannot be used", error.what());
    return 0;
  }
  check(usable, "a message with an unusable address is refused", message.fromAddress);
  checkMessage(text);
  return 0;
}
