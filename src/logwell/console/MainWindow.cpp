/*
 * The Logwell console window: it fills the event grid from the settings file, reads each entry's
 * last alert off the window's thread, and drives the shared entry dialog for Add and Edit. Each
 * grid row carries a key of computer, log and event. That key ties a row to lastAlerts_, and the
 * delete and edit paths find the file's entry by the same three values. start() must run once
 * after construction. After that, the dialog's finished signal and the agent-state timer start the
 * refreshes.
 */
#include "logwell/console/MainWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "common/AlertHistory.h"
#include "common/ServiceStatus.h"
#include "common/SmtpCredentials.h"
#include "console/BoundedSpinBox.h"
#include "console/OffThreadWork.h"
#include "logwell/console/EventEntryDialog.h"

namespace logwell {
namespace {

using qm::console::runGuarded;

// One width per column, the last alert column included. The array's size kAllColumns ties it to
// the seven headers.
constexpr std::array<int, MainWindow::kAllColumns> kColumnWidths = {84, 86, 64, 113, 71, 91, 150};
// The role that keeps a cell's whole value, which the shown text may cut to one line.
constexpr int kValueRole = Qt::UserRole;

QString q(const std::string& s) { return QString::fromStdString(s); }

// One grid cell: one line of the value, and the value as the file has it, since Edit and Delete
// take their keys from the cells.
QTableWidgetItem* cellItem(const std::string& value) {
  auto* item = qm::console::ConsoleWindow::oneLineItem(q(value));
  item->setData(kValueRole, q(value));
  return item;
}

qm::console::ConsoleWindowSetup windowSetup(const ConsoleParts& parts) {
  qm::console::ConsoleWindowSetup setup;
  setup.title = QStringLiteral("Quorvex® Monitor - Logwell");
  setup.settingsRules.portCaption = QStringLiteral("SMTP Server port");
  setup.settingsRules.portBounded = true;
  setup.settingsRules.savesTypedText = true;
  setup.settingsRules.intervalTakesLoneMinus = false;
  // No sender name; the user ID is only written into the text.
  setup.settingsRules.testMail = {"Logwell", "", false};
  setup.settingsRules.unreachedServerIsError = true;
  setup.agentNames = {
      MainWindow::kAgentService, "LogwellAgent",
      QStringLiteral("Information is incorrect or missing, check your information!"), true};
  setup.takeParts(parts);
  return setup;
}

}  // namespace

// Bases are built before members, so windowSetup still sees parts whole before it is moved into
// parts_. alertQueries_ is a child of this window.
MainWindow::MainWindow(ConsoleParts parts, QWidget* parent)
    : ConsoleWindow(windowSetup(parts), parent),
      parts_(std::move(parts)),
      alertQueries_(new qm::console::BackgroundCalls(this)) {
  addPages(QStringLiteral("Events"), QStringLiteral("Monitoring events"),
           QStringLiteral("Add, edit or delete the events you want to monitor"), kColumnWidths, 1);
  grid()->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  grid()->setSelectionMode(QAbstractItemView::ContiguousSelection);
  grid()->setStyleSheet(QStringLiteral("QTableView { gridline-color: silver; }"));

  dialog_ = new EventEntryDialog(parts_, this);
  // However the dialog closes, the grid is rebuilt from the file.
  connect(dialog_, &QDialog::finished, this, &MainWindow::refreshEventGrid);
  connect(agentStateTimer(), &QTimer::timeout, this, &MainWindow::refreshLastAlerts);
}

MainWindow::~MainWindow() {
  // Children's signals must not reach this half-destroyed window.
  disconnect(dialog_, nullptr, this, nullptr);
  // Nor the answers of readings still under way.
  delete alertQueries_;
}

// The grid comes first, so a settings file that cannot be read is reported before the settings
// page is filled. The password file is set only when the settings file has a path, and it lives in
// that file's folder. The alerts are read once here instead of waiting for the first timer tick.
void MainWindow::start() {
  refreshEventGrid();
  loadSettings();
  if (!parts_.settingsFile->path().empty())
    settingsPage()->setPasswordFile(
        qm::smtpPasswordPath(parts_.settingsFile->path().parent_path(), kAgentService));
  watchSettingsFile(parts_.settingsFile->path());
  agent()->start();
  refreshLastAlerts();
}

void MainWindow::reloadFromFile() {
  refreshEventGrid();
  // A file that cannot be read has just been reported by the grid; the page keeps its fields.
  try {
    settingsPage()->reloadSettings(parts_.settingsFile->settings());
  } catch (const std::exception&) {
  }
}

void MainWindow::refreshEventGrid() {
  rebuildGrid(kHeaders, [this] {
    runGuarded(parts_.showBox, this, [this] {
      const std::vector<WatchedEvent> events = parts_.settingsFile->watchedEvents();
      // At least one row, even with no events: with 0 events the grid shows 1 blank row that gets
      // no key, so showLastAlerts and editEntry pass it by.
      grid()->setRowCount(std::max<int>(1, static_cast<int>(events.size())));
      for (int row = 0; row < static_cast<int>(events.size()); ++row) {
        const WatchedEvent& e = events[static_cast<std::size_t>(row)];
        // This fixes the column order to the file's fields. deleteEntry reads columns 0, 1 and 2
        // as computer, log and event, so both must agree.
        const std::string* cells[kColumns] = {&e.computerAddress, &e.logName, &e.eventName,
                                              &e.mailAddress,     &e.subject, &e.body};
        for (int c = 0; c < kColumns; ++c) grid()->setItem(row, c, cellItem(*cells[c]));
        // lastAlerts_ uses the same three values in the same order, so a row finds its alert by an
        // equal list.
        setRowKey(row, {q(e.computerAddress), q(e.logName), q(e.eventName)});
      }
    });
  });
  // The rebuilt grid gets its last alert column from the values already read, without a new
  // reading.
  showLastAlerts();
}

void MainWindow::showLastAlerts() {
  for (int row = 0; row < grid()->rowCount(); ++row) {
    const QStringList key = rowKey(row);
    if (key.isEmpty()) continue;
    const auto found = lastAlerts_.find(key);
    // A row with no alert gets an empty item, which clears text left in that cell by a row that
    // was there before.
    auto* item = new QTableWidgetItem(found == lastAlerts_.end() ? QString() : found->second.text);
    if (found != lastAlerts_.end()) item->setToolTip(found->second.tip);
    grid()->setItem(row, kLastAlertColumn, item);
  }
}

void MainWindow::refreshLastAlerts() {
  // Only one reading runs at a time: a timer tick that comes during a reading is dropped. Without
  // a history reader, nothing is read.
  if (readingAlerts_ || !parts_.makeHistoryReader) return;
  readingAlerts_ = true;
  // The outer function runs off the window's thread and only calls the copied makeReader. The
  // function it returns uses the window's members and is run back on the window's thread.
  alertQueries_->start([this, makeReader = parts_.makeHistoryReader]() -> std::function<void()> {
    std::map<QStringList, Shown> alerts;
    bool read = false;
    try {
      const auto reader = makeReader();
      // The key fields are given in the same order as setRowKey uses, so the keys built below
      // match the grid's.
      for (const auto& [key, alert] : qm::console::readLastAlerts(
               *reader, kAgentService,
               {std::string(qm::history::kComputer), std::string(qm::history::kLog),
                std::string(qm::history::kEvent)},
               std::string(qm::history::kRecordTime))) {
        QStringList k;
        for (const std::string& part : key) k << q(part);
        alerts[k] = {qm::console::lastAlertText(alert), qm::console::lastAlertTip(alert)};
      }
      read = true;
    } catch (const std::exception&) {
      // No journal to read: the column stays as it was.
    }
    // The flag is cleared whether or not the read worked, so the next tick can try again. After a
    // failure, the old alerts are drawn again.
    return [this, alerts = std::move(alerts), read] {
      readingAlerts_ = false;
      if (read) lastAlerts_ = alerts;
      showLastAlerts();
    };
  });
}

void MainWindow::loadSettings() {
  runGuarded(parts_.showBox, this,
             [this] { settingsPage()->showSettings(parts_.settingsFile->settings()); });
}

void MainWindow::saveSettings() {
  // The note depends on whether the file's interval differs from the typed one: with 5 in the file
  // and 10 typed, the note is added; with equal values, it is an empty string.
  saveTypedSettings([this](const qm::Settings& typed) {
    return parts_.settingsFile->settings().checkInterval != typed.checkInterval
               ? QString::fromLatin1(kIntervalAtRestart)
               : QString();
  });
}

qm::Settings MainWindow::fileSettings() const { return parts_.settingsFile->settings(); }

std::function<void(const qm::Settings&)> MainWindow::settingsWriter() const {
  // The writer captures the settings file's pointer, not the window.
  return [file = parts_.settingsFile](const qm::Settings& s) { file->setSettings(s); };
}

QString MainWindow::cellText(int row, int column) const {
  const QTableWidgetItem* item = grid()->item(row, column);
  // A missing item, such as for row -1 or a row past the end, gives an empty string. deleteEntry
  // then asks nothing.
  return item ? item->data(kValueRole).toString() : QString();
}

void MainWindow::showEntryDialog() {
  dialog_->setWindowModality(Qt::ApplicationModal);
  dialog_->show();
  dialog_->raise();
  dialog_->activateWindow();
}

void MainWindow::addEntry() {
  dialog_->setMode(EventEntryDialog::Mode::Add);
  // The same dialog object serves every Add and Edit, so each field is reset here. The subject and
  // message go back to their defaults.
  dialog_->computerAddressEdit()->clear();
  dialog_->logCombo()->clear();
  dialog_->eventCombo()->clear();
  dialog_->mailAddressEdit()->clear();
  dialog_->subjectEdit()->setText(EventEntryDialog::defaultSubject());
  dialog_->setMessage(EventEntryDialog::defaultMessage());
  showEntryDialog();
}

void MainWindow::editEntry() {
  // Only a selected row of an existing entry can be edited.
  const QStringList key = rowKey(selectedRow());
  // The blank row of an empty grid, or no selection, has no three-part key.
  if (key.size() != 3) return;
  WatchedEvent identity;
  identity.computerAddress = key[0].toStdString();
  identity.logName = key[1].toStdString();
  identity.eventName = key[2].toStdString();
  if (identity.computerAddress.empty() || identity.logName.empty() || identity.eventName.empty())
    return;
  // The entry as the file has it now, found by its own identity; the grid may be older.
  std::optional<WatchedEvent> entry;
  // If reading the file fails, runGuarded reports it and entry stays empty. If the entry is no
  // longer there, the user is told it was deleted meanwhile.
  runGuarded(parts_.showBox, this, [&] {
    for (WatchedEvent& e : parts_.settingsFile->watchedEvents())
      if (e.computerAddress == identity.computerAddress && e.logName == identity.logName &&
          e.eventName == identity.eventName) {
        entry = std::move(e);
        return;
      }
    parts_.showBox(this, qm::console::informationBox(
                             QString::fromLatin1(EventEntryDialog::kDeletedMeanwhile)));
  });
  if (!entry) {
    // The grid is rebuilt so that the row of the vanished entry goes away.
    refreshEventGrid();
    return;
  }
  dialog_->editEntry(*entry);
  showEntryDialog();
}

void MainWindow::deleteEntry() {
  const int row = selectedRow();
  WatchedEvent event;
  event.computerAddress = cellText(row, 0).toStdString();
  event.logName = cellText(row, 1).toStdString();
  event.eventName = cellText(row, 2).toStdString();
  // The identity comes from the cells' whole values. An empty or blank row asks nothing, but the
  // grid is still rebuilt below.
  if (!event.computerAddress.empty() && !event.logName.empty() && !event.eventName.empty()) {
    const QString question =
        QStringLiteral(
            "Are you sure that you want to delete\r\nthe monitoring of the following event "
            "?\r\nComputer: ") +
        cellText(row, 0) + QStringLiteral("\r\nEventlog: ") + cellText(row, 1) +
        QStringLiteral("\r\nEvent: ") + cellText(row, 2);
    // Only a Yes answer deletes. The write gets the file pointer and a copy of the event, not the
    // window.
    if (parts_.showBox(this, qm::console::questionBox(question)) == QMessageBox::Yes)
      writeOffThread([file = parts_.settingsFile, event] { file->deleteEvent(event); });
  }
  refreshEventGrid();
}

}  // namespace logwell
