#include "common/Mail.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>

namespace qm {

using platform::MailError;
using platform::MailMessage;
using platform::MailServer;

namespace {

constexpr std::size_t kFoldColumn = 78;
constexpr std::size_t kMaxLine = 998;  // a longer body line is sent quoted-printable
// RFC 5321's longest path (256 octets) less its angle brackets.
constexpr std::size_t kMaxEnvelopeAddress = 254;
// A longer display name goes out as encoded words, which fold, so that a mailbox with the longest
// address still fits in one header line.
constexpr std::size_t kMaxPlainPhrase = 500;

std::string_view trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

bool isAscii(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The length of the valid UTF-8 sequence at `at` (RFC 3629: no overlong forms, no surrogates,
// nothing beyond U+10FFFF), or 0 when the bytes there do not start one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > s.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = at + 2; i < at + length; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  return length;
}

// The text as valid UTF-8: every byte that does not belong to a valid sequence becomes U+FFFD, so
// that what goes out labelled UTF-8 is UTF-8 and a reader shows where a byte was lost.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = utf8SequenceLength(s, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, length));
      i += length;
    }
  }
  return out;
}

// The lines of a text split at CR LF, LF or CR; a break at the very end starts no further line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Text for an unstructured header: every line break becomes one blank, so that nothing from a
// template can start a header of its own; other control characters (but TAB) become blanks too.
std::string headerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    if (c == '\0') continue;
    out += (c < 0x20 && c != '\t') || c == 0x7f ? ' ' : static_cast<char>(c);
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v =
        static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// RFC 2047 "B" encoded words of at most 75 characters, never splitting a UTF-8 sequence.
std::vector<std::string> encodedWords(std::string_view text) {
  constexpr std::size_t kMaxBytes = 45;  // 60 base64 characters + 12 of framing
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = std::min(text.size(), i + kMaxBytes);
    while (end < text.size() && end > i + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    words.push_back("=?UTF-8?B?" + base64(text.substr(i, end - i)) + "?=");
    i = end;
  }
  return words;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Text that a reader could take for an encoded word ("=?charset?B?...?="), and decode, when it
// goes out as it stands. Encoded itself, it shows as typed.
bool looksEncoded(std::string_view text) { return text.find("=?") != std::string_view::npos; }

// Folds a header line of plain text so that lines stay near 78 octets. A fold goes before a blank
// that a non-blank follows, and only where the line it ends holds more than blanks, so that no
// line of the header is made of blanks only; a run of blanks stays whole.
std::string foldAtBlanks(std::string_view line) {
  std::string out;
  std::size_t lineStart = 0;                      // in `line`: where the current output line starts
  std::size_t lastFold = std::string_view::npos;  // the best fold point seen on this line
  bool wordSeen = false;                          // a non-blank after the line's leading blank
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!isBlank(line[i])) {
      if (i > lineStart) wordSeen = true;
      continue;
    }
    const bool foldable = wordSeen && i + 1 < line.size() && !isBlank(line[i + 1]);
    if (!foldable) continue;
    if (i - lineStart <= kFoldColumn) {
      lastFold = i;
      continue;
    }
    // Past the column: fold at the last point within it, or here when there was none.
    const std::size_t at = lastFold != std::string_view::npos ? lastFold : i;
    out.append(line.substr(lineStart, at - lineStart)).append("\r\n");
    lineStart = at;
    lastFold = std::string_view::npos;
    wordSeen = false;
    i = at;
  }
  // The rest may still be too long when its last fold point lies within the column.
  if (line.size() - lineStart > kFoldColumn && lastFold != std::string_view::npos) {
    out.append(line.substr(lineStart, lastFold - lineStart)).append("\r\n");
    lineStart = lastFold;
  }
  out.append(line.substr(lineStart));
  return out;
}

bool linesFit(std::string_view header) {
  std::size_t start = 0;
  for (;;) {
    const auto end = header.find("\r\n", start);
    const std::size_t length = (end == std::string_view::npos ? header.size() : end) - start;
    if (length > kMaxLine) return false;
    if (end == std::string_view::npos) return true;
    start = end + 2;
  }
}

bool isAtext(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// A display name as a phrase: atoms as they are, other ASCII as a quoted string, anything else
// as encoded words.
std::string phrase(std::string_view name) {
  const std::string text(trimBlanks(headerText(validUtf8(name))));
  const auto asEncodedWords = [&] { return join(encodedWords(text), "\r\n "); };
  // Some readers decode encoded words even inside a quoted string.
  if (!isAscii(text) || text.size() > kMaxPlainPhrase || looksEncoded(text))
    return asEncodedWords();
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return isAtext(c) || c == ' ' || c == '\t'; })) {
    return text;
  }
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted.size() > kMaxPlainPhrase ? asEncodedWords() : quoted;
}

