#include "common/Mail.h"

#include <curl/curl.h>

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

bool holdsLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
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

void checkAddress(std::string_view address) {
  if (holdsLineBreakOrNul(address)) {
    throw MailError("Mail address holds a line break or NUL character");
  }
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

// Folds a header line of plain text at blanks so that lines stay near 78 characters.
std::string foldAtBlanks(std::string line) {
  std::size_t lineStart = 0;
  while (line.size() - lineStart > kFoldColumn) {
    auto at = line.rfind(' ', lineStart + kFoldColumn);
    if (at == std::string::npos || at <= lineStart) {
      at = line.find(' ', lineStart + kFoldColumn);
      if (at == std::string::npos) break;
    }
    line.insert(at, "\r\n");
    lineStart = at + 2;
  }
  return line;
}

bool isAtext(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// A display name as a phrase: atoms as they are, other ASCII as a quoted string, anything else
// as encoded words.
std::string phrase(std::string_view name) {
  const std::string text(trimBlanks(headerText(name)));
  if (!isAscii(text)) return join(encodedWords(text), " ");
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return isAtext(c) || c == ' ' || c == '\t'; })) {
    return text;
  }
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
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
    return std::string(form);
  }
  return mailbox(unquote(trimBlanks(form.substr(0, open))), envelopeAddress(form));
}

std::string toHeader(const std::vector<std::string>& recipients) {
  std::string header = "To: ";
  std::size_t lineLength = header.size();
  bool first = true;
  for (const auto& recipient : recipients) {
    checkAddress(recipient);
    if (trimBlanks(recipient).empty()) continue;
    const std::string box = toMailbox(recipient);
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
    lineLength += box.size();
    first = false;
  }
  return header;
}

std::string subjectHeader(std::string_view subject) {
  const std::string text = headerText(subject);
  if (isAscii(text)) return foldAtBlanks("Subject: " + text);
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
  checkAddress(message.fromAddress);
  checkAddress(messageId);
  const auto lines = splitLines(message.body);
  const bool ascii = isAscii(message.body) && isAscii(message.subject) &&
                     isAscii(message.fromName) &&
                     std::all_of(message.recipients.begin(), message.recipients.end(),
                                 [](const std::string& r) { return isAscii(r); });
  const bool plainBody = ascii && message.body.find('\0') == std::string::npos &&
                         std::all_of(lines.begin(), lines.end(),
                                     [](std::string_view l) { return l.size() <= kMaxLine; });

  std::string text;
  text += "Date: " + dateText(date) + "\r\n";
  text += "From: " + mailbox(message.fromName, envelopeAddress(message.fromAddress)) + "\r\n";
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

// ---------------------------------------------------------------------------------------------
// SMTP over libcurl

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// What the dialogue looked like when curl stopped: the last reply and whether the client had
// said anything since, which tells a refusal from a network failure. Curl says QUIT after a
// failure too; that farewell is not part of the story.
struct Dialogue {
  std::string lastReply;
  std::string lastCommand;
  bool clientSpokeLast = false;
  bool quitting = false;
};

// Curl hands each server reply line to the header callback.
size_t onReplyLine(char* data, size_t size, size_t count, void* user) {
  auto& dialogue = *static_cast<Dialogue*>(user);
  if (dialogue.quitting) return size * count;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // "250-..." continues a reply; "250 ..." or a bare code ends it.
  if (line.size() >= 3 && (line.size() == 3 || line[3] != '-')) {
    dialogue.lastReply = line;
    dialogue.clientSpokeLast = false;
  }
  return size * count;
}

int onTrace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto& dialogue = *static_cast<Dialogue*>(user);
  if (dialogue.quitting) return 0;
  if (type == CURLINFO_HEADER_OUT) {
    const std::string_view command(data, size);
    if (command.starts_with("QUIT")) {
      dialogue.quitting = true;
      return 0;
    }
    dialogue.lastCommand = command.substr(0, command.find_first_of("\r\n"));
    dialogue.clientSpokeLast = true;
  } else if (type == CURLINFO_DATA_OUT) {
    dialogue.clientSpokeLast = true;
  }
  return 0;
}

struct Upload {
  std::string_view rest;
};

size_t readUpload(char* buffer, size_t size, size_t count, void* user) {
  auto& upload = *static_cast<Upload*>(user);
  const size_t n = std::min(size * count, upload.rest.size());
  std::memcpy(buffer, upload.rest.data(), n);
  upload.rest.remove_prefix(n);
  return n;
}

template <typename T>
void setOption(CURL* handle, CURLoption option, T value) {
  if (const CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK) {
    throw MailError(curl_easy_strerror(code));
  }
}

std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  return out;
}

