#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace qm::platform {

struct MailServer {
  std::string host;
  int port = 25;
  std::string heloName;  // the name the client introduces itself with
  // When set, a recipient that the server refuses fails the whole mail; otherwise such recipients
  // are skipped and the mail fails only when all are refused.
  bool failOnRefusedRecipient = false;
};

struct MailMessage {
  std::string fromAddress;
  std::string fromName;
  std::vector<std::string> recipients;  // each "addr" or "Name <addr>"
  std::string subject;
  std::string body;  // lines separated by CR LF, LF or CR
};

// A failed send; what() is the text an agent reports (the server's reply line, or the network
// error).
class MailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A send that never reached the server: no usable address, the name did not resolve, or the
// connection could not be made. Nothing was exchanged with any server.
class MailConnectError : public MailError {
 public:
  using MailError::MailError;
};

// Delivers one message over one connection to an SMTP server.
class MailTransport {
 public:
  virtual ~MailTransport() = default;
  // Throws MailError when the message could not be delivered to any recipient.
  virtual void send(const MailServer& server, const MailMessage& message) = 0;
};

}  // namespace qm::platform
