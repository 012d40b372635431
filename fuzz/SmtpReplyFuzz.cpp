// Server lines and client commands -> the error text of a failed send: always printable ASCII,
// and when the server refused, all of its reply line, escaped as printableText escapes it.
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "common/Mail.h"
#include "common/SmtpMailTransport.h"

namespace {

// printableText read backwards.
std::string unescaped(std::string_view text) {
  // Undoes printableText's escaping. "\\\\" gives one backslash, "\\x41" gives 'A', and a
  // backslash that ends the text is kept as it is. Any other escape, lowercase hex digits
  // included, fails the check.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
    } else if (text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else {
      const std::string hex(text.substr(i + 2, 2));
      qm::fuzz::check(text[i + 1] == 'x' && hex.size() == 2 &&
                          hex.find_first_not_of("0123456789ABCDEF") == std::string::npos,
                      "an escape is \\\\ or \\xNN", text);
      out += static_cast<char>(std::stoi(hex, nullptr, 16));
      // Skips the 'x' and the two digits; the loop's own ++i then moves past the last of them.
      i += 3;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qm::fuzz::check;
  qm::fuzz::InputReader input(data, size);
  qm::SmtpDialogue dialogue;
  std::set<std::string> replyLines;  // as received, less their line ends
  while (!input.empty()) {
    // Each step takes a kind byte and a text. Kind 0 feeds a server line, 1 a client command, and
    // 2 starts message data, where the text is read but unused.
    const std::uint8_t kind = input.byte() % 3;
    const std::string_view text = input.text();
    if (kind == 0) {
      dialogue.serverLine(text);
      // Stores the line without its trailing CR and LF, so "550 no\r\n" is stored as "550 no". A
      // line of only CR and LF gives npos, and npos + 1 wraps to 0, storing "".
      replyLines.emplace(text.substr(0, text.find_last_not_of("\r\n") + 1));
    } else if (kind == 1) {
      dialogue.clientCommand(text);
    } else {
      dialogue.clientData();
    }
  }
  const std::string networkError = "network error";
  const std::string failure = dialogue.failureText(networkError);
  for (const char c : failure)
    check(c >= 0x20 && c < 0x7F, "an error text is printable ASCII", failure);
  const std::string original = unescaped(failure);
  check(qm::printableText(original) == failure, "an error text reads back as escaped", failure);
  // Apart from the two fixed texts, the unescaped error must equal one stored server line that
  // starts with a 4 or 5 reply code.
  if (failure != networkError && failure != "Authentication failed") {
    check(replyLines.count(original) == 1 && (original[0] == '4' || original[0] == '5'),
          "an error text is the network error, a HELO refusal or a whole refusing reply line",
          failure);
  }
  return 0;
}
