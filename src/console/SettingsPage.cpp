/*
 * Builds the settings page's fields and buttons, fills them from Settings and reads them back.
 * shown_ holds what the fields showed when last filled from or saved to the file. reloadSettings
 * compares the typed fields against shown_, so a file change overwrites only untouched fields;
 * showSettings, markSaved and reloadSettings refresh shown_. The password field is never filled,
 * and its placeholder tells whether the password file holds one. The owned TestMailSender sends
 * test mails, and its finished signal becomes a box shown over window_.
 */
#include "console/SettingsPage.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <climits>

#include "common/SmtpCredentials.h"
#include "console/BoundedSpinBox.h"
#include "console/PageParts.h"

namespace qm::console {

SettingsPage::SettingsPage(SettingsPageRules rules, TestMailSender::MakeTransport makeMailTransport,
                           ShowBox showBox, QWidget* window, QWidget* parent)
    : QWidget(parent), rules_(std::move(rules)), showBox_(std::move(showBox)), window_(window) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(headerBand(QStringLiteral("Settings"),
                               QStringLiteral("Please specify the SMTP server properties"), this));
  auto* smtp = new QGroupBox(QStringLiteral("SMTP Server"), this);
  auto* fields = new QGridLayout(smtp);
  smtpAddress_ = new QLineEdit(smtp);
  smtpUserId_ = new QLineEdit(smtp);
  fromEmail_ = new QLineEdit(smtp);
  smtpLogin_ = new QLineEdit(smtp);
  smtpLogin_->setToolTip(
      QStringLiteral("The account name for the server's login; empty for a server that needs "
                     "none. A login is sent only over a verified TLS connection."));
  smtpPassword_ = new QLineEdit(smtp);
  smtpPassword_->setEchoMode(QLineEdit::Password);
  smtpPassword_->setToolTip(
      QStringLiteral("The stored password is never shown. Type a password to replace it when "
                     "the settings are saved."));
  // The widest range, so the box itself clamps no port. The test mail parses the port from the
  // box's text instead.
  smtpPort_ = rules_.portBounded ? new BoundedSpinBox(smtp) : new QSpinBox(smtp);
  smtpPort_->setRange(INT_MIN, INT_MAX);
  smtpPort_->setValue(25);
  QString portCaption = rules_.portCaption;
  // The "&" goes before the last "port", in any case, so "SMTP Port" becomes "SMTP &Port" and
  // Alt+P reaches the field. A caption without "port" gets no shortcut.
  if (const auto at = portCaption.lastIndexOf(QStringLiteral("port"), -1, Qt::CaseInsensitive);
      at >= 0)
    portCaption.insert(at, QLatin1Char('&'));
  // Two columns; each caption sits in the row just above its field.
  fields->addWidget(fieldCaption(QStringLiteral("SMTP Server &Address"), smtpAddress_), 0, 0);
  fields->addWidget(smtpAddress_, 1, 0);
  fields->addWidget(fieldCaption(QStringLiteral("SMTP Server &User ID"), smtpUserId_), 2, 0);
  fields->addWidget(smtpUserId_, 3, 0);
  fields->addWidget(fieldCaption(QStringLiteral("&From E-Mail Address"), fromEmail_), 0, 1);
  fields->addWidget(fromEmail_, 1, 1);
  fields->addWidget(fieldCaption(portCaption, smtpPort_), 2, 1);
  fields->addWidget(smtpPort_, 3, 1);
  fields->addWidget(fieldCaption(QStringLiteral("SMTP &Login"), smtpLogin_), 4, 0);
  fields->addWidget(smtpLogin_, 5, 0);
  fields->addWidget(fieldCaption(QStringLiteral("SMTP Pass&word"), smtpPassword_), 4, 1);
  fields->addWidget(smtpPassword_, 5, 1);
  // Equal stretch, so the two columns share the group's width evenly.
  fields->setColumnStretch(0, 1);
  fields->setColumnStretch(1, 1);
  layout->addWidget(smtp);
  // The stretch keeps the SMTP group at the top and the button row at the bottom.
  layout->addStretch();

