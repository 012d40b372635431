#pragma once

#include <array>

#include "console/ConsoleWindow.h"
#include "statwell/console/ConsoleParts.h"

class QPushButton;
class QTableWidget;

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

  explicit MainWindow(ConsoleParts parts, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The start-up steps: the grid, the settings page, and the agent's installation when it is not
  // installed. From then on a change of the settings file on disk shows in both. Errors are
  // shown; the window opens all the same.
  void start();

  ServiceEntryDialog* entryDialog() const { return dialog_; }

 public slots:
  void refreshServiceGrid();
  void loadSettings();
  void saveSettings() override;
  void addEntry() override;
  void editEntry() override;
  void deleteEntry() override;

 protected:
  bool writeTypedSettings() override;
  void reloadFromFile() override;

 private:
  QString cellText(int row, int column) const;

  ConsoleParts parts_;

  ServiceEntryDialog* dialog_;
};

}  // namespace statwell
