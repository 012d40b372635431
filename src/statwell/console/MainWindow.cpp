/*
 * Shows the watched services of the settings file in a sorted grid and lets the user add, edit and
 * delete entries through one shared ServiceEntryDialog, and edit the mail settings on the settings
 * page. Each grid row carries its computer address and service name as a key. States and last
 * alerts are looked up by that key in two caches, states_ and lastAlerts_, which showGridStates
 * paints into their columns. refreshGridStates fills those caches from the grid control and the
 * journal through gridQueries_, at most one round at a time, on every tick of the agent-state
 * timer. Changes to the file go through parts_.settingsWrite.
 */
#include "statwell/console/MainWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <optional>

#include "common/AlertHistory.h"
#include "common/ServiceStatus.h"
#include "common/SmtpCredentials.h"
#include "console/OffThreadWork.h"
#include "statwell/console/ServiceEntryDialog.h"

namespace statwell {
namespace {

using qm::console::runGuarded;

// Column captions in grid order; refreshServiceGrid fills the file columns by position, with the
// flag names at index 3.
constexpr std::array<const char*, MainWindow::kColumns> kHeaders = {
    "Computeraddress", "Servicename", "Displayname", "Send on status", "Send message to",
    "Subject",         "Message",     "State",       "Last alert"};
constexpr std::array<int, MainWindow::kColumns> kColumnWidths = {125, 67,  77, 84, 49,
                                                                 67,  101, 90, 150};

QString q(const std::string& s) { return QString::fromStdString(s); }

// The "Send on status" cell: the grid name of each set flag, one line each in the tooltip.
QTableWidgetItem* stateCell(const WatchedService& s) {
  // The order must match kGridStateNames, since flag i takes its name from index i; a service with
  // no flag set gets an empty cell and tooltip.
  const bool flags[] = {s.onStopped,     s.onRunning,         s.onPaused,      s.onStartPending,
                        s.onStopPending, s.onContinuePending, s.onPausePending};
  QStringList names;
  for (int i = 0; i < 7; ++i)
    if (flags[i]) names << QString::fromLatin1(MainWindow::kGridStateNames[i]);
  auto* item = new QTableWidgetItem(names.join(QStringLiteral(", ")));
  item->setToolTip(names.join(QLatin1Char('\n')));
  return item;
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

// Base classes are built before members, so windowSetup reads `parts` while it is still whole, and
// only then does parts_ take it by move.
MainWindow::MainWindow(ConsoleParts parts, QWidget* parent)
    : ConsoleWindow(windowSetup(parts), parent),
      parts_(std::move(parts)),
      gridQueries_(new qm::console::BackgroundCalls(this)) {
  addPages(QStringLiteral("Services"), QStringLiteral("Monitoring services"),
           QStringLiteral("Add, edit or delete the services you want to monitor"), kColumnWidths,
           0);

  // One dialog serves both Add and Edit; whenever it closes, the grid is reread from the file.
  dialog_ = new ServiceEntryDialog(parts_, this);
  connect(dialog_, &QDialog::finished, this, &MainWindow::refreshServiceGrid);
  connect(agentStateTimer(), &QTimer::timeout, this, &MainWindow::refreshGridStates);
}

MainWindow::~MainWindow() {
  // Children's signals must not reach this half-destroyed window.
  disconnect(dialog_, nullptr, this, nullptr);
  // Nor the answers of grid questions still under way.
  delete gridQueries_;
}

// The grid and the settings page are filled from the file first; the password file is set only
// when the settings file has a path; the first state round runs once the agent watcher has
// started.
void MainWindow::start() {
  refreshServiceGrid();
  loadSettings();
  if (!parts_.settingsFile->path().empty())
    settingsPage()->setPasswordFile(
        qm::smtpPasswordPath(parts_.settingsFile->path().parent_path(), kAgentService));
  watchSettingsFile(parts_.settingsFile->path());
  agent()->start();
  refreshGridStates();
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
  rebuildGrid(kHeaders, [this] {
    runGuarded(parts_.showBox, this, [this] {
      // An error while reading the file is reported through parts_.showBox by runGuarded rather
      // than thrown out of the slot.
      std::vector<WatchedService> services = parts_.settingsFile->watchedServices();
      // Rows sorted by service name, then display name.
      std::stable_sort(services.begin(), services.end(), [](const auto& a, const auto& b) {
        // The sort is stable, so entries equal in both names, ignoring letter case, keep the
        // file's order.
        const int byName = q(a.serviceName).compare(q(b.serviceName), Qt::CaseInsensitive);
        if (byName != 0) return byName < 0;
        return q(a.displayName).compare(q(b.displayName), Qt::CaseInsensitive) < 0;
      });
      // An empty file still shows one row; it has no row key, so the state, Edit and Delete code
      // skip it.
      grid()->setRowCount(std::max<int>(1, static_cast<int>(services.size())));
      for (int row = 0; row < static_cast<int>(services.size()); ++row) {
        const WatchedService& s = services[static_cast<std::size_t>(row)];
        // Index 3 is only a placeholder: that column gets stateCell's flag names instead.
        const QString cells[] = {q(s.computerAddress), q(s.serviceName), q(s.displayName), {},
                                 q(s.mailAddress),     q(s.subject),     q(s.body)};
        for (int c = 0; c < kFileColumns; ++c)
          grid()->setItem(row, c, c == 3 ? stateCell(s) : oneLineItem(cells[c]));
        // The key is the entry's identity as the file has it; state lookups, Edit and Delete all
        // go by it.
        setRowKey(row, {cells[0], cells[1]});
      }
    });
  });
  // The rebuild replaced every item, so the cached states and alerts are painted again without
  // waiting for the next round.
  showGridStates();
}

void MainWindow::showGridStates() {
  for (int row = 0; row < grid()->rowCount(); ++row) {
    const QStringList key = rowKey(row);
    // Rows without a full key, such as the placeholder row of an empty file, keep whatever cells
    // they have.
    if (key.size() != 2) continue;
    const Key k{key[0].toStdString(), key[1].toStdString()};
    for (const auto& [column, shown] :
         {std::pair{kStateColumn, &states_}, std::pair{kLastAlertColumn, &lastAlerts_}}) {
      const auto found = shown->find(k);
      auto* item = new QTableWidgetItem(found == shown->end() ? QString() : found->second.text);
      if (found != shown->end()) item->setToolTip(found->second.tip);
      grid()->setItem(row, column, item);
    }
  }
}

void MainWindow::refreshGridStates() {
  // A tick while the last questions are still unanswered asks nothing more.
  if (askingGrid_) return;
  // Rows are grouped by computer in order of first appearance, with requests and keys kept in
  // parallel. For example, rows (A,x), (B,y), (A,z) give requests A:[x,z] and B:[y], and keys
  // [[A/x,A/z],[B/y]], so answer u of computer c belongs to keys[c][u].
  std::vector<qm::platform::ServiceControl::ComputerUnits> requests;
  std::vector<std::vector<Key>> keys;
  for (int row = 0; row < grid()->rowCount(); ++row) {
    const QStringList key = rowKey(row);
    if (key.size() != 2) continue;
    const std::string computer = key[0].toStdString();
    auto at = std::find_if(requests.begin(), requests.end(),
                           [&](const auto& r) { return r.computer == computer; });
    if (at == requests.end()) {
      requests.push_back({computer, {}});
      keys.emplace_back();
      at = requests.end() - 1;
    }
    at->units.push_back(qm::unitNameFor(key[1].toStdString()));
    keys[static_cast<std::size_t>(at - requests.begin())].push_back(
        {computer, key[1].toStdString()});
  }
  // With no keyed rows, or with neither a grid control nor a journal, no round starts and
  // askingGrid_ stays clear.
  if (requests.empty() || (!parts_.gridControl && !parts_.makeHistoryReader)) return;
  askingGrid_ = true;
  // The work gets copies of the parts, requests and keys and fills only local maps; the window's
  // state changes only in the closure it returns.
  gridQueries_->start([this, control = parts_.gridControl, makeReader = parts_.makeHistoryReader,
                       requests, keys]() -> std::function<void()> {
    std::map<Key, Shown> states, alerts;
    if (control) {
      try {
        // A computer that is slow to answer keeps its state of the last tick meanwhile.
        const auto answers =
            control->unitPropertiesOfComputersWithin(requests, std::chrono::seconds(4));
        for (std::size_t c = 0; c < answers.size(); ++c) {
          // A null answer for computer c adds nothing for its keys.
          if (!answers[c]) continue;
          // The loop is bounded by both sizes, so an answer with fewer units than were asked for
          // leaves the remaining keys without an entry.
          for (std::size_t u = 0; u < keys[c].size() && u < answers[c]->size(); ++u) {
            const auto& unit = (*answers[c])[u];
            Shown shown;
            // A missing unit shows the unknown state, with the computer's unreachable reason as
            // the tip or, failing that, a fixed text.
            const int state = unit ? qm::stateNumber(*unit) : qm::kStateUnknown;
            shown.text = QString::fromStdString(qm::stateName(state));
            if (unit)
              shown.tip = QString::fromStdString(qm::stateReason(*unit));
            else if (const auto why = control->unreachableReason(requests[c].computer))
              shown.tip = QString::fromStdString(*why);
            else
              shown.tip = QStringLiteral("The service manager gave no state for this unit.");
            states[keys[c][u]] = shown;
          }
        }
      } catch (const std::exception& e) {
        // When the whole query throws, every key asked for is marked UNKNOWN, with the error text
        // as its tooltip.
        for (const auto& computer : keys)
          for (const Key& k : computer)
            states[k] = {QStringLiteral("UNKNOWN"), QString::fromStdString(e.what())};
      }
    }
    if (makeReader) {
      try {
        const auto reader = makeReader();
        // Last alerts are keyed by the journal's computer and service fields; keys of any other
        // size are dropped.
        for (const auto& [key, alert] : qm::console::readLastAlerts(
                 *reader, kAgentService,
                 {std::string(qm::history::kComputer), std::string(qm::history::kService)},
                 std::string(qm::history::kState)))
          if (key.size() == 2)
            alerts[{key[0], key[1]}] = {qm::console::lastAlertText(alert),
                                        qm::console::lastAlertTip(alert)};
      } catch (const std::exception&) {
        // No journal to read: the column stays as it was.
      }
    }
    // Clearing askingGrid_ here lets the next tick ask again; states are merged into states_, so
    // the entries of computers left out of this round stay.
    return [this, states = std::move(states), alerts = std::move(alerts)] {
      askingGrid_ = false;
      for (const auto& [k, v] : states) states_[k] = v;
      lastAlerts_ = alerts;
      showGridStates();
    };
  });
}

void MainWindow::loadSettings() {
  runGuarded(parts_.showBox, this,
             [this] { settingsPage()->showSettings(parts_.settingsFile->settings()); });
}

void MainWindow::saveSettings() { saveTypedSettings(); }

qm::Settings MainWindow::fileSettings() const { return parts_.settingsFile->settings(); }

// The writer captures the write function and the file pointer by value, not the window, and runs
// each setSettings through parts_.settingsWrite.
std::function<void(const qm::Settings&)> MainWindow::settingsWriter() const {
  return [write = parts_.settingsWrite, file = parts_.settingsFile](const qm::Settings& s) {
    write([&] { file->setSettings(s); });
  };
}

QString MainWindow::cellText(int row, int column) const {
  const QTableWidgetItem* item = grid()->item(row, column);
  // Cells never set have no item and read as empty.
  return item ? item->text() : QString();
}

void MainWindow::addEntry() {
  // Every field is reset on each Add, since the one dialog keeps whatever the last Add or Edit
  // left in it; all state flags start unchecked.
  dialog_->setMode(ServiceEntryDialog::Mode::Add);
  dialog_->computerAddressEdit()->clear();
  dialog_->serviceCombo()->clear();
  dialog_->mailAddressEdit()->clear();
  dialog_->subjectEdit()->setText(QStringLiteral("[servicedisplay] ([servicename])"));
  dialog_->setMessage(QStringLiteral(
      "The service \"[servicedisplay]\" on \"[computername]\" has changed it's status from "
      "[laststatus] to [status]!"));
  for (int i = 0; i < 7; ++i) dialog_->setStateChecked(i, false);
  dialog_->setWindowModality(Qt::ApplicationModal);
  dialog_->show();
  dialog_->raise();
  dialog_->activateWindow();
}

void MainWindow::editEntry() {
  const QStringList key = rowKey(selectedRow());
  // No selection, the placeholder row or a key with an empty part opens nothing.
  if (key.size() != 2 || key[0].isEmpty() || key[1].isEmpty()) return;
  const std::string computer = key[0].toStdString();
  const std::string service = key[1].toStdString();
  // The entry as the file has it now, found by its own identity; the grid may be older.
  std::optional<WatchedService> entry;
  runGuarded(parts_.showBox, this, [&] {
    // The return leaves only the lambda; reaching the box means no entry matched exactly.
    for (WatchedService& s : parts_.settingsFile->watchedServices())
      if (s.computerAddress == computer && s.serviceName == service) {
        entry = std::move(s);
        return;
      }
    parts_.showBox(this, qm::console::informationBox(
                             QString::fromLatin1(ServiceEntryDialog::kDeletedMeanwhile)));
  });
  // When the file could not be read or the entry is gone, the grid is rebuilt instead of opening
  // the dialog.
  if (!entry) {
    refreshServiceGrid();
    return;
  }
  dialog_->editEntry(*entry);
  // Modal like Add: nothing typed in it can be dropped by another Add or Edit.
  dialog_->setWindowModality(Qt::ApplicationModal);
  dialog_->show();
  dialog_->raise();
  dialog_->activateWindow();
}

void MainWindow::deleteEntry() {
  const int row = selectedRow();
  const QStringList key = rowKey(row);
  // The question names the service by its display name from column 2, while the deletion goes by
  // the row key.
  const QString display = cellText(row, 2);
  if (key.size() == 2 && !key[0].isEmpty() && !key[1].isEmpty()) {
    const QString question =
        QStringLiteral(
            "Are you sure that you want to delete\r\nthe monitoring of the following service "
            "?\r\nComputer: ") +
        key[0] + QStringLiteral("\r\nService: ") + display;
    if (parts_.showBox(this, qm::console::questionBox(question)) == QMessageBox::Yes) {
      // writeOffThread gets copies of the key, the file pointer and the write function, so it
      // needs nothing from the grid once started.
      writeOffThread([write = parts_.settingsWrite, file = parts_.settingsFile,
                      computer = key[0].toStdString(), service = key[1].toStdString()] {
        write([&] { file->deleteService(computer, service); });
      });
    }
  }
  // The grid is rebuilt in every case, also after a No or an unusable selection.
  refreshServiceGrid();
}

}  // namespace statwell