  auto* bottom = new QHBoxLayout;
  checkInterval_ = new BoundedSpinBox(this);
  bottom->addWidget(fieldCaption(QStringLiteral("Check &Every"), checkInterval_));
  checkInterval_->setLoneMinusAccepted(rules_.intervalTakesLoneMinus);
  checkInterval_->setRange(1, 9000);
  checkInterval_->setValue(30);
  bottom->addWidget(checkInterval_);
  bottom->addWidget(new QLabel(QStringLiteral("Seconds"), this));
  bottom->addStretch();
  install_ = new QPushButton(QStringLiteral("&Install / Start service"), this);
  // Hidden while the agent runs; its room stays, so that the page never needs more than it
  // was given.
  QSizePolicy keepRoom = install_->sizePolicy();
  keepRoom.setRetainSizeWhenHidden(true);
  install_->setSizePolicy(keepRoom);
  install_->setVisible(false);
  testMail_ = new QPushButton(QStringLiteral("Send &test e-mail"), this);
  saveSettings_ = new QPushButton(QStringLiteral("&Save settings"), this);
  bottom->addWidget(install_);
  bottom->addWidget(testMail_);
  bottom->addWidget(saveSettings_);
  layout->addLayout(bottom);

  // The sender is a child of the page. Its finished signal re-enables the test button and shows
  // the outcome.
  mailSender_ = new TestMailSender(std::move(makeMailTransport), this);
  connect(mailSender_, &TestMailSender::finished, this, &SettingsPage::onTestMailFinished);
  connect(testMail_, &QPushButton::clicked, this, &SettingsPage::sendTestMail);
  // No password file is named yet at this point, so the placeholder starts as "(no password
  // stored)".
  showPasswordStored();
}

SettingsPage::~SettingsPage() {
  // The sender's outcome must not reach this half-destroyed page.
  disconnect(mailSender_, nullptr, this, nullptr);
}

void SettingsPage::showSettings(const Settings& s) {
  smtpAddress_->setText(QString::fromStdString(s.smtpAddress));
  smtpUserId_->setText(QString::fromStdString(s.smtpUserId));
  fromEmail_->setText(QString::fromStdString(s.fromEmail));
  smtpLogin_->setText(QString::fromStdString(s.smtpLogin));
  smtpPort_->setValue(s.smtpPort);
  checkInterval_->setValue(s.checkInterval);  // brought within 1 ... 9000
  // The CA file has no field. It goes into shown_ first because typedSettings copies it from
  // shown_, so the next line keeps it.
  shown_.smtpCaFile = s.smtpCaFile;
  // shown_ is read back from the fields, not copied from s. A value the boxes altered, such as an
  // interval of 0 shown as 1, then still counts as untouched when reloadSettings compares.
  shown_ = typedSettings();
}

void SettingsPage::markSaved() {
  shown_ = typedSettings();
  // The typed password is now stored, so the field is emptied and typedPassword returns nullopt
  // until something new is typed.
  smtpPassword_->clear();
  showPasswordStored();
}

void SettingsPage::setPasswordFile(std::filesystem::path file) {
  passwordFile_ = std::move(file);
  showPasswordStored();
}

std::optional<std::string> SettingsPage::typedPassword() const {
  // An empty field means nothing was typed, and the stored password stays.
  if (smtpPassword_->text().isEmpty()) return std::nullopt;
  return smtpPassword_->text().toStdString();
}

void SettingsPage::showPasswordStored() {
  // With no password file named, the disk is not consulted and the placeholder says none is
  // stored.
  const bool stored = !passwordFile_.empty() && smtpPasswordStored(passwordFile_);
  smtpPassword_->setPlaceholderText(stored ? QStringLiteral("(a password is stored)")
                                           : QStringLiteral("(no password stored)"));
}

