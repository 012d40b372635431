/*
 * Composes the texts of a test mail and of its outcome boxes, and sends the mail on a detached
 * thread. TestMailSender shares a Link with each worker. The destructor nulls the link's owner
 * under its mutex, and the worker posts only while holding that mutex and seeing an owner, so a
 * destroyed sender never receives the outcome. send sets busy_; the posted call clears it on the
 * sender's thread just before emitting finished.
 */
#include "console/TestMail.h"

#include <charconv>
#include <mutex>
#include <thread>

#include "common/SmtpCredentials.h"
#include "common/SmtpMailTransport.h"
#include "common/TimeFormat.h"

namespace qm::console {

// Shared by the sender and each of its workers; the mutex guards owner.
struct TestMailSender::Link {
  std::mutex mutex;
  TestMailSender* owner;  // null once the sender is gone
};

std::string testMailSubject(std::string_view programName) {
  return "Test e-mail from Quorvex Monitor - " + std::string(programName);
}

std::string testMailBody(std::string_view programName, std::string_view timeText,
                         const TestMailFields& f) {
  const std::string program(programName);
  std::string body =
      "This is the test e-mail sent from Quorvex Monitor - " + program + "\r\n\r\nSent at time: ";
  body += timeText;
  body += "\r\nFrom: " + f.fromAddress;
  body += "\r\nTo: " + f.fromAddress;
  body += "\r\nSMTP - server address: " + f.serverAddress;
  body += "\r\nSMTP - port: " + f.portText;
  body += "\r\nSMTP - userid: " + f.userId;
  body += "\r\n\r\nRecieving this e-mail means that the settings specified in the " + program +
          ", are valid.";
  body += "\r\n\r\nThank you for using Quorvex Monitor";
  return body;
}

int parsePortText(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw platform::MailError("'" + std::string(text) + "' is not a valid integer value");
  return port;
}

std::string testMailSentText(std::string_view timeText, std::string_view to,
                             std::string_view from) {
  return std::string(timeText) +
         ": A test e-mail was successfully sent, \r\n\r\nTo: " + std::string(to) +
         "\r\nFrom: " + std::string(from);
}

std::string testMailFailedText(std::string_view timeText, std::string_view to) {
  return std::string(timeText) + ": Test e-mail could not be sent to: " + std::string(to) +
         "\r\n\r\nSome of the specified settings are not valid, modify settings and try again.";
}

TestMailSender::TestMailSender(MakeTransport makeTransport, QObject* parent)
    : QObject(parent),
      makeTransport_(std::move(makeTransport)),
      now_([] { return std::time(nullptr); }),
      link_(std::make_shared<Link>()) {
  link_->owner = this;
}

TestMailSender::~TestMailSender() {
  std::lock_guard lock(link_->mutex);
  link_->owner = nullptr;
}

void TestMailSender::send(const TestMailFields& fields, const TestMailKind& kind) {
  // A call while a mail is under way is dropped, not queued.
  if (busy_) return;
  busy_ = true;
  platform::MailMessage message;
  message.fromAddress = fields.fromAddress;
  message.fromName = kind.senderName;
  message.recipients = {fields.fromAddress};
  message.subject = testMailSubject(kind.programName);
  // The body's time is taken when send starts; the outcome box's time is taken after the exchange
  // ends.
  message.body = testMailBody(kind.programName, longTimeText(now_()), fields);

  // The worker owns everything it touches, so it may outlive the sender.
  std::thread([link = link_, transport = makeTransport_(), fields, message, now = now_,
               greet = kind.greetWithUserId] {
    bool ok = true;
    bool reached = true;
    std::string error;
    try {
      platform::MailServer server;
      server.host = fields.serverAddress;
      try {
        // A port text that is no number marks the server as unreached; the rethrow lets the outer
        // catch record its message. For "abc": ok false, reached false, error "'abc' is not a
        // valid integer value".
        server.port = parsePortText(fields.portText);
      } catch (const std::exception&) {
        reached = false;
        throw;
      }
      if (greet) server.heloName = fields.userId;
      try {
        // A typed login and password are used as they stand. Otherwise applySmtpLogin supplies the
        // login from the password file; its failure also counts as unreached.
        if (!fields.login.empty() && !fields.password.empty()) {
          server.login = fields.login;
          server.caFile = fields.caFile;
          server.password = fields.password;
        } else {
          applySmtpLogin(server, fields.login, fields.caFile, fields.passwordFile);
        }
      } catch (const std::exception&) {
        reached = false;
        throw;
      }
      transport->send(server, message);
    } catch (const platform::MailConnectError& e) {
      ok = false;
      reached = false;
      error = e.what();
    } catch (const std::exception& e) {
      ok = false;
      error = e.what();
    }
    const std::string time = longTimeText(now());
    const QString text =
        QString::fromStdString(ok ? testMailSentText(time, fields.fromAddress, fields.fromAddress)
                                  : testMailFailedText(time, fields.fromAddress));
    const QString errorText = QString::fromStdString(error);
    // The lock is held across the post, so the destructor cannot null the owner between the check
    // and invokeMethod. A queued post returns without waiting for the owner's thread.
    std::lock_guard lock(link->mutex);
    if (TestMailSender* owner = link->owner) {
      QMetaObject::invokeMethod(
          owner,
          [owner, ok, text, errorText, reached] {
            // busy_ is cleared before the signal, so a slot connected to finished may start the
            // next mail.
            owner->busy_ = false;
            emit owner->finished(ok, text, errorText, reached);
          },
          Qt::QueuedConnection);
    }
  }).detach();
}

std::shared_ptr<platform::MailTransport> makeSmtpTransport() {
  return std::make_shared<SmtpMailTransport>(std::chrono::seconds(15), std::chrono::seconds(30),
                                             std::chrono::seconds(60));
}

}  // namespace qm::console
