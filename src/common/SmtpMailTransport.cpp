#include "common/SmtpMailTransport.h"

#include <curl/curl.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/Mail.h"
#include "platform/linux/CHandle.h"

namespace qm {

using platform::CHandle;
using platform::MailConnectError;
using platform::MailError;
using platform::MailMessage;
using platform::MailServer;
using platform::PreparedMail;

namespace {

using EasyHandle = CHandle<CURL, curl_easy_cleanup>;
using ListHandle = CHandle<curl_slist, curl_slist_free_all>;
using UrlHandle = CHandle<CURLU, curl_url_cleanup>;
using CurlText = CHandle<char, curl_free>;

// Curl hands each server reply line to the header callback.
size_t onReplyLine(char* data, size_t size, size_t count, void* user) {
  static_cast<SmtpDialogue*>(user)->serverLine(std::string_view(data, size * count));
  return size * count;
}

int onTrace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto& dialogue = *static_cast<SmtpDialogue*>(user);
  if (type == CURLINFO_HEADER_OUT) {
    dialogue.clientCommand(std::string_view(data, size));
  } else if (type == CURLINFO_DATA_OUT) {
    dialogue.clientData();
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

bool holdsControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

UrlHandle serverUrl(CURL* handle, const MailServer& server) {
  if (server.host.empty()) throw MailConnectError("No SMTP server address");
  if (server.port < 1 || server.port > 65535) {
    throw MailConnectError("SMTP port out of range: " + std::to_string(server.port));
  }
  // Curl would refuse them later, after connecting, as "URL using bad/illegal format".
  if (holdsControlCharacter(server.heloName)) {
    throw MailError("Invalid HELO name: " + printableText(server.heloName), true);
  }
  UrlHandle url(curl_url());
  if (!url) throw MailError("Out of memory");
  const bool bareIpv6 = server.host.find(':') != std::string::npos && server.host.front() != '[';
  const std::string host = bareIpv6 ? "[" + server.host + "]" : server.host;
  if (server.host.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK) {
    throw MailConnectError("Invalid SMTP server address: " + printableText(server.host));
  }
  // Curl takes the EHLO/HELO name from the URL path.
  CurlText name(
      curl_easy_escape(handle, server.heloName.data(), static_cast<int>(server.heloName.size())));
  if (!name) throw MailError("Out of memory");
  const std::string path = std::string("/").append(name.get());
  // Port 465 speaks TLS from the first byte (RFC 8314); every other port begins in plain text.
  const char* const scheme = server.port == 465 ? "smtps" : "smtp";
  if (curl_url_set(url.get(), CURLUPART_SCHEME, scheme, 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, std::to_string(server.port).c_str(), 0) !=
          CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) {
    throw MailConnectError("Invalid SMTP server address: " + printableText(server.host));
  }
  return url;
}

using MultiHandle = CHandle<CURLM, curl_multi_cleanup>;

// Takes the easy handle out of the multi handle before either is cleaned up.
struct Attached {
  CURLM* multi;
  CURL* easy;
  ~Attached() { curl_multi_remove_handle(multi, easy); }
};

// The socket of the exchange, as curl opened it, so that an abandoned exchange can be cut off.
int onSocketOpened(void* socket, curl_socket_t fd, curlsocktype) {
  *static_cast<curl_socket_t*>(socket) = fd;
  return CURL_SOCKOPT_OK;
}

// The transfer, driven by hand so that the wait can also watch the abort descriptor: a readable
// descriptor ends the exchange at once instead of at the next timeout.
CURLcode perform(CURLM* multi, CURL* easy, int abortFd) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  setOption(easy, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
  setOption(easy, CURLOPT_SOCKOPTDATA, &socket);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) throw MailError("Out of memory");
  const Attached attached{multi, easy};
  for (;;) {
    int running = 0;
    if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK)
      throw MailError(curl_multi_strerror(code));
    if (running == 0) break;
    // On Windows the descriptor is a socket (curl waits on sockets only there).
    curl_waitfd abort{static_cast<curl_socket_t>(abortFd), CURL_WAIT_POLLIN, 0};
    if (const CURLMcode code = curl_multi_poll(multi, abortFd < 0 ? nullptr : &abort,
                                               abortFd < 0 ? 0 : 1, 1000, nullptr);
        code != CURLM_OK)
      throw MailError(curl_multi_strerror(code));
    if (abort.revents != 0) {
      // Curl says QUIT and waits for the answer when the handle is removed; a server that keeps
      // us waiting would keep us here. A connection shut down first ends that at once. A reused
      // connection was not opened by this transfer: curl names it.
      if (socket == CURL_SOCKET_BAD) curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket);
#ifdef _WIN32
      if (socket != CURL_SOCKET_BAD) ::shutdown(socket, SD_BOTH);
#else
      if (socket != CURL_SOCKET_BAD) ::shutdown(socket, SHUT_RDWR);
#endif
      throw platform::MailAbandoned(std::string(SmtpMailTransport::kAbandonedText));
    }
  }
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
  }
  return CURLE_FAILED_INIT;
}

