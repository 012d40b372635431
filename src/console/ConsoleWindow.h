#pragma once

#include <QList>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "console/AgentController.h"
#include "console/BoundedSpinBox.h"
#include "console/CommandRunner.h"
#include "console/MessageBoxes.h"
#include "console/SettingsPage.h"
#include "console/TestMail.h"
#include "platform/ServiceControl.h"

class QCloseEvent;
class QShowEvent;
class QFileSystemWatcher;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;
class QTableWidgetItem;
class QTimer;

namespace qm::console {

class OffThreadWork;

// What a console's window is made of besides its list page.
struct ConsoleWindowSetup {
  QString title;
  SettingsPageRules settingsRules;
  AgentNames agentNames;
  platform::ServiceControl* serviceControl;  // the agent's state on this machine
  CommandRunner::Run runCommand;
  TestMailSender::MakeTransport makeMailTransport;
  ShowBox showBox;
  std::string agentFolder;  // where the agent's program lies

  // Takes the members of the same names from a console's parts.
  template <class Parts>
  void takeParts(const Parts& parts) {
    serviceControl = parts.serviceControl;
    runCommand = parts.runCommand;
    makeMailTransport = parts.makeMailTransport;
    showBox = parts.showBox;
    agentFolder = parts.agentFolder;
  }
};

// The frame both consoles share: the title and size, the Help menu with the about box, the pages
// with the settings page after the console's own list page, and the agent's state in the status
// bar with the install button behind it.
class ConsoleWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit ConsoleWindow(ConsoleWindowSetup setup, QWidget* parent = nullptr);

  QTabWidget* pages() const { return pages_; }
  QTableWidget* grid() const { return grid_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* editButton() const { return edit_; }
  QPushButton* deleteButton() const { return delete_; }
  QLineEdit* smtpAddressEdit() const { return settingsPage_->smtpAddressEdit(); }
  QLineEdit* smtpUserIdEdit() const { return settingsPage_->smtpUserIdEdit(); }
  QLineEdit* fromEmailEdit() const { return settingsPage_->fromEmailEdit(); }
  QSpinBox* smtpPortEdit() const { return settingsPage_->smtpPortEdit(); }
  BoundedSpinBox* checkIntervalEdit() const { return settingsPage_->checkIntervalEdit(); }
  QPushButton* installButton() const { return settingsPage_->installButton(); }
  QPushButton* testMailButton() const { return settingsPage_->testMailButton(); }
  QPushButton* saveSettingsButton() const { return settingsPage_->saveSettingsButton(); }
  QLabel* statusText() const { return statusText_; }
  QTimer* agentStateTimer() { return agent_->stateTimer(); }
  QLineEdit* smtpLoginEdit() const { return settingsPage_->smtpLoginEdit(); }
  QLineEdit* smtpPasswordEdit() const { return settingsPage_->smtpPasswordEdit(); }
  CommandRunner* commandRunner() const { return agent_->commandRunner(); }
  TestMailSender* testMailSender() const { return settingsPage_->testMailSender(); }
  AgentController* agent() const { return agent_; }

  // The grid cell of an entry: one line (line breaks shown as "  "), the whole text as tooltip.
  static QTableWidgetItem* oneLineItem(const QString& text);
  // The first selected row of the grid; one past the last row when none is selected.
  int selectedRow() const;
  // The key of an entry's row (all of its key fields), as the console gave it; empty for none.
  QStringList rowKey(int row) const;
  // The keys of the selected rows, top to bottom.
  QList<QStringList> selectedKeys() const;

  // Where the window keeps its size and column widths between runs.
  static constexpr const char* kViewGroup = "view";

  // The settings file as the window last read it: its identity, size and time of change.
  struct FileStamp {
    bool exists = false;
    std::uintmax_t device = 0, inode = 0, size = 0;
    std::int64_t changedNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp stampOf(const std::filesystem::path& file);

 public slots:
  // The Add, Edit, Delete and save buttons' work, which each console does its own way.
  virtual void addEntry() = 0;
  virtual void editEntry() = 0;
  virtual void deleteEntry() = 0;
  virtual void saveSettings() = 0;
  void showAbout();
  void refreshAgentState() { agent_->refreshState(); }
  void installOrStartAgent() { agent_->installOrStart(); }
  // Reloads the grid and the settings page when the settings file is no longer the one read last.
  void checkSettingsFile();

 protected:
  // The console's list page (header band, Add, Edit and Delete, and the grid with one empty row)
  // under `listCaption`, then the settings page; page `current` is shown.
  void addPages(const QString& listCaption, const QString& title, const QString& line,
                std::span<const int> columnWidths, int current);

  // Empties the grid down to one blank row under the given column headers, lets `fill` fill it,
  // and then selects again the rows whose keys were selected and scrolls back to where the grid
  // stood: a reload never moves the user's place.
  void rebuildGrid(std::span<const char* const> headers, const std::function<void()>& fill);
  // Marks `row` as the entry with these key fields.
  void setRowKey(int row, const QStringList& key);

  // Runs `write` (a change of the settings file, which may wait for the file's lock) on a worker;
  // the window keeps painting and answering meanwhile, with a busy cursor, while its pages take
  // no input. Its error is shown; false then.
  bool writeOffThread(std::function<void()> write);
  // Writes the settings as typed (and a typed password) off the window's thread and confirms,
  // with `note(typed)` as a further line when it gives one; an error is shown instead.
  void saveTypedSettings(const std::function<QString(const Settings&)>& note = {});
  // Writes the settings page as "Save settings" does, without the confirmation, and only when
  // it differs from the file; false, with the error shown, when that fails. The install button
  // does this first, so that the agent starts with the settings the user sees.
  bool writeTypedSettings();
  // The settings as the file holds them now. Throws the file's error.
  virtual Settings fileSettings() const = 0;
  // What writes the settings to the file, on a worker: it must not touch the window.
  virtual std::function<void(const Settings&)> settingsWriter() const = 0;

  // Follows the settings file: whoever changes it (the agent, another console, an editor), the
  // grid and the settings page show it as it is then. Saves replace the file by rename, so its
  // folder is watched and the file's stamp tells a real change from others in the folder.
  void watchSettingsFile(const std::filesystem::path& file);
  // The grid afresh from the file, and the settings page's fields that the user has not changed.
  virtual void reloadFromFile() = 0;

  SettingsPage* settingsPage() const { return settingsPage_; }

  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  ShowBox showBox_;
  QTabWidget* pages_;
  QTableWidget* grid_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* edit_ = nullptr;
  QPushButton* delete_ = nullptr;
  std::vector<int> columnWidths_;
  bool headersFitted_ = false;
  SettingsPage* settingsPage_;
  // Watches the file itself (for an editor that writes in place) whenever it exists and is not
  // watched yet on its present inode: a replacement by rename drops that watch.
  void keepWatchingFile(const FileStamp& now);
  void restoreView();
  void fitMinimumSize();
  QFileSystemWatcher* watcher_ = nullptr;
  std::filesystem::path watchedFile_;
  FileStamp lastStamp_;
  std::uintmax_t watchedInode_ = 0;  // the file whose in-place writes the watcher reports
  QString viewName_;                 // the window's name among the kept view states
  OffThreadWork* writes_;
  bool reloading_ = false;
  QLabel* statusText_;
  AgentController* agent_;
};

}  // namespace qm::console
