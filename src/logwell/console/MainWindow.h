#pragma once

#include <QMainWindow>
#include <QSpinBox>
#include <QTimer>
#include <array>
#include <chrono>

#include "console/BoundedSpinBox.h"
#include "console/CommandRunner.h"
#include "console/TestMail.h"
#include "logwell/console/ConsoleParts.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace logwell {

class EventEntryDialog;

// The event watch's console: the watched events in a grid with Add, Edit and Delete, the mail
// settings and check interval, the test mail, and the agent's installation and state. It keeps no
// list of its own: everything comes from the settings file, and every change goes to it at once.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int kAgentStateInterval = 5000;  // milliseconds
  static constexpr const char* kAgentService = "Logwell";
  static constexpr int kColumns = 6;
  static constexpr std::array<const char*, kColumns> kHeaders = {
      "Computeraddress", "Eventlog", "Event", "Send mail to", "Subject", "Message"};

  explicit MainWindow(ConsoleParts parts, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The start-up steps: the grid, the settings page, the agent's installation when it is not
  // installed, and the agent-state timer. Errors are shown; the window opens all the same.
  void start();

  QTabWidget* pages() const { return pages_; }
  QTableWidget* grid() const { return grid_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* editButton() const { return edit_; }
  QPushButton* deleteButton() const { return delete_; }
  QLineEdit* smtpAddressEdit() const { return smtpAddress_; }
  QLineEdit* smtpUserIdEdit() const { return smtpUserId_; }
  QLineEdit* fromEmailEdit() const { return fromEmail_; }
  qm::console::BoundedSpinBox* smtpPortEdit() const { return smtpPort_; }
  qm::console::BoundedSpinBox* checkIntervalEdit() const { return checkInterval_; }
  QPushButton* installButton() const { return install_; }
  QPushButton* testMailButton() const { return testMail_; }
  QPushButton* saveSettingsButton() const { return saveSettings_; }
  QLabel* statusText() const { return statusText_; }
  EventEntryDialog* entryDialog() const { return dialog_; }
  QTimer* agentStateTimer() { return &agentStateTimer_; }
  qm::console::CommandRunner* commandRunner() const { return runner_; }
  qm::console::TestMailSender* testMailSender() const { return mailSender_; }

  // How long the install button waits after starting the installer before it asks again.
  void setInstallWait(std::chrono::milliseconds wait) { installWait_ = wait; }

  // The value a grid cell stands for (line breaks as the file keeps them); empty past the rows.
  QString cellText(int row, int column) const;
  // The first selected row; one past the last row when none is selected.
  int selectedRow() const;

 public slots:
  void refreshEventGrid();
  void loadSettings();
  void saveSettings();
  void addEntry();
  void editEntry();
  void deleteEntry();
  void showAbout();
  void refreshAgentState();
  void installOrStartAgent();
  void onCommandsFinished(const QString& jobName, int resultCode);
  void sendTestMail();

 private slots:
  void onTestMailFinished(bool ok, const QString& boxText, const QString& error,
                          bool reachedServer);

 private:
  void buildEventsPage(QWidget* page);
  void buildSettingsPage(QWidget* page);
  void showEntryDialog();
  int agentState() const;
  void startInstaller();
  void startAgent();

  ConsoleParts parts_;
  std::chrono::milliseconds installWait_{5000};
  QTimer agentStateTimer_;

  QTabWidget* pages_;
  QTableWidget* grid_;
  QPushButton* add_;
  QPushButton* edit_;
  QPushButton* delete_;
  QLineEdit* smtpAddress_;
  QLineEdit* smtpUserId_;
  QLineEdit* fromEmail_;
  qm::console::BoundedSpinBox* smtpPort_;
  qm::console::BoundedSpinBox* checkInterval_;
  QPushButton* install_;
  QPushButton* testMail_;
  QPushButton* saveSettings_;
  QLabel* statusText_;
  EventEntryDialog* dialog_;
  qm::console::CommandRunner* runner_;
  qm::console::TestMailSender* mailSender_;
};

}  // namespace logwell