void SettingsPage::reloadSettings(const Settings& s) {
  // A field counts as untouched when its typed value still equals shown_. Example: shown "a",
  // typed "b", file now "c": the field keeps "b", and shown_ becomes "c", so the field still
  // differs from the file.
  const Settings typed = typedSettings();
  if (typed.smtpAddress == shown_.smtpAddress)
    smtpAddress_->setText(QString::fromStdString(s.smtpAddress));
  if (typed.smtpUserId == shown_.smtpUserId)
    smtpUserId_->setText(QString::fromStdString(s.smtpUserId));
  if (typed.fromEmail == shown_.fromEmail) fromEmail_->setText(QString::fromStdString(s.fromEmail));
  if (typed.smtpLogin == shown_.smtpLogin) smtpLogin_->setText(QString::fromStdString(s.smtpLogin));
  if (typed.smtpPort == shown_.smtpPort) smtpPort_->setValue(s.smtpPort);
  if (typed.checkInterval == shown_.checkInterval) checkInterval_->setValue(s.checkInterval);
  // What the fields now hold where the user left them alone; a typed field stays changed.
  const Settings now = typedSettings();
  // An untouched field records what it now shows, after any clamping by the box; a changed field
  // records the file's value.
  shown_.smtpAddress = typed.smtpAddress == shown_.smtpAddress ? now.smtpAddress : s.smtpAddress;
  shown_.smtpUserId = typed.smtpUserId == shown_.smtpUserId ? now.smtpUserId : s.smtpUserId;
  shown_.fromEmail = typed.fromEmail == shown_.fromEmail ? now.fromEmail : s.fromEmail;
  shown_.smtpLogin = typed.smtpLogin == shown_.smtpLogin ? now.smtpLogin : s.smtpLogin;
  // The CA file has no field, so it always follows the file.
  shown_.smtpCaFile = s.smtpCaFile;
  showPasswordStored();
  shown_.smtpPort = typed.smtpPort == shown_.smtpPort ? now.smtpPort : s.smtpPort;
  shown_.checkInterval =
      typed.checkInterval == shown_.checkInterval ? now.checkInterval : s.checkInterval;
}

Settings SettingsPage::typedSettings() const {
  Settings s;
  s.smtpAddress = smtpAddress_->text().toStdString();
  s.smtpUserId = smtpUserId_->text().toStdString();
  s.fromEmail = fromEmail_->text().toStdString();
  s.smtpLogin = smtpLogin_->text().toStdString();
  s.smtpCaFile = shown_.smtpCaFile;
  if (rules_.savesTypedText) {
    // Only a BoundedSpinBox can report its text as a number; a plain QSpinBox port (portBounded
    // false) gives its last accepted value.
    const auto* port = qobject_cast<const BoundedSpinBox*>(smtpPort_);
    s.smtpPort = port ? port->textValue(0) : smtpPort_->value();
    s.checkInterval = checkInterval_->textValue(1);
  } else {
    s.smtpPort = smtpPort_->value();
    s.checkInterval = checkInterval_->value();
  }
  return s;
}

void SettingsPage::sendTestMail() {
  TestMailFields fields;
  fields.serverAddress = smtpAddress_->text().toStdString();
  // The port goes as text, not as the box's value, so parsePortText judges exactly what was typed.
  fields.portText = smtpPort_->text().toStdString();
  fields.userId = smtpUserId_->text().toStdString();
  fields.fromAddress = fromEmail_->text().toStdString();
  // The button stays disabled until onTestMailFinished; the sender also ignores a second send
  // while busy.
  testMail_->setEnabled(false);
  mailSender_->send(fields, rules_.testMail);
}

void SettingsPage::onTestMailFinished(bool /*ok*/, const QString& boxText, const QString& error,
                                      bool reachedServer) {
  // Re-enabled before the box is shown, whatever the outcome.
  testMail_->setEnabled(true);
  // A port that is no number and a server that cannot be reached end the test before any
  // outcome; where the rules say so, their own error text is shown.
  if (rules_.unreachedServerIsError && !reachedServer)
    showBox_(window_, errorBox(error));
  else {
    // The short text stays as it is; the server's reply or the connection's error is its detail.
    Box box = plainBox(boxText);
    box.detail = error;
    showBox_(window_, box);
  }
}

}  // namespace qm::console
