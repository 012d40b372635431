// Templates, addresses and names -> alert mail -> message text: every message has header lines of
// at most 998 octets, none of blanks only, only printable ASCII (and TAB) in its header section,
// CR LF only as line ends, and what it labels UTF-8 (body, encoded words) is UTF-8. Addresses are
// judged by a model of RFC 5321's syntax: a message whose sender and recipients are all mailboxes
// ("addr" or "Name <addr>") goes out; one with a line break or NUL in an address is refused; and
// an address that goes out gives a path without parameters in MAIL FROM and RCPT TO.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "common/Mail.h"
#include "statwell/agent/AlertMail.h"

namespace {

using qm::fuzz::check;

// --- RFC 5321, section 4.1.2, without ESMTP parameters and without SMTPUTF8.

bool isLetDig(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isAtext(char c) {
  return isLetDig(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Splits at `separator` and asks `part` of each piece (empty pieces included).
template <typename Part>
bool allParts(std::string_view text, char separator, Part part) {
  for (;;) {
    const std::size_t end = text.find(separator);
    if (!part(text.substr(0, end))) return false;
    if (end == std::string_view::npos) return true;
    text.remove_prefix(end + 1);
  }
}

// Dot-string = Atom *("." Atom); Atom = 1*atext
bool isDotString(std::string_view text) {
  return allParts(text, '.', [](std::string_view atom) {
    return !atom.empty() && std::all_of(atom.begin(), atom.end(), isAtext);
  });
}

// Quoted-string = DQUOTE *(qtextSMTP / "\" %d32-126) DQUOTE; qtextSMTP = %d32-33 / %d35-91 /
// %d93-126
bool isQuotedString(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 2 >= text.size() || text[i + 1] < 32 || text[i + 1] > 126) return false;
      ++i;
    } else if (c < 32 || c > 126 || c == '"') {
      return false;
    }
  }
  return true;
}

// Ldh-str ending in a Let-dig, after a Let-dig: sub-domain, and the tag of an address literal.
bool isSubDomain(std::string_view text) {
  return !text.empty() && isLetDig(text.front()) && isLetDig(text.back()) &&
         std::all_of(text.begin(), text.end(), [](char c) { return isLetDig(c) || c == '-'; });
}

bool isDomain(std::string_view text) { return allParts(text, '.', isSubDomain); }

// IPv4-address-literal = Snum 3("." Snum); Snum = 1*3DIGIT, 0 ... 255
bool isIpv4(std::string_view text) {
  int parts = 0;
  const bool numbers = allParts(text, '.', [&parts](std::string_view number) {
    ++parts;
    return !number.empty() && number.size() <= 3 &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::stoi(std::string(number)) <= 255;
  });
  return numbers && parts == 4;
}

// address-literal = "[" ( IPv4-address-literal / General-address-literal ) "]", where the
// general form, Standardized-tag ":" 1*dcontent, also covers "IPv6:..." by its characters.
bool isAddressLiteral(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  text = text.substr(1, text.size() - 2);
  if (isIpv4(text)) return true;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !isSubDomain(text.substr(0, colon))) return false;
  const std::string_view content = text.substr(colon + 1);
  return !content.empty() && std::all_of(content.begin(), content.end(), [](char c) {
    return (c >= 33 && c <= 90) || (c >= 94 && c <= 126);
  });
}

// Mailbox = Local-part "@" ( Domain / address-literal ), within the lengths of section 4.5.3.1
// (local part 64, domain 255, path 256 octets with its brackets). A mailbox with a blank, "<" or
// ">" (in a quoted local part or an address literal) is left out: it is valid, but the project
// refuses it on purpose, since servers that split commands at blanks or brackets would read a
// parameter or the path's end there.
bool isMailbox(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || text.size() > 254) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  return local.size() <= 64 && domain.size() <= 255 &&
         (isDotString(local) || isQuotedString(local)) &&
         (isDomain(domain) || isAddressLiteral(domain)) &&
         text.find_first_of(" <>") == std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

enum class Verdict { MustGoOut, MustBeRefused, Either };

