#include "console/ConsoleWindow.h"

#include <sys/stat.h>

#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "console/AboutDialog.h"
#include "console/PageParts.h"

namespace qm::console {

ConsoleWindow::ConsoleWindow(ConsoleWindowSetup setup, QWidget* parent)
    : QMainWindow(parent), showBox_(setup.showBox) {
  setWindowTitle(setup.title);
  resize(600, 600);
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
  agent_->setBeforeStart([this] { return writeTypedSettings(); });
}

void ConsoleWindow::addPages(const QString& listCaption, const QString& title, const QString& line,
                             std::span<const int> columnWidths, int current) {
  auto* page = new QWidget(pages_);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(headerBand(title, line, page));
  auto* buttons = new QHBoxLayout;
  add_ = new QPushButton(QStringLiteral("Add"), page);
  edit_ = new QPushButton(QStringLiteral("Edit"), page);
  delete_ = new QPushButton(QStringLiteral("Delete"), page);
  buttons->addWidget(add_);
  buttons->addWidget(edit_);
  buttons->addWidget(delete_);
  buttons->addStretch();
  layout->addLayout(buttons);
  grid_ = new QTableWidget(1, static_cast<int>(columnWidths.size()), page);
  setUpGrid(grid_, columnWidths);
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
}

int ConsoleWindow::selectedRow() const {
  for (int row = 0; row < grid_->rowCount(); ++row)
    if (grid_->selectionModel()->isRowSelected(row, QModelIndex())) return row;
  return grid_->rowCount();
}

void ConsoleWindow::resetGrid(std::span<const char* const> headers) {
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
  }
}

ConsoleWindow::FileStamp ConsoleWindow::stampOf(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  return {true, static_cast<std::uintmax_t>(info.st_dev), static_cast<std::uintmax_t>(info.st_ino),
          static_cast<std::uintmax_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

void ConsoleWindow::watchSettingsFile(const std::filesystem::path& file) {
  if (file.empty()) return;
  watchedFile_ = file;
  lastStamp_ = stampOf(file);
  if (!watcher_) {
    watcher_ = new QFileSystemWatcher(this);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this,
            &ConsoleWindow::checkSettingsFile);
    connect(watcher_, &QFileSystemWatcher::fileChanged, this, &ConsoleWindow::checkSettingsFile);
  }
  const QString folder = QString::fromStdString(file.parent_path().string());
  if (!watcher_->directories().contains(folder)) watcher_->addPath(folder);
  // The file itself too, for an editor that writes it in place; a rename drops that watch.
  const QString path = QString::fromStdString(file.string());
  if (lastStamp_.exists && !watcher_->files().contains(path)) watcher_->addPath(path);
}

void ConsoleWindow::checkSettingsFile() {
  // A change seen while a reload shows a box is taken up when that reload is over.
  if (reloading_ || watchedFile_.empty()) return;
  reloading_ = true;
  for (FileStamp now = stampOf(watchedFile_); !(now == lastStamp_); now = stampOf(watchedFile_)) {
    lastStamp_ = now;
    const QString path = QString::fromStdString(watchedFile_.string());
    if (now.exists && !watcher_->files().contains(path)) watcher_->addPath(path);
    // The row the user had selected stays selected when it is still there.
    const int row = selectedRow();
    QStringList selected;
    for (int c = 0; row < grid_->rowCount() && c < std::min(2, grid_->columnCount()); ++c)
      selected << (grid_->item(row, c) ? grid_->item(row, c)->text() : QString());
    reloadFromFile();
    if (selected.isEmpty()) continue;
    for (int r = 0; r < grid_->rowCount(); ++r) {
      QStringList cells;
      for (int c = 0; c < selected.size(); ++c)
        cells << (grid_->item(r, c) ? grid_->item(r, c)->text() : QString());
      if (cells == selected) {
        grid_->selectRow(r);
        break;
      }
    }
  }
  reloading_ = false;
}

void ConsoleWindow::saveTypedSettings(const std::function<void(const Settings&)>& write,
                                      const std::function<QString(const Settings&)>& note) {
  runGuarded(showBox_, this, [&] {
    const Settings typed = settingsPage_->typedSettings();
    const QString extra = note ? note(typed) : QString();
    write(typed);
    settingsPage_->markSaved();
    QString text = QStringLiteral("The service has been updatet with the new settings");
    if (!extra.isEmpty()) text += QStringLiteral("\r\n") + extra;
    showBox_(this, informationBox(text));
  });
}

void ConsoleWindow::showAbout() {
  AboutDialog about(showBox_, this);
  about.exec();
}

}  // namespace qm::console
