#pragma once

#include <QMainWindow>
#include <QSpinBox>
#include <QTimer>
#include <chrono>
#include <memory>

#include "console/AgentController.h"
#include "console/BoundedSpinBox.h"
#include "console/CommandRunner.h"
#include "console/SettingsPage.h"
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
  QLineEdit* smtpAddressEdit() const { return settingsPage_->smtpAddressEdit(); }
  QLineEdit* smtpUserIdEdit() const { return settingsPage_->smtpUserIdEdit(); }
  QLineEdit* fromEmailEdit() const { return settingsPage_->fromEmailEdit(); }
  QSpinBox* smtpPortEdit() const { return settingsPage_->smtpPortEdit(); }
  qm::console::BoundedSpinBox* checkIntervalEdit() const {
    return settingsPage_->checkIntervalEdit();
  }
  QPushButton* installButton() const { return settingsPage_->installButton(); }
  QPushButton* testMailButton() const { return settingsPage_->testMailButton(); }
  QPushButton* saveSettingsButton() const { return settingsPage_->saveSettingsButton(); }
  QLabel* statusText() const { return statusText_; }
  ServiceEntryDialog* entryDialog() const { return dialog_; }
  QTimer* agentStateTimer() { return agent_->stateTimer(); }
  qm::console::CommandRunner* commandRunner() const { return agent_->commandRunner(); }
  qm::console::TestMailSender* testMailSender() const { return settingsPage_->testMailSender(); }

  // How long the install button waits after starting the installer before it asks again.
  void setInstallWait(std::chrono::milliseconds wait) { agent_->setInstallWait(wait); }

 public slots:
  void refreshServiceGrid();
  void loadSettings();
  void saveSettings();
  void addEntry();
  void editEntry();
  void deleteEntry();
  void showAbout();
  void refreshAgentState() { agent_->refreshState(); }
  void installOrStartAgent() { agent_->installOrStart(); }

 private:
  void buildServicesPage(QWidget* page);
  int selectedRow() const;
  QString cellText(int row, int column) const;

  ConsoleParts parts_;

  QTabWidget* pages_;
  QTableWidget* grid_;
  QPushButton* add_;
  QPushButton* edit_;
  QPushButton* delete_;
  qm::console::SettingsPage* settingsPage_;
  QLabel* statusText_;
  ServiceEntryDialog* dialog_;
  qm::console::AgentController* agent_;
};

}  // namespace statwell