// What the model says of a sender or recipient form: "addr" or "Name <addr>" with an RFC 5321
// mailbox must go out (and a blank sender: the null reverse-path); a line break or NUL anywhere
// must be refused; anything else is the program's choice.
Verdict judge(std::string_view form, bool sender) {
  if (form.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return Verdict::MustBeRefused;
  const std::string_view text = trimmed(form);
  if (sender && text.empty()) return Verdict::MustGoOut;
  if (isMailbox(text)) return Verdict::MustGoOut;
  const std::size_t open = text.find('<');
  if (open != std::string_view::npos && text.ends_with('>')) {
    const std::string_view name = text.substr(0, open);
    const std::string_view inside = text.substr(open + 1, text.size() - open - 2);
    if (name.find('>') == std::string_view::npos &&
        inside.find_first_of("<>") == std::string_view::npos && isMailbox(inside))
      return Verdict::MustGoOut;
  }
  return Verdict::Either;
}

// An envelope address that goes out stands in "MAIL FROM:<...>" or "RCPT TO:<...>": it must read
// as one path without parameters (no blank, no bracket, no control or 8-bit octet, at most 254
// octets); only the sender may be empty.
void checkEnvelope(std::string_view form, bool sender) {
  check(form.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
        "an address that goes out holds no line break or NUL", form);
  const std::string address = qm::envelopeAddress(form);
  check(sender || !address.empty(), "a recipient that goes out has an address", form);
  check(address.size() <= 254, "an address that goes out fits a path", address);
  for (const char c : address)
    check(c > ' ' && c < 0x7F && c != '<' && c != '>',
          "an address that goes out is one path without parameters", address);
}

// Well-formed UTF-8 after RFC 3629, section 4.
bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto at = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    const unsigned lead = at(0);
    const auto tail = [&](std::size_t k) { return at(k) >= 0x80 && at(k) <= 0xBF; };
    std::size_t length = 0;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF && tail(1)) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF && tail(1) && tail(2) &&
               (lead != 0xE0 || at(1) >= 0xA0) && (lead != 0xED || at(1) <= 0x9F)) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4 && tail(1) && tail(2) && tail(3) &&
               (lead != 0xF0 || at(1) >= 0x90) && (lead != 0xF4 || at(1) <= 0x8F)) {
      length = 4;
    } else {
      return false;
    }
    i += length;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The octets of a quoted-printable body (soft breaks removed, CR LF kept).
std::string quotedPrintableOctets(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '=') {
      out += body[i];
    } else if (body.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else {
      check(i + 2 < body.size() && hexValue(body[i + 1]) >= 0 && hexValue(body[i + 2]) >= 0,
            "a quoted-printable escape is \"=\" and two upper-case hex digits", body.substr(i));
      out += static_cast<char>(hexValue(body[i + 1]) * 16 + hexValue(body[i + 2]));
      i += 2;
    }
  }
  return out;
}

std::string base64Octets(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const std::size_t value = kAlphabet.find(c);
    check(value != std::string_view::npos, "an encoded word holds base64", text);
    bits = bits << 6 | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// What a reader decodes is ours, and what is labelled UTF-8 is UTF-8: a word of the header that
// starts like an encoded word ("=?" after a blank, where readers look for one) is one of our
// UTF-8 "B" words, whole, holding UTF-8; so is, with charset=UTF-8, the body once its
// quoted-printable is undone. ("=?" within an address or a Message-ID starts no word.)
void checkCharset(std::string_view header, std::string_view body) {
  for (std::size_t at = header.find("=?"); at != std::string_view::npos;
       at = header.find("=?", at + 1)) {
    if (at == 0 || (header[at - 1] != ' ' && header[at - 1] != '\t')) continue;
    check(header.substr(at).starts_with("=?UTF-8?B?"),
          "text that looks like an encoded word goes out encoded", header.substr(at, 80));
    const std::size_t end = header.find("?=", at + 10);
    check(end != std::string_view::npos, "an encoded word ends", header.substr(at));
    check(isUtf8(base64Octets(header.substr(at + 10, end - at - 10))),
          "an encoded word labelled UTF-8 holds UTF-8", header.substr(at, end + 2 - at));
  }
  if (header.find("Content-Type: text/plain; charset=UTF-8\r\n") == std::string_view::npos) return;
  const std::string octets =
      header.find("Content-Transfer-Encoding: quoted-printable\r\n") != std::string_view::npos
          ? quotedPrintableOctets(body)
          : std::string(body);
  check(isUtf8(octets), "a body labelled UTF-8 holds UTF-8", octets);
}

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
  checkCharset(std::string_view(text).substr(0, headerEnd + 2),
               std::string_view(text).substr(headerEnd + 4));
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

  std::vector<std::pair<std::string, bool>> addresses = {{message.fromAddress, true}};
  for (const std::string& recipient : message.recipients) {
    if (recipient.find_first_not_of(" \t") != std::string::npos)
      addresses.emplace_back(recipient, false);  // blank ones are left out
  }
  bool mustGoOut = true;
  bool mustBeRefused = false;
  for (const auto& [form, sender] : addresses) {
    const Verdict verdict = judge(form, sender);
    mustGoOut = mustGoOut && verdict == Verdict::MustGoOut;
    mustBeRefused = mustBeRefused || verdict == Verdict::MustBeRefused;
  }
  const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::string text;
  try {
    text = qm::composeMessage(message, date, qm::makeMessageId(date, message.fromAddress));
  } catch (const qm::platform::MailError& error) {
    check(!mustGoOut, "a message whose addresses are all mailboxes goes out", error.what());
    return 0;
  }
  check(!mustBeRefused, "a message with a line break or NUL in an address is refused", text);
  for (const auto& [form, sender] : addresses) checkEnvelope(form, sender);
  checkMessage(text);
  return 0;
}