std::string unquote(std::string_view name) {
  if (name.size() < 2 || name.front() != '"' || name.back() != '"') return std::string(name);
  std::string out;
  for (std::size_t i = 1; i + 1 < name.size(); ++i) {
    if (name[i] == '\\' && i + 2 < name.size()) ++i;
    out += name[i];
  }
  return out;
}

std::string mailbox(std::string_view name, std::string_view address) {
  const std::string shown = phrase(name);
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "<" + std::string at -O3.
  if (shown.empty()) return std::string("<").append(address).append(">");
  return shown + " <" + std::string(address) + ">";
}

// A recipient form for the To header: "Name <addr>" gets its name made safe, anything else stays
// as typed.
std::string toMailbox(std::string_view recipient) {
  const auto form = trimBlanks(recipient);
  const auto open = form.rfind('<');
  if (open == std::string_view::npos || form.find('>', open) == std::string_view::npos) {
    // In angle brackets, an address that holds "=?" cannot be taken for an encoded word.
    if (looksEncoded(form)) return std::string("<").append(form).append(">");
    return std::string(form);
  }
  return mailbox(unquote(trimBlanks(form.substr(0, open))), envelopeAddress(form));
}

std::string toHeader(const std::vector<std::string>& recipients) {
  std::string header = "To: ";
  std::size_t lineLength = header.size();
  bool first = true;
  for (const auto& recipient : recipients) {
    if (!trimBlanks(recipient).empty() && !isUsableRecipient(recipient))
      throw MailError("Invalid recipient address: " + printableText(envelopeAddress(recipient)));
    if (trimBlanks(recipient).empty()) continue;
    const std::string box = toMailbox(recipient);
    const std::size_t lastBreak = box.rfind("\r\n");
    if (!first) {
      if (lineLength + 2 + box.size() > kFoldColumn) {
        header += ",\r\n ";
        lineLength = 1;
      } else {
        header += ", ";
        lineLength += 2;
      }
    }
    header += box;
    lineLength =
        lastBreak == std::string::npos ? lineLength + box.size() : box.size() - lastBreak - 2;
    first = false;
  }
  return header;
}

std::string subjectHeader(std::string_view subject) {
  const std::string text = headerText(validUtf8(subject));
  if (isAscii(text) && !looksEncoded(text)) {
    std::string folded = foldAtBlanks("Subject: " + text);
    if (linesFit(folded)) return folded;
  }
  return "Subject: " + join(encodedWords(text), "\r\n ");
}

std::string dateText(std::chrono::system_clock::time_point date) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

void appendQuotedPrintableLine(std::string& out, std::string_view line) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t column = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == line.size();
    std::string token;
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
      token = static_cast<char>(c);
    } else {
      token = {'=', kHex[c >> 4], kHex[c & 15]};
    }
    if (column + token.size() > 75) {  // the soft break's "=" makes 76
      out += "=\r\n";
      column = 0;
    }
    out += token;
    column += token.size();
  }
  out += "\r\n";
}

}  // namespace

bool isEnvelopeAddress(std::string_view address) {
  return !address.empty() && address.size() <= kMaxEnvelopeAddress &&
         std::all_of(address.begin(), address.end(),
                     [](char c) { return c > ' ' && c < 0x7F && c != '<' && c != '>'; });
}

bool isUsableRecipient(std::string_view form) {
  return form.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos &&
         isEnvelopeAddress(envelopeAddress(form));
}

std::string printableText(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return out;
}

std::vector<std::string> parseRecipients(std::string_view text) {
  std::vector<std::string> recipients;
  for (const auto line : splitLines(text)) {
    const auto recipient = trimBlanks(line);
    if (!recipient.empty()) recipients.emplace_back(recipient);
  }
  return recipients;
}

std::vector<std::string> parseRecipientList(std::string_view text) {
  std::vector<std::string> recipients;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const auto part =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    const auto first = part.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos)
      recipients.emplace_back(part.substr(first, part.find_last_not_of(" \t\r\n") - first + 1));
    if (comma == std::string_view::npos) return recipients;
    start = comma + 1;
  }
}

std::string envelopeAddress(std::string_view recipient) {
  const auto form = trimBlanks(recipient);
  const auto open = form.rfind('<');
  if (open != std::string_view::npos) {
    const auto close = form.find('>', open);
    if (close != std::string_view::npos) {
      return std::string(trimBlanks(form.substr(open + 1, close - open - 1)));
    }
  }
  return std::string(form);
}

