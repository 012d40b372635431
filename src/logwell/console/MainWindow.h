#pragma once

#include <QMainWindow>
#include <QSpinBox>
#include <QTimer>
#include <array>
#include <chrono>

#include "console/AgentController.h"
#include "console/BoundedSpinBox.h"
#include "console/CommandRunner.h"
#include "console/SettingsPage.h"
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
  EventEntryDialog* entryDialog() const { return dialog_; }
  QTimer* agentStateTimer() { return agent_->stateTimer(); }
  qm::console::CommandRunner* commandRunner() const { return agent_->commandRunner(); }
  qm::console::TestMailSender* testMailSender() const { return settingsPage_->testMailSender(); }

  // How long the install button waits after starting the installer before it asks again.
  void setInstallWait(std::chrono::milliseconds wait) { agent_->setInstallWait(wait); }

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
  void refreshAgentState() { agent_->refreshState(); }
  void installOrStartAgent() { agent_->installOrStart(); }

 private:
  void buildEventsPage(QWidget* page);
  void showEntryDialog();

  ConsoleParts parts_;

  QTabWidget* pages_;
  QTableWidget* grid_;
  QPushButton* add_;
  QPushButton* edit_;
  QPushButton* delete_;
  qm::console::SettingsPage* settingsPage_;
  QLabel* statusText_;
  EventEntryDialog* dialog_;
  qm::console::AgentController* agent_;
};

}  // namespace logwell
