#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace qm::platform {

struct MailServer {
  std::string host;
  int port = 25;         // 465 is spoken over TLS from the start; any other port in plain text,
                         // switched to TLS by STARTTLS whenever the server offers it
  std::string heloName;  // the name the client introduces itself with
  // When set, a recipient that the server refuses fails the whole mail; otherwise such recipients
  // are skipped and the mail fails only when all are refused.
  bool failOnRefusedRecipient = false;
  // Authenticated submission: with a login, the connection must be TLS (STARTTLS, or port 465)
  // to a server whose certificate verifies (against caFile when set, else the system's trust
  // store) before the password is sent. An empty login: no authentication.
  std::string login = {};
  std::string password = {};
  std::string caFile = {};
  bool operator==(const MailServer&) const = default;
};

struct MailMessage {
  std::string fromAddress;
  std::string fromName;
  std::vector<std::string> recipients;  // each "addr" or "Name <addr>"
  std::string subject;
  std::string body;  // lines separated by CR LF, LF or CR
};

// A message as it goes to the server: the envelope and the text that follows DATA. Composed once,
// so that a mail sent again later is the same mail (same Date and Message-ID).
struct PreparedMail {
  std::string envelopeFrom;
  std::vector<std::string> envelopeRecipients;
  std::string text;     // headers, a blank line and the body, every line ended by CR LF
  MailMessage message;  // what it was composed from (the usable recipients only)
};

// A failed send; what() is the text an agent reports (the server's reply line, or the network
// error). mayPass() tells a failure that may pass (no connection, a time-out, a 4xx reply, a send
// abandoned for a stop) from one that will not (a 5xx reply, an unusable address).
class MailError : public std::runtime_error {
 public:
  explicit MailError(const std::string& text, bool mayPass = false)
      : std::runtime_error(text), mayPass_(mayPass) {}
  bool mayPass() const { return mayPass_; }

 private:
  bool mayPass_;
};

// A send given up because the program is stopping: the mail was not refused and goes out later,
// but nothing more is done about it now (not even a note on disk), so that the stop is quick.
class MailAbandoned : public MailError {
 public:
  explicit MailAbandoned(const std::string& text) : MailError(text, true) {}
};

// A send that never reached the server: no usable address, the name did not resolve, or the
// connection could not be made. Nothing was exchanged with any server.
class MailConnectError : public MailError {
 public:
  explicit MailConnectError(const std::string& text, bool mayPass = true)
      : MailError(text, mayPass) {}
};

// Delivers messages to an SMTP server, one connection per message unless asked to keep it.
class MailTransport {
 public:
  virtual ~MailTransport() = default;
  // Composes and delivers one message. Throws MailError when the message could not be delivered
  // to any recipient.
  virtual void send(const MailServer& server, const MailMessage& message) = 0;
  // Delivers a composed message. Throws MailError as send does.
  virtual void deliver(const MailServer& server, const PreparedMail& mail) = 0;
  // While set, a connection stays open after a delivery, for the next one to the same server;
  // clearing it closes what is open. Off at first.
  virtual void keepConnection(bool /*keep*/) {}
};

}  // namespace qm::platform
