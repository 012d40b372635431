#pragma once

#include <array>
#include <map>

#include "console/ConsoleWindow.h"
#include "logwell/console/ConsoleParts.h"

class QPushButton;
class QTableWidget;

namespace qm::console {
class BackgroundCalls;
}

namespace logwell {

class EventEntryDialog;

// The event watch's console: the watched events in a grid with Add, Edit and Delete, the mail
// settings and check interval, the test mail, and the agent's installation and state. It keeps no
// list of its own: everything comes from the settings file, and every change goes to it at once.
class MainWindow : public qm::console::ConsoleWindow {
  Q_OBJECT
 public:
  static constexpr const char* kAgentService = "Logwell";
  static constexpr int kColumns = 6;  // those the file holds; the last alert comes after them
  static constexpr int kLastAlertColumn = 6;
  static constexpr int kAllColumns = 7;
  // Added to the confirmation of "Save settings" when the check interval changed: the agent
  // reads it only when it starts.
  static constexpr const char* kIntervalAtRestart =
      "The new check interval takes effect when the service is restarted.";
  static constexpr std::array<const char*, kAllColumns> kHeaders = {
      "Computeraddress", "Eventlog", "Event", "Send mail to", "Subject", "Message", "Last alert"};

  explicit MainWindow(ConsoleParts parts, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The start-up steps: the grid, the settings page, the agent's installation when it is not
  // installed, and the agent-state timer. From then on a change of the settings file on disk shows
  // in the grid and the settings page. Errors are shown; the window opens all the same.
  void start();

  EventEntryDialog* entryDialog() const { return dialog_; }

  // The value a grid cell stands for (line breaks as the file keeps them); empty past the rows.
  QString cellText(int row, int column) const;

 public slots:
  void refreshEventGrid();
  void loadSettings();
  void saveSettings() override;
  void addEntry() override;
  void editEntry() override;
  void deleteEntry() override;
  // Reads the last alert of each entry off the window's thread; the grid shows them then.
  void refreshLastAlerts();

 protected:
  qm::Settings fileSettings() const override;
  std::function<void(const qm::Settings&)> settingsWriter() const override;
  void reloadFromFile() override;

 private:
  void showEntryDialog();
  void showLastAlerts();

  ConsoleParts parts_;
  struct Shown {
    QString text, tip;
  };
  std::map<QStringList, Shown> lastAlerts_;  // by computer, log and event
  qm::console::BackgroundCalls* alertQueries_;
  bool readingAlerts_ = false;

  EventEntryDialog* dialog_;
};

}  // namespace logwell
