#pragma once

#include <chrono>

#include "platform/MailTransport.h"

namespace qm {

// Sends each message over its own SMTP connection with libcurl, without authentication.
// A recipient that the server refuses is skipped; the send fails only when all are refused.
// MailError texts: "Incomplete Header" (no sender or no recipient), "Authentication failed" (the
// server refused HELO), the server's reply line when it refused anything else, or the network
// error.
class SmtpMailTransport : public platform::MailTransport {
 public:
  // connectBound: TCP connection; replyBound: each server reply (libcurl counts whole seconds);
  // totalBound: the whole mail, from connecting to the end of the data.
  explicit SmtpMailTransport(std::chrono::milliseconds connectBound = std::chrono::seconds(30),
                             std::chrono::seconds replyBound = std::chrono::seconds(60),
                             std::chrono::milliseconds totalBound = std::chrono::seconds(120));

  void send(const platform::MailServer& server, const platform::MailMessage& message) override;

 private:
  std::chrono::milliseconds connectBound_;
  std::chrono::seconds replyBound_;
  std::chrono::milliseconds totalBound_;
};

}  // namespace qm
