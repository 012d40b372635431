#pragma once

#include <array>
#include <map>
#include <utility>

#include "console/ConsoleWindow.h"
#include "statwell/console/ConsoleParts.h"

class QPushButton;
class QTableWidget;

namespace qm::console {
class BackgroundCalls;
}

namespace statwell {

class ServiceEntryDialog;

// The service watch's console: the watched services in a grid with Add, Edit and Delete, the mail
// settings and check interval, the test mail, and the agent's installation and state. It keeps no
// list of its own: everything comes from the settings file, and every change goes to it at once.
class MainWindow : public qm::console::ConsoleWindow {
  Q_OBJECT
 public:
  static constexpr const char* kAgentService = "Statwell";

  // The texts of the "Send on status" cell for the seven flags, in flag order.
  static constexpr std::array<const char*, 7> kGridStateNames = {
      "STOPPED",      "RUNNING",          "PAUSED",       "START PENDING",
      "STOP PENDING", "CONTINUE PENDING", "PAUSE PENDING"};

  // The grid's columns: those the file holds, then the watched service's current state and the
  // last alert sent for it.
  static constexpr int kFileColumns = 7;
  static constexpr int kStateColumn = 7;
  static constexpr int kLastAlertColumn = 8;
  static constexpr int kColumns = 9;

  explicit MainWindow(ConsoleParts parts, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The start-up steps: the grid, the settings page, and the agent's installation when it is not
  // installed. From then on a change of the settings file on disk shows in both. Errors are
  // shown; the window opens all the same.
  void start();

  ServiceEntryDialog* entryDialog() const { return dialog_; }

  QString cellText(int row, int column) const;

 public slots:
  void refreshServiceGrid();
  void loadSettings();
  void saveSettings() override;
  void addEntry() override;
  void editEntry() override;
  void deleteEntry() override;
  // Asks, off the window's thread, for the current state of each watched service and for the
  // last alert of each entry; the grid shows the answers when they come.
  void refreshGridStates();

 protected:
  qm::Settings fileSettings() const override;
  std::function<void(const qm::Settings&)> settingsWriter() const override;
  void reloadFromFile() override;

 private:
  using Key = std::pair<std::string, std::string>;  // computer address, service name
  struct Shown {
    QString text, tip;
  };
  void showGridStates();

  ConsoleParts parts_;
  std::map<Key, Shown> states_;
  std::map<Key, Shown> lastAlerts_;
  qm::console::BackgroundCalls* gridQueries_;
  bool askingGrid_ = false;

  ServiceEntryDialog* dialog_;
};

}  // namespace statwell