// Why a send with a login stopped before the password could go: TLS was not to be had, or the
// server could not prove who it is. Such failures do not pass by themselves (a server that offers
// no TLS, a certificate for another name or from another CA), except a STARTTLS refused with a
// 4xx reply.
std::optional<MailError> tlsRefusal(CURLcode result, const std::string& error,
                                    const SmtpDialogue& dialogue, const MailServer& server) {
  constexpr std::string_view kNotSent = ": the password was not sent";
  switch (result) {
    case CURLE_USE_SSL_FAILED:
      if (dialogue.refusedCommand("STARTTLS")) {
        return MailError("The mail server refused TLS (" + dialogue.failureText(error) + ")" +
                             std::string(kNotSent),
                         dialogue.failureMayPass());
      }
      return MailError("The mail server offers no TLS" + std::string(kNotSent));
    case CURLE_PEER_FAILED_VERIFICATION:
      return MailError("The mail server's certificate could not be verified (" +
                       printableText(error) + ")" + std::string(kNotSent));
    case CURLE_SSL_CACERT_BADFILE:
      return MailError("The CA file \"" + printableText(server.caFile) + "\" could not be used (" +
                       printableText(error) + ")" + std::string(kNotSent));
    case CURLE_SSL_CONNECT_ERROR:
      return MailError(
          "TLS with the mail server failed (" + printableText(error) + ")" + std::string(kNotSent),
          true);
    default:
      return std::nullopt;
  }
}

}  // namespace

void SmtpMailTransport::abandonWhenReadable(int descriptor) { abortFd_ = descriptor; }

// The connections that a delivery leaves open while keepConnection is set: curl keeps them in the
// cache of the multi handle that ran the transfer.
struct SmtpMailTransport::Connections {
  MultiHandle multi{curl_multi_init()};
};

SmtpMailTransport::SmtpMailTransport(std::chrono::milliseconds connectBound,
                                     std::chrono::seconds replyBound,
                                     std::chrono::milliseconds totalBound)
    : connectBound_(connectBound), replyBound_(replyBound), totalBound_(totalBound) {
  // Curl's global set-up is not thread-safe; do it once, before any transfer.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) throw MailError(curl_easy_strerror(initialised));
}

SmtpMailTransport::~SmtpMailTransport() = default;

void SmtpMailTransport::keepConnection(bool keep) {
  keepConnection_ = keep;
  // Closing the cache says QUIT on every connection still open.
  if (!keep) connections_.reset();
}

void SmtpMailTransport::send(const MailServer& server, const MailMessage& message) {
  // The server's address is checked before anything else, as it always was.
  {
    EasyHandle handle(curl_easy_init());
    if (!handle) throw MailError("Out of memory");
    (void)serverUrl(handle.get(), server);
  }
  deliver(server, prepareMail(message, std::chrono::system_clock::now()));
}