std::unique_ptr<CURLU, UrlDeleter> serverUrl(CURL* handle, const MailServer& server) {
  if (server.host.empty()) throw MailError("No SMTP server address");
  if (server.port < 1 || server.port > 65535) {
    throw MailError("SMTP port out of range: " + std::to_string(server.port));
  }
  if (holdsLineBreakOrNul(server.heloName)) {
    throw MailError("HELO name holds a line break or NUL character");
  }
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw MailError("Out of memory");
  const bool bareIpv6 = server.host.find(':') != std::string::npos && server.host.front() != '[';
  const std::string host = bareIpv6 ? "[" + server.host + "]" : server.host;
  if (server.host.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK) {
    throw MailError("Invalid SMTP server address: " + printable(server.host));
  }
  // Curl takes the EHLO/HELO name from the URL path.
  std::unique_ptr<char, CurlFree> name(
      curl_easy_escape(handle, server.heloName.data(), static_cast<int>(server.heloName.size())));
  if (!name) throw MailError("Out of memory");
  const std::string path = std::string("/").append(name.get());
  if (curl_url_set(url.get(), CURLUPART_SCHEME, "smtp", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, std::to_string(server.port).c_str(), 0) !=
          CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) {
    throw MailError("Invalid SMTP server address: " + printable(server.host));
  }
  return url;
}

}  // namespace

SmtpMailTransport::SmtpMailTransport(std::chrono::milliseconds connectBound,
                                     std::chrono::seconds replyBound,
                                     std::chrono::milliseconds totalBound)
    : connectBound_(connectBound), replyBound_(replyBound), totalBound_(totalBound) {
  // Curl's global set-up is not thread-safe; do it once, before any transfer.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) throw MailError(curl_easy_strerror(initialised));
}

void SmtpMailTransport::send(const MailServer& server, const MailMessage& message) {
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) throw MailError("Out of memory");
  CURL* const h = handle.get();
  const auto url = serverUrl(h, server);

  const std::string from = envelopeAddress(message.fromAddress);
  std::unique_ptr<curl_slist, ListDeleter> recipients;
  bool anyRecipient = false;
  for (const auto& recipient : message.recipients) {
    checkAddress(recipient);
    const std::string address = envelopeAddress(recipient);
    if (address.empty()) continue;
    curl_slist* const grown = curl_slist_append(recipients.get(), address.c_str());
    if (!grown) throw MailError("Out of memory");
    (void)recipients.release();
    recipients.reset(grown);
    anyRecipient = true;
  }
  if (from.empty() || !anyRecipient) throw MailError("Incomplete Header");

  const auto now = std::chrono::system_clock::now();
  const std::string text = composeMessage(message, now, makeMessageId(now, from));
  Upload upload{text};
  Dialogue dialogue;
  char errorText[CURL_ERROR_SIZE] = {};

  setOption(h, CURLOPT_CURLU, url.get());
  setOption(h, CURLOPT_PROTOCOLS_STR, "smtp");
  setOption(h, CURLOPT_PROXY, "");  // a mail server is reached directly, whatever the environment
  setOption(h, CURLOPT_NOSIGNAL, 1L);
  setOption(h, CURLOPT_FORBID_REUSE, 1L);
  setOption(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectBound_.count()));
  setOption(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(replyBound_.count()));
  setOption(h, CURLOPT_TIMEOUT_MS, static_cast<long>(totalBound_.count()));
  setOption(h, CURLOPT_MAIL_FROM, from.c_str());
  setOption(h, CURLOPT_MAIL_RCPT, recipients.get());
  setOption(h, CURLOPT_MAIL_RCPT_ALLLOWFAILS, server.failOnRefusedRecipient ? 0L : 1L);
  setOption(h, CURLOPT_UPLOAD, 1L);
  setOption(h, CURLOPT_READFUNCTION, readUpload);
  setOption(h, CURLOPT_READDATA, &upload);
  setOption(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
  setOption(h, CURLOPT_HEADERFUNCTION, onReplyLine);
  setOption(h, CURLOPT_HEADERDATA, &dialogue);
  setOption(h, CURLOPT_DEBUGFUNCTION, onTrace);
  setOption(h, CURLOPT_DEBUGDATA, &dialogue);
  setOption(h, CURLOPT_VERBOSE, 1L);  // the trace callback only runs in verbose mode
  setOption(h, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode result = curl_easy_perform(h);
  if (result == CURLE_OK) return;
  const bool refused = !dialogue.clientSpokeLast && dialogue.lastReply.size() >= 3 &&
                       (dialogue.lastReply[0] == '4' || dialogue.lastReply[0] == '5');
  if (refused) {
    if (dialogue.lastCommand.starts_with("HELO ")) throw MailError("Authentication failed");
    throw MailError(dialogue.lastReply);
  }
  throw MailError(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
}

}  // namespace qm
