#pragma once

#include <QString>
#include <QWidget>
#include <filesystem>
#include <optional>
#include <string>

#include "common/Settings.h"
#include "console/MessageBoxes.h"
#include "console/TestMail.h"

class QLabel;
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

// The settings page of a console: the SMTP server's fields with its login and password, the
// check interval, and the install, test-mail and save buttons. The window reads and fills it; the
// test mail it sends itself. The password is never read back: the field stays empty and says
// whether one is stored; what is typed there replaces the stored one when the page is saved.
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
  // The fields as they stand are now what the file holds; a typed password has been stored.
  void markSaved();
  // The settings as the fields hold them (the CA file as the file last named it).
  Settings typedSettings() const;

  // The password file beside the settings file; the field then says whether one is stored.
  void setPasswordFile(std::filesystem::path file);
  const std::filesystem::path& passwordFile() const { return passwordFile_; }
  // The password typed since the page was last saved; nullopt when none was typed.
  std::optional<std::string> typedPassword() const;
  // Shows whether a password is stored, as the field's placeholder.
  void showPasswordStored();

  QLineEdit* smtpAddressEdit() const { return smtpAddress_; }
  QLineEdit* smtpUserIdEdit() const { return smtpUserId_; }
  QLineEdit* fromEmailEdit() const { return fromEmail_; }
  QLineEdit* smtpLoginEdit() const { return smtpLogin_; }
  QLineEdit* smtpPasswordEdit() const { return smtpPassword_; }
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
  QLineEdit* smtpLogin_;
  QLineEdit* smtpPassword_;
  QSpinBox* smtpPort_;
  BoundedSpinBox* checkInterval_;
  QPushButton* install_;
  QPushButton* testMail_;
  QPushButton* saveSettings_;
  TestMailSender* mailSender_;
  Settings shown_;  // the fields as last shown from, or saved to, the file
  std::filesystem::path passwordFile_;
};

}  // namespace qm::console
