#pragma once

#include <QMainWindow>
#include <QSpinBox>
#include <QTimer>
#include <chrono>
#include <memory>

#include "console/BoundedSpinBox.h"
#include "console/CommandRunner.h"
#include "console/TestMail.h"
#include "statwell/console/ConsoleParts.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace statwell {

class ServiceEntryDialog;

// The service watch's console: the watched services in a grid with Add, Edit and Delete, the mail
// settings and check interval, the test mail, and the agent's installation and state. It keeps no
// list of its own: everything comes from the settings file, and every change goes to it at once.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int kAgentStateInterval = 5000;  // milliseconds
  static constexpr const char* kAgentService = "Statwell";

  // The texts of the "Send on status" cell for the seven flags, in flag order.
  static constexpr std::array<const char*, 7> kGridStateNames = {
      "STOPPED",      "RUNNING",          "PAUSED",       "START PENDING",
      "STOP PENDING", "CONTINUE PENDING", "PAUSE PENDING"};

  explicit MainWindow(ConsoleParts parts, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The start-up steps: the grid, the settings page, and the agent's installation when it is not
  // installed. Errors are shown; the window opens all the same.
  void start();

  QTabWidget* pages() const { return pages_; }
  QTableWidget* grid() const { return grid_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* editButton() const { return edit_; }
  QPushButton* deleteButton() const { return delete_; }
  QLineEdit* smtpAddressEdit() const { return smtpAddress_; }
  QLineEdit* smtpUserIdEdit() const { return smtpUserId_; }
  QLineEdit* fromEmailEdit() const { return fromEmail_; }
  QSpinBox* smtpPortEdit() const { return smtpPort_; }
  QSpinBox* checkIntervalEdit() const { return checkInterval_; }
  QPushButton* installButton() const { return install_; }
  QPushButton* testMailButton() const { return testMail_; }
  QPushButton* saveSettingsButton() const { return saveSettings_; }
  QLabel* statusText() const { return statusText_; }
  ServiceEntryDialog* entryDialog() const { return dialog_; }
  QTimer* agentStateTimer() { return &agentStateTimer_; }
  qm::console::CommandRunner* commandRunner() const { return runner_; }
  qm::console::TestMailSender* testMailSender() const { return mailSender_; }

  // How long the install button waits after starting the installer before it asks again.
  void setInstallWait(std::chrono::milliseconds wait) { installWait_ = wait; }

 public slots:
  void refreshServiceGrid();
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
  void onTestMailFinished(bool ok, const QString& boxText, const QString& error);

 private:
  void buildServicesPage(QWidget* page);
  void buildSettingsPage(QWidget* page);
  int selectedRow() const;
  QString cellText(int row, int column) const;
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
  QSpinBox* smtpPort_;
  qm::console::BoundedSpinBox* checkInterval_;
  QPushButton* install_;
  QPushButton* testMail_;
  QPushButton* saveSettings_;
  QLabel* statusText_;
  ServiceEntryDialog* dialog_;
  qm::console::CommandRunner* runner_;
  qm::console::TestMailSender* mailSender_;
};

}  // namespace statwell
