/*
 * Builds the window that both consoles share and handles what they have in common: a list grid
 * whose rows are tied to key fields, the settings page, an agent controller wired to the status
 * bar and install button, and following the settings file on disk. A reload rebuilds the grid,
 * then brings back the selection, current row and scroll position by row key. File changes are
 * found by comparing stat stamps on each watcher signal and each agent state tick. Settings writes
 * go through OffThreadWork while the pages are disabled. Window geometry and column widths are
 * kept in QSettings, per agent service name, and restored on the first grid rebuild.
 */
#include "console/ConsoleWindow.h"

#include <sys/stat.h>

#include <QCloseEvent>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "common/SmtpCredentials.h"
#include "console/AboutDialog.h"
#include "console/OffThreadWork.h"
#include "console/PageParts.h"

namespace qm::console {
namespace {

// The item data role on a row's column-0 cell that holds the row's key fields as a QStringList.
constexpr int kKeyRole = Qt::UserRole + 1;

}  // namespace

ConsoleWindow::ConsoleWindow(ConsoleWindowSetup setup, QWidget* parent)
    : QMainWindow(parent),
      showBox_(setup.showBox),
      viewName_(QString::fromStdString(setup.agentNames.service)),
      writes_(new OffThreadWork(this)) {
  setWindowTitle(setup.title);
  resize(600, 600);  // the first run's size; later runs open as the user left the window
  setMinimumSize(600, 320);

  auto* help = menuBar()->addMenu(QStringLiteral("&Help"));
  help->addAction(QStringLiteral("&About"), this, &ConsoleWindow::showAbout);

  pages_ = new QTabWidget(this);
  settingsPage_ = new SettingsPage(std::move(setup.settingsRules),
                                   std::move(setup.makeMailTransport), showBox_, this, pages_);
  setCentralWidget(pages_);

  statusText_ = new QLabel(this);
  statusBar()->addWidget(statusText_, 1);

  agent_ = new AgentController(std::move(setup.agentNames), setup.serviceControl,
                               std::move(setup.runCommand), showBox_, std::move(setup.agentFolder),
                               statusText_, settingsPage_->installButton(), this);
  // Before the install button does its work, the typed settings are written; if that write fails,
  // the install or start does not happen.
  agent_->setBeforeStart([this] { return writeTypedSettings(); });
}

void ConsoleWindow::addPages(const QString& listCaption, const QString& title, const QString& line,
                             std::span<const int> columnWidths, int current) {
  auto* page = new QWidget(pages_);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(headerBand(title, line, page));
  auto* buttons = new QHBoxLayout;
  add_ = new QPushButton(QStringLiteral("&Add"), page);
  edit_ = new QPushButton(QStringLiteral("&Edit"), page);
  delete_ = new QPushButton(QStringLiteral("&Delete"), page);
  buttons->addWidget(add_);
  buttons->addWidget(edit_);
  buttons->addWidget(delete_);
  buttons->addStretch();
  layout->addLayout(buttons);
  // The grid starts with one row; rebuildGrid also resets it to one row before fill() runs.
  grid_ = new QTableWidget(1, static_cast<int>(columnWidths.size()), page);
  grid_->setAccessibleName(listCaption);
  setUpGrid(grid_, columnWidths);
  // Kept so that fitHeaders can use the widths on the first rebuild, once the headers are known.
  columnWidths_.assign(columnWidths.begin(), columnWidths.end());
  layout->addWidget(grid_, 1);

  pages_->addTab(page, listCaption);
  connect(add_, &QPushButton::clicked, this, &ConsoleWindow::addEntry);
  connect(edit_, &QPushButton::clicked, this, &ConsoleWindow::editEntry);
  connect(delete_, &QPushButton::clicked, this, &ConsoleWindow::deleteEntry);
  connect(settingsPage_->saveSettingsButton(), &QPushButton::clicked, this,
          &ConsoleWindow::saveSettings);
  pages_->addTab(settingsPage_, QStringLiteral("Settings"));
  pages_->setCurrentIndex(current);
  // Computed after both pages exist, so the minimum size covers the texts on both of them.
  fitMinimumSize();
}

int ConsoleWindow::selectedRow() const {
  for (int row = 0; row < grid_->rowCount(); ++row)
    if (grid_->selectionModel()->isRowSelected(row, QModelIndex())) return row;
  return grid_->rowCount();
}

QStringList ConsoleWindow::rowKey(int row) const {
  const QTableWidgetItem* item = grid_->item(row, 0);
  // A row with no item in column 0 has an empty key, and the selection code skips such rows.
  return item ? item->data(kKeyRole).toStringList() : QStringList();
}

QList<QStringList> ConsoleWindow::selectedKeys() const {
  QList<QStringList> keys;
  // A row counts when any of its cells is selected, not only when the whole row is; rows without a
  // key are left out.
  for (int row = 0; row < grid_->rowCount(); ++row)
    if (grid_->selectionModel()->rowIntersectsSelection(row, QModelIndex()) &&
        !rowKey(row).isEmpty())
      keys << rowKey(row);
  return keys;
}

void ConsoleWindow::setRowKey(int row, const QStringList& key) {
  if (QTableWidgetItem* item = grid_->item(row, 0)) item->setData(kKeyRole, key);
}

QTableWidgetItem* ConsoleWindow::oneLineItem(const QString& text) {
  QString line = text;
  // CRLF becomes LF first, so each break counts once. For example, "a\r\nb\r\n" gives the cell "a
  // b" and the tooltip "a\nb\n".
  line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QString tip = line;
  while (line.endsWith(QLatin1Char('\n'))) line.chop(1);
  line.replace(QLatin1Char('\n'), QStringLiteral("  "));
  auto* item = new QTableWidgetItem(line);
  item->setToolTip(tip);
  return item;
}

void ConsoleWindow::rebuildGrid(std::span<const char* const> headers,
                                const std::function<void()>& fill) {
  // Selection, current row and scroll positions are taken by key before clear() throws them away.
  const QList<QStringList> selected = selectedKeys();
  const QStringList current = rowKey(grid_->currentRow());
  const int top = grid_->verticalScrollBar()->value();
  const int left = grid_->horizontalScrollBar()->value();

  // clear() removes the header labels too, which is why they are set again below.
  grid_->clear();
  grid_->clearSelection();
  grid_->setRowCount(1);
  QStringList labels;
  for (const char* h : headers) labels << QString::fromLatin1(h);
  grid_->setHorizontalHeaderLabels(labels);
  // Once the headers are known; later rebuilds keep the widths the user gave.
  if (!headersFitted_) {
    fitHeaders(grid_, columnWidths_);
    headersFitted_ = true;
    // Runs after the headers are set and fitted, so kept widths win over fitted ones, and the
    // column count check in restoreView sees the real count.
    restoreView();
  }
  fill();

  QItemSelection again;
  for (int row = 0; row < grid_->rowCount(); ++row) {
    const QStringList key = rowKey(row);
    if (key.isEmpty()) continue;
    // NoUpdate moves the current cell without changing the selection; the selection is set in one
    // step below.
    if (key == current)
      grid_->selectionModel()->setCurrentIndex(grid_->model()->index(row, 0),
                                               QItemSelectionModel::NoUpdate);
    if (selected.contains(key))
      again.select(grid_->model()->index(row, 0),
                   grid_->model()->index(row, grid_->columnCount() - 1));
  }
  // ClearAndSelect replaces whatever fill() left selected with the rows whose keys were selected
  // before.
  grid_->selectionModel()->select(again, QItemSelectionModel::ClearAndSelect);
  // Scroll positions are set last, once the rows exist again; QScrollBar keeps each value within
  // its new range.
  grid_->verticalScrollBar()->setValue(top);
  grid_->horizontalScrollBar()->setValue(left);
}

ConsoleWindow::FileStamp ConsoleWindow::stampOf(const std::filesystem::path& file) {
  struct stat info {};
  // A file that cannot be stat'ed gives the default stamp (exists false), so a file that
  // disappears differs from the last stamp.
  if (::stat(file.c_str(), &info) != 0) return {};
  // Device and inode change when a save replaces the file by rename; size and the nanosecond
  // change time catch writes in place.
  return {true, static_cast<std::uintmax_t>(info.st_dev), static_cast<std::uintmax_t>(info.st_ino),
          static_cast<std::uintmax_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

void ConsoleWindow::watchSettingsFile(const std::filesystem::path& file) {
  // With an empty path nothing is watched, and checkSettingsFile returns at once.
  if (file.empty()) return;
  watchedFile_ = file;
  lastStamp_ = stampOf(file);
  // The watcher and its three connections are made only once; later calls only add paths.
  if (!watcher_) {
    watcher_ = new QFileSystemWatcher(this);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this,
            &ConsoleWindow::checkSettingsFile);
    connect(watcher_, &QFileSystemWatcher::fileChanged, this, &ConsoleWindow::checkSettingsFile);
    // A look at each state tick too: a change that came while a watch was being replaced is
    // seen there at the latest.
    connect(agent_->stateTimer(), &QTimer::timeout, this, &ConsoleWindow::checkSettingsFile);
  }
  const QString folder = QString::fromStdString(file.parent_path().string());
  // The folder watch lasts through a replacement by rename, which drops any watch on the file
  // itself.
  if (!watcher_->directories().contains(folder)) watcher_->addPath(folder);
  keepWatchingFile(lastStamp_);
}

void ConsoleWindow::keepWatchingFile(const FileStamp& now) {
  // A missing file cannot be watched; the folder watch reports when it appears again.
  if (!now.exists) return;
  const QString path = QString::fromStdString(watchedFile_.string());
  const bool watched = watcher_->files().contains(path);
  // The file is already watched on this inode, so the watch is left as it is.
  if (watched && watchedInode_ == now.inode) return;
  if (watched) watcher_->removePath(path);
  // watchedInode_ changes only when addPath succeeds, so a failed attempt is tried again on the
  // next check.
  if (watcher_->addPath(path)) watchedInode_ = now.inode;
}

void ConsoleWindow::checkSettingsFile() {
  // A change seen while a reload shows a box is taken up when that reload is over.
  if (reloading_ || watchedFile_.empty() || !watcher_) return;
  reloading_ = true;
  // The file watch is renewed before the stamps are compared, even when nothing turns out to have
  // changed.
  keepWatchingFile(stampOf(watchedFile_));
  // Repeats until the stamp stays the same after a reload. Calls that arrive during reloadFromFile
  // return at once because of reloading_, so a change made meanwhile is taken up by the next pass.
  for (FileStamp now = stampOf(watchedFile_); !(now == lastStamp_); now = stampOf(watchedFile_)) {
    lastStamp_ = now;
    keepWatchingFile(now);
    reloadFromFile();
  }
  reloading_ = false;
}

bool ConsoleWindow::writeOffThread(std::function<void()> write) {
  // Disabled pages take no input while runCatching waits for the worker; they are enabled again on
  // every path.
  pages_->setEnabled(false);
  const auto error = writes_->runCatching(std::move(write));
  pages_->setEnabled(true);
  // An empty optional means false with no box. A set exception_ptr is rethrown inside runGuarded
  // so that it shows as a box. A null one means the write succeeded.
  if (!error) return false;
  if (*error) {
    runGuarded(showBox_, this, [&] { std::rethrow_exception(*error); });
    return false;
  }
  return true;
}

void ConsoleWindow::restoreView() {
  QSettings kept;
  // The group is kViewGroup plus the service name, for example "view/Statwell", so each console
  // keeps its own state.
  kept.beginGroup(QString::fromLatin1(kViewGroup) + QLatin1Char('/') + viewName_);
  if (kept.contains(QStringLiteral("geometry")))
    restoreGeometry(kept.value(QStringLiteral("geometry")).toByteArray());
  const QByteArray header = kept.value(QStringLiteral("columns")).toByteArray();
  // Kept widths only while the columns are the same ones.
  if (!header.isEmpty() &&
      kept.value(QStringLiteral("columnCount")).toInt() == grid_->columnCount())
    grid_->horizontalHeader()->restoreState(header);
}

void ConsoleWindow::fitMinimumSize() {
  // The given least size, or more where the pages' texts need it in this font.
  setMinimumSize(QSize(600, 320).expandedTo(QMainWindow::minimumSizeHint()));
}

void ConsoleWindow::showEvent(QShowEvent* event) {
  fitMinimumSize();
  QMainWindow::showEvent(event);
}

void ConsoleWindow::closeEvent(QCloseEvent* event) {
  QSettings kept;
  kept.beginGroup(QString::fromLatin1(kViewGroup) + QLatin1Char('/') + viewName_);
  kept.setValue(QStringLiteral("geometry"), saveGeometry());
  // Column state is saved only once a grid exists; columnCount lets restoreView ignore it when the
  // columns differ.
  if (grid_) {
    kept.setValue(QStringLiteral("columns"), grid_->horizontalHeader()->saveState());
    kept.setValue(QStringLiteral("columnCount"), grid_->columnCount());
  }
  QMainWindow::closeEvent(event);
}

void ConsoleWindow::saveTypedSettings(const std::function<QString(const Settings&)>& note) {
  const Settings typed = settingsPage_->typedSettings();
  QString extra;
  bool readable = false;
  // If note throws, runGuarded shows the error and readable stays false, so nothing is written.
  runGuarded(showBox_, this, [&] {
    extra = note ? note(typed) : QString();
    readable = true;
  });
  if (!readable) return;
  // The worker lambda holds copies of the settings, the password, the file path and the writer, so
  // it never reaches into the page.
  if (!writeOffThread([write = settingsWriter(), typed, password = settingsPage_->typedPassword(),
                       passwordFile = settingsPage_->passwordFile()] {
        // The password first: settings that name a login are useless without it.
        if (password) writeSmtpPassword(passwordFile, *password);
        write(typed);
      }))
    return;
  // The page is marked saved only after the write succeeded; a failed write leaves the change
  // pending.
  settingsPage_->markSaved();
  QString text = QStringLiteral("The service has been updatet with the new settings");
  if (!extra.isEmpty()) text += QStringLiteral("\r\n") + extra;
  showBox_(this, informationBox(text));
}

bool ConsoleWindow::writeTypedSettings() {
  const Settings typed = settingsPage_->typedSettings();
  const std::optional<std::string> password = settingsPage_->typedPassword();
  bool unchanged = false;
  try {
    // If the file matches the page, the settings write is skipped; a typed password is still
    // written.
    unchanged = fileSettings() == typed;
  } catch (const std::exception&) {
    // A file that cannot be read is written afresh.
  }
  // When the page matches the file and no password was typed, the result is true at once, with no
  // worker.
  const bool written = (unchanged && !password) ||
                       writeOffThread([write = settingsWriter(), typed, unchanged, password,
                                       passwordFile = settingsPage_->passwordFile()] {
                         if (password) writeSmtpPassword(passwordFile, *password);
                         if (!unchanged) write(typed);
                       });
  if (written) settingsPage_->markSaved();
  return written;
}

void ConsoleWindow::showAbout() {
  AboutDialog about(showBox_, this);
  // exec() blocks, with its own event loop, until the about dialog is closed.
  about.exec();
}

}  // namespace qm::console
