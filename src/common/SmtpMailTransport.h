#pragma once

#include <chrono>
#include <string_view>

#include "platform/MailTransport.h"

namespace qm {

// Sends each message over its own SMTP connection with libcurl, without authentication.
// A recipient that the server refuses is skipped; the send fails only when all are refused.
// MailError texts: "Incomplete Header" (no sender or no recipient), "Authentication failed" (the
// server refused HELO), the server's reply line when it refused anything else, or the network
// error. A send that never reached a server (no usable address, no name resolution, no
// connection) throws MailConnectError.
class SmtpMailTransport : public platform::MailTransport {
 public:
  // connectBound: TCP connection; replyBound: each server reply (libcurl counts whole seconds);
  // totalBound: the whole mail, from connecting to the end of the data.
  explicit SmtpMailTransport(std::chrono::milliseconds connectBound = std::chrono::seconds(30),
                             std::chrono::seconds replyBound = std::chrono::seconds(60),
                             std::chrono::milliseconds totalBound = std::chrono::seconds(120));

  void send(const platform::MailServer& server, const platform::MailMessage& message) override;

  // From now on a send is abandoned as soon as `descriptor` becomes readable (for an agent: a stop
  // request is pending), failing with kAbandonedText. The descriptor stays the caller's.
  void abandonWhenReadable(int descriptor);

  static constexpr std::string_view kAbandonedText = "Sending abandoned: the service is stopping";

 private:
  int abortFd_ = -1;
  std::chrono::milliseconds connectBound_;
  std::chrono::seconds replyBound_;
  std::chrono::milliseconds totalBound_;
};

}  // namespace qm
