#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/MailTransport.h"

namespace qm {

// Follows an SMTP dialogue as curl reports it, to tell what went wrong when a send fails: the
// server's last reply, and whether the client has said anything since (which tells a refusal from
// a network failure). Curl says QUIT after a failure too; that farewell is not part of the story.
class SmtpDialogue {
 public:
  // One line from the server, its line end included or not.
  void serverLine(std::string_view line);
  // A command line the client sent (its line end included or not), or a part of the message data.
  void clientCommand(std::string_view command);
  void clientData();

  // The MailError text for a send that failed, curl's own text being `networkError`:
  // "Authentication failed" when the server refused HELO, the server's reply line when it refused
  // anything else, else the network error; every text through printableText.
  std::string failureText(std::string_view networkError) const;

  // Whether the failure may pass: a network failure, or a refusal with a 4xx reply.
  bool failureMayPass() const;

  // Whether a whole reply came from the server at all.
  bool serverReplied() const { return !lastReply_.empty(); }

  // Whether the server refused the last command and that command was `verb` ("STARTTLS").
  bool refusedCommand(std::string_view verb) const;

 private:
  std::string lastReply_;
  std::string lastCommand_;
  bool clientSpokeLast_ = false;
  bool quitting_ = false;
  bool authenticating_ = false;
};

// Sends each message over its own SMTP connection with libcurl (or over one kept open, see
// keepConnection). Without a login the connection is encrypted whenever the server allows it:
// STARTTLS when the server offers it, TLS from the start on port 465; the server's certificate is
// not checked (encryption against listeners on the way, not proof of the server's identity).
// With a login (MailServer::login), TLS is required and the certificate must verify (against
// MailServer::caFile alone when set, else the system's trust store) before AUTH is sent; curl
// picks the mechanism. Otherwise the send fails without sending the password, with "The mail
// server offers no TLS: the password was not sent", "The mail server refused TLS (<reply>): ...",
// "The mail server's certificate could not be verified (<why>): ...", "The CA file \"<path>\"
// could not be used (<why>): ..." or "TLS with the mail server failed (<why>): ..."; a refused
// AUTH fails with the server's reply line. The password appears in no error text.
// A recipient that the server refuses, or that is not isUsableRecipient, is skipped; the
// send fails only when none is left. MailError texts: "Incomplete Header" (no sender or no
// recipient), "Invalid sender address: ...", "Invalid recipient address: ..." (when no recipient
// is usable), "Invalid HELO name: ..." (control characters), or SmtpDialogue::failureText. A send
// that never reached a server (no usable server address, no name resolution, no connection)
// throws MailConnectError.
class SmtpMailTransport : public platform::MailTransport {
 public:
  // connectBound: TCP connection; replyBound: each server reply (libcurl counts whole seconds);
  // totalBound: the whole mail, from connecting to the end of the data.
  explicit SmtpMailTransport(std::chrono::milliseconds connectBound = std::chrono::seconds(30),
                             std::chrono::seconds replyBound = std::chrono::seconds(60),
                             std::chrono::milliseconds totalBound = std::chrono::seconds(120));

  ~SmtpMailTransport() override;
  SmtpMailTransport(const SmtpMailTransport&) = delete;
  SmtpMailTransport& operator=(const SmtpMailTransport&) = delete;

  void send(const platform::MailServer& server, const platform::MailMessage& message) override;
  void deliver(const platform::MailServer& server, const platform::PreparedMail& mail) override;
  void keepConnection(bool keep) override;

  // From now on a send is abandoned as soon as `descriptor` becomes readable (for an agent: a stop
  // request is pending), failing with kAbandonedText. The descriptor stays the caller's.
  void abandonWhenReadable(int descriptor);

  static constexpr std::string_view kAbandonedText = "Sending abandoned: the service is stopping";

 private:
  struct Connections;
  std::unique_ptr<Connections> connections_;
  bool keepConnection_ = false;
  int abortFd_ = -1;
  std::chrono::milliseconds connectBound_;
  std::chrono::seconds replyBound_;
  std::chrono::milliseconds totalBound_;
};

}  // namespace qm