void SmtpMailTransport::deliver(const MailServer& server, const PreparedMail& mail) {
  EasyHandle handle(curl_easy_init());
  if (!handle) throw MailError("Out of memory");
  CURL* const h = handle.get();
  const auto url = serverUrl(h, server);
  if (mail.envelopeFrom.empty() || mail.envelopeRecipients.empty())
    throw MailError("Incomplete Header");
  // A login whose password file could not be used (the agent has said why): the mail waits until
  // the file is mended rather than going out without the login the server expects.
  if (!server.login.empty() && server.password.empty())
    throw MailError("The SMTP login \"" + printableText(server.login) +
                        "\" has no usable password: the mail waits until it has one",
                    true);

  ListHandle recipients;
  for (const auto& address : mail.envelopeRecipients) {
    curl_slist* const grown = curl_slist_append(recipients.get(), address.c_str());
    if (!grown) throw MailError("Out of memory");
    (void)recipients.release();
    recipients.reset(grown);
  }

  Upload upload{mail.text};
  SmtpDialogue dialogue;
  char errorText[CURL_ERROR_SIZE] = {};

  setOption(h, CURLOPT_CURLU, url.get());
  setOption(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  const bool authenticated = !server.login.empty();
  if (authenticated) {
    // The password goes only to the server the certificate proves, and only over TLS: curl gives
    // up before AUTH when STARTTLS is not offered or the certificate does not verify.
    setOption(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    setOption(h, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!server.caFile.empty()) {
      // The named CA alone: a private relay's certificate is not also judged by the public ones.
      setOption(h, CURLOPT_CAINFO, server.caFile.c_str());
      setOption(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    setOption(h, CURLOPT_USERNAME, server.login.c_str());
    setOption(h, CURLOPT_PASSWORD, server.password.c_str());
  } else {
    // Encryption wherever the server offers it, without checking who the server is: a server
    // that is reached in plain text today must not become unreachable. Once STARTTLS has begun,
    // curl never goes on in plain text.
    setOption(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    setOption(h, CURLOPT_SSL_VERIFYPEER, 0L);
    setOption(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  setOption(h, CURLOPT_PROXY, "");  // a mail server is reached directly, whatever the environment
  setOption(h, CURLOPT_NOSIGNAL, 1L);
  setOption(h, CURLOPT_FORBID_REUSE, keepConnection_ ? 0L : 1L);
  setOption(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectBound_.count()));
  setOption(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(replyBound_.count()));
  setOption(h, CURLOPT_TIMEOUT_MS, static_cast<long>(totalBound_.count()));
  setOption(h, CURLOPT_MAIL_FROM, mail.envelopeFrom.c_str());
  setOption(h, CURLOPT_MAIL_RCPT, recipients.get());
  setOption(h, CURLOPT_MAIL_RCPT_ALLLOWFAILS, server.failOnRefusedRecipient ? 0L : 1L);
  setOption(h, CURLOPT_UPLOAD, 1L);
  setOption(h, CURLOPT_READFUNCTION, readUpload);
  setOption(h, CURLOPT_READDATA, &upload);
  setOption(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.text.size()));
  setOption(h, CURLOPT_HEADERFUNCTION, onReplyLine);
  setOption(h, CURLOPT_HEADERDATA, &dialogue);
  setOption(h, CURLOPT_DEBUGFUNCTION, onTrace);
  setOption(h, CURLOPT_DEBUGDATA, &dialogue);
  setOption(h, CURLOPT_VERBOSE, 1L);  // the trace callback only runs in verbose mode
  setOption(h, CURLOPT_ERRORBUFFER, errorText);

  if (!connections_) connections_ = std::make_unique<Connections>();
  if (!connections_->multi) throw MailError("Out of memory");
  const CURLcode result = perform(connections_->multi.get(), h, abortFd_);
  if (!keepConnection_) connections_.reset();
  if (result == CURLE_OK) return;
  const std::string error = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
  curl_off_t connectTime = 0;
  const bool neverConnected =
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectTime) == CURLE_OK && connectTime == 0;
  if (!dialogue.serverReplied() &&
      (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_CONNECT || neverConnected))
    throw MailConnectError(printableText(error));
  if (authenticated) {
    if (auto refusal = tlsRefusal(result, error, dialogue, server)) throw *refusal;
  }
  throw MailError(dialogue.failureText(error), dialogue.failureMayPass());
}

void SmtpDialogue::serverLine(std::string_view line) {
  if (quitting_) return;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // "250-..." continues a reply; "250 ..." or a bare code ends it.
  if (line.size() >= 3 && (line.size() == 3 || line[3] != '-')) {
    lastReply_ = line;
    clientSpokeLast_ = false;
    // 334 asks for the next line of the exchange; any other reply ends it.
    if (!line.starts_with("334")) authenticating_ = false;
  }
}

void SmtpDialogue::clientCommand(std::string_view command) {
  if (quitting_) return;
  if (command.starts_with("QUIT")) {
    quitting_ = true;
    return;
  }
  // The credentials of an AUTH exchange (its command and the lines answering the server's
  // challenges) are never kept.
  if (command.starts_with("AUTH ")) authenticating_ = true;
  lastCommand_ = authenticating_ ? "AUTH" : command.substr(0, command.find_first_of("\r\n"));
  clientSpokeLast_ = true;
}

bool SmtpDialogue::refusedCommand(std::string_view verb) const {
  const bool refused =
      !clientSpokeLast_ && lastReply_.size() >= 3 && (lastReply_[0] == '4' || lastReply_[0] == '5');
  return refused && lastCommand_.starts_with(verb) &&
         (lastCommand_.size() == verb.size() || lastCommand_[verb.size()] == ' ');
}

void SmtpDialogue::clientData() {
  if (!quitting_) clientSpokeLast_ = true;
}

bool SmtpDialogue::failureMayPass() const {
  const bool refused =
      !clientSpokeLast_ && lastReply_.size() >= 3 && (lastReply_[0] == '4' || lastReply_[0] == '5');
  return !refused || lastReply_[0] == '4';
}

std::string SmtpDialogue::failureText(std::string_view networkError) const {
  const bool refused =
      !clientSpokeLast_ && lastReply_.size() >= 3 && (lastReply_[0] == '4' || lastReply_[0] == '5');
  if (!refused) return printableText(networkError);
  if (lastCommand_.starts_with("HELO ")) return "Authentication failed";
  return printableText(lastReply_);
}

}  // namespace qm