std::string makeMessageId(std::chrono::system_clock::time_point date,
                          std::string_view fromAddress) {
  static std::atomic<unsigned> counter{0};
  static const unsigned long long salt = [] {
    std::random_device device;
    return static_cast<unsigned long long>(device()) << 32 | device();
  }();
  const std::string address = envelopeAddress(fromAddress);
  std::string domain;
  if (const auto at = address.rfind('@'); at != std::string::npos) {
    for (const char c : address.substr(at + 1)) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') domain += c;
    }
  }
  if (domain.empty()) domain = "localhost";
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch());
  char unique[80];
  std::snprintf(unique, sizeof unique, "%llx.%x.%llx",
                static_cast<unsigned long long>(ticks.count()), counter.fetch_add(1), salt);
  return std::string("<").append(unique).append("@").append(domain).append(">");
}

std::string composeMessage(const MailMessage& message, std::chrono::system_clock::time_point date,
                           std::string_view messageId) {
  const std::string from = envelopeAddress(message.fromAddress);
  // An empty envelope address is the null sender, but not when the form holds a line break or NUL.
  const bool nullSender = from.empty() && message.fromAddress.find_first_of(
                                              std::string_view("\r\n\0", 3)) == std::string::npos;
  if (!nullSender && !isUsableRecipient(message.fromAddress))
    throw MailError("Invalid sender address: " +
                    printableText(from.empty() ? std::string_view(message.fromAddress) : from));
  if (messageId.size() > kMaxLine - 12 ||
      !std::all_of(messageId.begin(), messageId.end(), [](char c) { return c > ' ' && c < 0x7F; }))
    throw MailError("Invalid Message-ID: " + printableText(messageId));
  const std::string body = validUtf8(message.body);
  const auto lines = splitLines(body);
  const bool ascii = isAscii(body) && isAscii(message.subject) && isAscii(message.fromName) &&
                     std::all_of(message.recipients.begin(), message.recipients.end(),
                                 [](const std::string& r) { return isAscii(r); });
  const bool plainBody = ascii && body.find('\0') == std::string::npos &&
                         std::all_of(lines.begin(), lines.end(),
                                     [](std::string_view l) { return l.size() <= kMaxLine; });

  std::string text;
  text += "Date: " + dateText(date) + "\r\n";
  text += "From: " + mailbox(message.fromName, from) + "\r\n";
  text += toHeader(message.recipients) + "\r\n";
  text += subjectHeader(message.subject) + "\r\n";
  text += "Message-ID: " + std::string(messageId) + "\r\n";
  text += "MIME-Version: 1.0\r\n";
  text += ascii ? "Content-Type: text/plain; charset=us-ascii\r\n"
                : "Content-Type: text/plain; charset=UTF-8\r\n";
  text += plainBody ? "Content-Transfer-Encoding: 7bit\r\n"
                    : "Content-Transfer-Encoding: quoted-printable\r\n";
  text += "\r\n";
  for (const auto line : lines) {
    if (plainBody) {
      text += line;
      text += "\r\n";
    } else {
      appendQuotedPrintableLine(text, line);
    }
  }
  return text;
}

platform::PreparedMail prepareMail(const MailMessage& message,
                                   std::chrono::system_clock::time_point date) {
  platform::PreparedMail mail;
  mail.envelopeFrom = envelopeAddress(message.fromAddress);
  mail.message = message;
  mail.message.recipients.clear();
  std::string firstUnusable;
  bool anyRecipient = false;
  for (const auto& recipient : message.recipients) {
    const std::string address = envelopeAddress(recipient);
    if (address.empty()) continue;
    anyRecipient = true;
    // Skipped like a recipient the server refuses, so that the others still get the mail.
    if (!isUsableRecipient(recipient)) {
      if (firstUnusable.empty()) firstUnusable = address;
      continue;
    }
    mail.envelopeRecipients.push_back(address);
    mail.message.recipients.push_back(recipient);
  }
  if (mail.envelopeFrom.empty() || !anyRecipient) throw MailError("Incomplete Header");
  if (!isUsableRecipient(message.fromAddress))
    throw MailError("Invalid sender address: " + printableText(mail.envelopeFrom));
  if (mail.envelopeRecipients.empty())
    throw MailError("Invalid recipient address: " + printableText(firstUnusable));
  mail.text = composeMessage(mail.message, date, makeMessageId(date, mail.envelopeFrom));
  return mail;
}

}  // namespace qm
