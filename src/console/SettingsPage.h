#pragma once

#include <QString>
#include <QWidget>

#include "common/Settings.h"
#include "console/MessageBoxes.h"
#include "console/TestMail.h"

class QLineEdit;
class QPushButton;
class QSpinBox;

namespace qm::console {

class BoundedSpinBox;

// Where the two consoles' settings pages differ.
struct SettingsPageRules {
  QString portCaption;          // the caption over the port field
  bool portBounded;             // a port typed beyond the whole numbers is brought within them
  bool savesTypedText;          // saving takes the numbers as typed, not the last ones accepted
  bool intervalTakesLoneMinus;  // a lone "-" may stand in the check interval while typing
  TestMailKind testMail;
  bool unreachedServerIsError;  // a test mail that never reached a server shows its own error
};

// The settings page of a console: the SMTP server's fields, the check interval, and the install,
// test-mail and save buttons. The window reads and fills it; the test mail it sends itself.
class SettingsPage : public QWidget {
  Q_OBJECT
 public:
  SettingsPage(SettingsPageRules rules, TestMailSender::MakeTransport makeMailTransport,
               ShowBox showBox, QWidget* window, QWidget* parent);
  ~SettingsPage() override;

  void showSettings(const Settings& settings);
  // Shows the settings of a file that changed on disk in the fields the user has not changed
  // since they were shown or saved; typed values stay.
  void reloadSettings(const Settings& settings);
  // The fields as they stand are now what the file holds.
  void markSaved() { shown_ = typedSettings(); }
  // The settings as the fields hold them.
  Settings typedSettings() const;

  QLineEdit* smtpAddressEdit() const { return smtpAddress_; }
  QLineEdit* smtpUserIdEdit() const { return smtpUserId_; }
  QLineEdit* fromEmailEdit() const { return fromEmail_; }
  QSpinBox* smtpPortEdit() const { return smtpPort_; }
  BoundedSpinBox* checkIntervalEdit() const { return checkInterval_; }
  QPushButton* installButton() const { return install_; }
  QPushButton* testMailButton() const { return testMail_; }
  QPushButton* saveSettingsButton() const { return saveSettings_; }
  TestMailSender* testMailSender() const { return mailSender_; }

 public slots:
  void sendTestMail();

 private slots:
  void onTestMailFinished(bool ok, const QString& boxText, const QString& error,
                          bool reachedServer);

 private:
  SettingsPageRules rules_;
  ShowBox showBox_;
  QWidget* window_;

  QLineEdit* smtpAddress_;
  QLineEdit* smtpUserId_;
  QLineEdit* fromEmail_;
  QSpinBox* smtpPort_;
  BoundedSpinBox* checkInterval_;
  QPushButton* install_;
  QPushButton* testMail_;
  QPushButton* saveSettings_;
  TestMailSender* mailSender_;
  Settings shown_;  // the fields as last shown from, or saved to, the file
};

}  // namespace qm::console
