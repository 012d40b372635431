#include "statwell/console/MainWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "common/ServiceStatus.h"
#include "console/BoundedSpinBox.h"
#include "statwell/console/ServiceEntryDialog.h"

namespace statwell {
namespace {

using qm::console::runGuarded;

constexpr int kColumns = 7;
constexpr std::array<const char*, kColumns> kHeaders = {
    "Computeraddress", "Servicename", "Displayname", "Send on status",
    "Send message to", "Subject",     "Message"};
constexpr std::array<int, kColumns> kColumnWidths = {125, 67, 77, 84, 49, 67, 101};

QString q(const std::string& s) { return QString::fromStdString(s); }

// The "Send on status" cell: the grid name of each set flag, each followed by a line break.
QString stateCell(const WatchedService& s) {
  const bool flags[] = {s.onStopped,     s.onRunning,         s.onPaused,      s.onStartPending,
                        s.onStopPending, s.onContinuePending, s.onPausePending};
  QString cell;
  for (int i = 0; i < 7; ++i)
    if (flags[i]) cell += QString::fromLatin1(MainWindow::kGridStateNames[i]) + QLatin1Char('\n');
  return cell;
}

qm::console::ConsoleWindowSetup windowSetup(const ConsoleParts& parts) {
  qm::console::ConsoleWindowSetup setup;
  setup.title = QStringLiteral("Quorvex® Monitor - Statwell");
  setup.settingsRules.portCaption = QStringLiteral("SMTP Server Port");
  setup.settingsRules.portBounded = false;
  setup.settingsRules.savesTypedText = false;
  setup.settingsRules.intervalTakesLoneMinus = true;
  setup.settingsRules.testMail = {"Statwell", "Quorvex Statwell", true};
  setup.settingsRules.unreachedServerIsError = false;
  setup.agentNames = {MainWindow::kAgentService, "StatwellAgent",
                      QStringLiteral("Service could not be started."), false};
  setup.takeParts(parts);
  return setup;
}

}  // namespace

MainWindow::MainWindow(ConsoleParts parts, QWidget* parent)
    : ConsoleWindow(windowSetup(parts), parent), parts_(std::move(parts)) {
  addPages(QStringLiteral("Services"), QStringLiteral("Monitoring services"),
           QStringLiteral("Add, edit or delete the services you want to monitor"), kColumnWidths,
           0);

  dialog_ = new ServiceEntryDialog(parts_, this);
  connect(dialog_, &QDialog::finished, this, &MainWindow::refreshServiceGrid);
}

MainWindow::~MainWindow() {
  // Children's signals must not reach this half-destroyed window.
  disconnect(dialog_, nullptr, this, nullptr);
}

void MainWindow::start() {
  refreshServiceGrid();
  loadSettings();
  watchSettingsFile(parts_.settingsFile->path());
  agent()->start();
}

void MainWindow::reloadFromFile() {
  refreshServiceGrid();
  // A file that cannot be read has just been reported by the grid; the page keeps its fields.
  try {
    settingsPage()->reloadSettings(parts_.settingsFile->settings());
  } catch (const std::exception&) {
  }
}

void MainWindow::refreshServiceGrid() {
  resetGrid(kHeaders);
  runGuarded(parts_.showBox, this, [this] {
    std::vector<WatchedService> services = parts_.settingsFile->watchedServices();
    // Rows sorted by service name, then display name.
    std::stable_sort(services.begin(), services.end(), [](const auto& a, const auto& b) {
      const int byName = q(a.serviceName).compare(q(b.serviceName), Qt::CaseInsensitive);
      if (byName != 0) return byName < 0;
      return q(a.displayName).compare(q(b.displayName), Qt::CaseInsensitive) < 0;
    });
    grid()->setRowCount(std::max<int>(1, static_cast<int>(services.size())));
    for (int row = 0; row < static_cast<int>(services.size()); ++row) {
      const WatchedService& s = services[static_cast<std::size_t>(row)];
      const QString cells[kColumns] = {
          q(s.computerAddress), q(s.serviceName), q(s.displayName), stateCell(s),
          q(s.mailAddress),     q(s.subject),     q(s.body)};
      for (int c = 0; c < kColumns; ++c) grid()->setItem(row, c, new QTableWidgetItem(cells[c]));
    }
  });
}

void MainWindow::loadSettings() {
  runGuarded(parts_.showBox, this,
             [this] { settingsPage()->showSettings(parts_.settingsFile->settings()); });
}

void MainWindow::saveSettings() {
  saveTypedSettings([this](const qm::Settings& s) {
    parts_.settingsWrite([&] { parts_.settingsFile->setSettings(s); });
  });
}

bool MainWindow::writeTypedSettings() {
  bool written = false;
  runGuarded(parts_.showBox, this, [this, &written] {
    const qm::Settings typed = settingsPage()->typedSettings();
    parts_.settingsWrite([&] { parts_.settingsFile->setSettings(typed); });
    settingsPage()->markSaved();
    written = true;
  });
  return written;
}

QString MainWindow::cellText(int row, int column) const {
  const QTableWidgetItem* item = grid()->item(row, column);
  return item ? item->text() : QString();
}

void MainWindow::addEntry() {
  dialog_->setMode(ServiceEntryDialog::Mode::Add);
  dialog_->computerAddressEdit()->clear();
  dialog_->serviceCombo()->clear();
  dialog_->mailAddressEdit()->clear();
  dialog_->subjectEdit()->setText(QStringLiteral("[servicedisplay] ([servicename])"));
  dialog_->setMessage(QStringLiteral(
      "The service \"[servicedisplay]\" on \"[computername]\" has changed it's status from "
      "[laststatus] to [status]!"));
  for (int i = 0; i < 7; ++i) dialog_->setStateChecked(i, false);
  // The dialog may still be open from an Edit; modality changes only while it is hidden.
  if (dialog_->isVisible()) dialog_->hide();
  dialog_->setWindowModality(Qt::ApplicationModal);
  dialog_->show();
  dialog_->raise();
  dialog_->activateWindow();
}

void MainWindow::editEntry() {
  const int row = selectedRow();
  const std::string computer = cellText(row, 0).toStdString();
  const std::string service = cellText(row, 1).toStdString();
  if (computer.empty() || service.empty()) return;
  // The entry as the file has it now, found by its own identity; the grid may be older.
  std::optional<WatchedService> entry;
  runGuarded(parts_.showBox, this, [&] {
    for (WatchedService& s : parts_.settingsFile->watchedServices())
      if (s.computerAddress == computer && s.serviceName == service) {
        entry = std::move(s);
        return;
      }
    parts_.showBox(this, qm::console::informationBox(
                             QString::fromLatin1(ServiceEntryDialog::kDeletedMeanwhile)));
  });
  if (!entry) {
    refreshServiceGrid();
    return;
  }
  // The dialog may still be open from an earlier Edit; modality changes only while it is hidden.
  if (dialog_->isVisible()) dialog_->hide();
  dialog_->editEntry(*entry);
  // Not modal: the main window stays usable.
  dialog_->setWindowModality(Qt::NonModal);
  dialog_->show();
  dialog_->raise();
  dialog_->activateWindow();
}

void MainWindow::deleteEntry() {
  const int row = selectedRow();
  const QString computer = cellText(row, 0);
  const QString service = cellText(row, 1);
  const QString display = cellText(row, 2);
  if (!computer.isEmpty() && !service.isEmpty()) {
    const QString question =
        QStringLiteral(
            "Are you sure that you want to delete\r\nthe monitoring of the following service "
            "?\r\nComputer: ") +
        computer + QStringLiteral("\r\nService: ") + display;
    if (parts_.showBox(this, qm::console::questionBox(question)) == QMessageBox::Yes) {
      runGuarded(parts_.showBox, this, [&] {
        parts_.settingsWrite([&] {
          parts_.settingsFile->deleteService(computer.toStdString(), service.toStdString());
        });
      });
    }
  }
  refreshServiceGrid();
}

}  // namespace statwell
