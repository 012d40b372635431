#pragma once

#include <QObject>
#include <QString>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/MailTransport.h"

namespace qm::console {

// The mail settings as they stand in a console's fields, saved or not.
struct TestMailFields {
  std::string serverAddress;
  std::string portText;
  std::string userId;
  std::string fromAddress;  // sender and the only recipient
  // Authenticated submission (an empty login: none). The password is the one typed in the
  // settings page, or, when none is typed, the one stored in passwordFile.
  std::string login = {};
  std::string caFile = {};
  std::string password = {};
  std::filesystem::path passwordFile = {};
};

// What differs between the two consoles' test mails.
struct TestMailKind {
  std::string programName;  // "Statwell" or "Logwell"
  std::string senderName;   // the sender's display name; empty for none
  bool greetWithUserId;     // whether the user ID is the name given in the SMTP greeting
};

// "Test e-mail from Quorvex Monitor - <program>"
std::string testMailSubject(std::string_view programName);

// The body, lines joined by CR LF, no line break after the last one.
std::string testMailBody(std::string_view programName, std::string_view timeText,
                         const TestMailFields& fields);

// The port text as a whole number (blanks around it allowed); throws MailError when it is not one.
int parsePortText(std::string_view portText);

// The texts of the two outcome boxes.
std::string testMailSentText(std::string_view timeText, std::string_view to, std::string_view from);
std::string testMailFailedText(std::string_view timeText, std::string_view to);

// Sends one test mail off the window's thread and reports the outcome on the sender's thread
// with finished(). A sender destroyed while a mail is under way reports nothing; the exchange
// ends on its own within the transport's bounds.
class TestMailSender : public QObject {
  Q_OBJECT
 public:
  using MakeTransport = std::function<std::shared_ptr<platform::MailTransport>()>;
  using Now = std::function<std::time_t()>;

  explicit TestMailSender(MakeTransport makeTransport, QObject* parent = nullptr);
  ~TestMailSender() override;

  // The clock of the texts' time of day; tests set a fixed one.
  void setNow(Now now) { now_ = std::move(now); }

  bool busy() const { return busy_; }

  // Starts the mail; `finished` follows. Does nothing while a mail is under way.
  void send(const TestMailFields& fields, const TestMailKind& kind);

 signals:
  // ok: the mail was accepted; boxText: the outcome box's text; error: the failure's own text;
  // reachedServer: false when the port text was no number or no connection to the server was
  // made (MailConnectError).
  void finished(bool ok, const QString& boxText, const QString& error, bool reachedServer);

 private:
  struct Link;

  MakeTransport makeTransport_;
  Now now_;
  std::shared_ptr<Link> link_;
  bool busy_ = false;
};

// The transport of the real programs: SMTP with bounds fit for a window that waits for it.
std::shared_ptr<platform::MailTransport> makeSmtpTransport();

}  // namespace qm::console
