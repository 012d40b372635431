/*
 * Tests the Statwell console window and its service entry dialog with fakes in place of systemd,
 * ping, commands and mail. Console builds ConsoleParts whose callbacks record what the window asks
 * for: counted settings writes, logged pings answered from a map, and logged commands with
 * settable results and gates that can hold a ping or a start. window() creates the window lazily
 * so a test can change parts or fakes first; started() also calls start(), which fills the grid
 * and may install the agent. Each test drives the window through its buttons and accessors, then
 * checks the settings file, the boxes recorded, the writes and the commands. Tables ending in
 * _data feed the branch tests.
 */
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>

#include "GuiTestSupport.h"
#include "TestRegistry.h"
#include "common/AlertHistory.h"
#include "common/ServiceStatus.h"
#include "common/SettingsFileLock.h"
#include "console/AgentController.h"
#include "platform/fake/FakeJournalReader.h"
#include "platform/fake/FakeMailTransport.h"
#include "platform/fake/FakeServiceControl.h"
#include "platform/fake/FakeServiceEnumerator.h"
#include "statwell/console/MainWindow.h"
#include "statwell/console/ServiceEntryDialog.h"

using namespace std::chrono_literals;
using qm::platform::ListedUnit;
using qm::platform::UnitProperties;
using statwell::MainWindow;
using statwell::ServiceEntryDialog;
using statwell::WatchedService;

using qm::platform::JournalEntry;

namespace {

// A service entry with the flags given by their grid names.
WatchedService entry(std::string computer, std::string service, std::string display,
                     std::initializer_list<int> flags = {}) {
  // The flag indexes follow the grid's status order: 0 STOPPED, 1 RUNNING, 2 PAUSED, 3 START
  // PENDING, 4 STOP PENDING, 5 CONTINUE PENDING, 6 PAUSE PENDING; for example {3, 6} shows as
  // "START PENDING, PAUSE PENDING".
  WatchedService s;
  s.computerAddress = std::move(computer);
  s.serviceName = std::move(service);
  s.displayName = std::move(display);
  s.mailAddress = "ops@example.org";
  s.subject = "[servicedisplay] ([servicename])";
  // CRLF in the body lets the tests see how the grid and the dialog each show a line break.
  s.body = "line one\r\nline two";
  // Pointers in the same order as the indexes above, so each index sets one flag; an index outside
  // 0 to 6 is outside the table.
  bool* f[] = {&s.onStopped,     &s.onRunning,         &s.onPaused,      &s.onStartPending,
               &s.onStopPending, &s.onContinuePending, &s.onPausePending};
  // A repeated index sets the same flag again and changes nothing.
  for (int i : flags) *f[i] = true;
  return s;
}

// The unit properties that give each state number.
UnitProperties unitIn(int state) {
  // Maps a state number to three unit property strings that the fake control reports, for example
  // kStatePaused to {"loaded", "active", "frozen"}.
  switch (state) {
    case qm::kStateStopped:
      return {"loaded", "inactive", "running"};
    case qm::kStateStartPending:
      return {"loaded", "activating", "running"};
    case qm::kStateStopPending:
      return {"loaded", "deactivating", "running"};
    case qm::kStateRunning:
      return {"loaded", "active", "running"};
    case qm::kStateContinuePending:
      return {"loaded", "active", "thawing"};
    case qm::kStatePausePending:
      return {"loaded", "active", "freezing"};
    case qm::kStatePaused:
      return {"loaded", "active", "frozen"};
  }
  // Any other number, such as 0, falls through to a "maintenance" unit, which the status bar shows
  // as UNKNOWN.
  return {"loaded", "maintenance", "running"};
}

// A console on a settings file in a folder of its own, with fakes of everything else.
struct Console {
  // Wires every part to a member of this object, so the Console must outlive its window; window_
  // is the last member, so it is destroyed first.
  Console() {
    settingsFile.setPath(std::filesystem::path(folder.path().toStdString()) / "Statwell.xml");
    parts.settingsFile = &settingsFile;
    // Counts each write and runs it at once, without the settings lock, so tests can assert how
    // many writes an action made.
    parts.settingsWrite = [this](const std::function<void()>& change) {
      ++writes;
      change();
    };
    parts.serviceControl = &control;
    parts.serviceEnumerator = &enumerator;
    // Records every address asked and answers from the map; an address with no answer gives
    // nullopt, which the console reports as no echo reply.
    parts.ping = [this](const std::string& address) -> std::optional<statwell::PingAnswer> {
      // A held ping waits for the test (at most a bound), as a host that drops pings would.
      if (holdPing) pingGate.try_acquire_for(10s);
      pinged.push_back(address);
      auto it = answers.find(address);
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
    // Commands run on worker threads, so the log is kept under a mutex and read through
    // commandsSeen().
    parts.runCommand = [this](const std::vector<std::string>& argv, std::chrono::milliseconds,
                              std::stop_token, std::string* errorOutput) {
      {
        std::lock_guard lock(commandsMutex);
        commands.push_back(argv);
      }
      // The installer is told by its "/INSTALL" argument; it gets installResult and installErrors
      // as its exit status and error output.
      if (argv.size() > 1 && argv[1] == "/INSTALL") {
        if (errorOutput) *errorOutput = installErrors;
        return installResult;
      }
      // The only systemctl command the console sends here is the start; with holdStart it blocks
      // until the test releases a permit.
      if (argv.front() == "systemctl") {
        if (holdStart) startGate.acquire();
        if (errorOutput) *errorOutput = startErrors;
        return startResult;
      }
      // Any other command succeeds silently.
      return 0;
    };
    // Returns the same shared transport each time, so a test can read transport->sent and set
    // failWith.
    parts.makeMailTransport = [this] { return transport; };
    parts.showBox = boxes.showBox();
    // A folder with a space, so the installer's path must reach runCommand as one argument:
    // "/opt/quorvex monitor/StatwellAgent".
    parts.agentFolder = "/opt/quorvex monitor";
    // The user's ssh configuration, with one alias; the console asks the real ssh about it.
    const std::string sshConfig = folder.filePath(QStringLiteral("ssh_config")).toStdString();
    // Defines the alias dbalias for host srv and user admin, used by the tests of addresses that
    // name an ssh host.
    std::ofstream(sshConfig) << "Host dbalias\n  HostName srv\n  User admin\n";
    // ssh's -F makes it read only this file, so the test does not depend on the user's own ssh
    // configuration.
    parts.sshProgram = {"ssh", "-F", sshConfig};
    answers["127.0.0.1"] = {"localhost", "127.0.0.1"};
    enumerator.set("127.0.0.1",
                   {{"cron.service", "Regular background program processing daemon", "active"},
                    {"ssh.service", "OpenBSD Secure Shell server", "inactive"},
                    {"atd.service", "Deferred execution scheduler", "failed"}});
  }

  // A start command still held must not keep the window's destruction waiting.
  ~Console() {
    // Runs before the members are destroyed, window_ first, so any worker still blocked on a gate
    // can finish while the window shuts down; eight permits cover more than one held start.
    if (holdStart) startGate.release(8);
    if (holdPing) pingGate.release();
  }

  // Creates and shows the window on first use only; later calls return the same window.
  MainWindow& window() {
    if (!window_) {
      window_ = std::make_unique<MainWindow>(parts);
      window_->commandRunner()->setPauseUnit(0ms);
      window_->show();
    }
    return *window_;
  }
  // Calls start() on every call, so a test calls it once.
  MainWindow& started() {
    window().start();
    return *window_;
  }

  // Returns a copy taken under the lock, safe to compare while workers may still add commands.
  std::vector<std::vector<std::string>> commandsSeen() {
    std::lock_guard lock(commandsMutex);
    return commands;
  }

  // A missing item reads as an empty string, which the tests use for the empty row of an empty
  // file.
  QString cell(int row, int column) {
    QTableWidgetItem* item = window().grid()->item(row, column);
    return item ? item->text() : QString();
  }
  // Finds the row by computer and service together, since the same unit may be watched on several
  // computers.
  void selectRowOf(const QString& computer, const QString& service) {
    QTableWidget* grid = window().grid();
    for (int row = 0; row < grid->rowCount(); ++row)
      if (cell(row, 0) == computer && cell(row, 1) == service) {
        grid->selectRow(row);
        return;
      }
    QFAIL("no such row");
  }

  QTemporaryDir folder;
  statwell::console::SettingsFile settingsFile;
  qm::fake::FakeServiceControl control;
  qm::fake::FakeServiceEnumerator enumerator;
  std::map<std::string, statwell::PingAnswer> answers;
  std::vector<std::string> pinged;
  bool holdPing = false;
  // Starts with no permit, so a held ping waits until the test or the destructor releases it.
  std::binary_semaphore pingGate{0};
  std::mutex commandsMutex;
  std::vector<std::vector<std::string>> commands;
  // When set, the start command waits until the test releases the gate.
  bool holdStart = false;
  // Starts with no permit; each held start takes one permit when released.
  std::counting_semaphore<64> startGate{0};
  int installResult = 0;
  std::string installErrors;
  int startResult = 0;
  std::string startErrors;
  std::shared_ptr<qm::fake::FakeMailTransport> transport =
      std::make_shared<qm::fake::FakeMailTransport>();
  qm::guitest::BoxRecorder boxes;
  int writes = 0;
  statwell::ConsoleParts parts;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace

class StatwellConsoleTest : public QObject {
  Q_OBJECT

 private slots:
  // Checks the title, tabs, header texts and grid behaviour that the rest of the tests rely on.
  void windowLayout() {
    Console c;
    MainWindow& w = c.started();
    QCOMPARE(w.windowTitle(), QStringLiteral("Quorvex® Monitor - Statwell"));
    // At least the given size; more where the settings page needs it.
    QVERIFY(w.minimumSize().width() >= 600 && w.minimumSize().height() >= 320);
    QCOMPARE(w.pages()->currentIndex(), 0);
    QCOMPARE(w.pages()->tabText(0), QStringLiteral("Services"));
    QCOMPARE(w.pages()->tabText(1), QStringLiteral("Settings"));
    QStringList headers;
    for (int col = 0; col < w.grid()->columnCount(); ++col)
      headers << w.grid()->horizontalHeaderItem(col)->text();
    // The file's columns in their order, then the current state and the last alert.
    QCOMPARE(headers,
             (QStringList{"Computeraddress", "Servicename", "Displayname", "Send on status",
                          "Send message to", "Subject", "Message", "State", "Last alert"}));
    // Rows one line high.
    QVERIFY(w.grid()->verticalHeader()->defaultSectionSize() <
            2 * w.grid()->fontMetrics().height());
    QVERIFY(!w.grid()->wordWrap());
    QCOMPARE(w.grid()->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(w.grid()->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(w.grid()->alternatingRowColors());
    // At least the given widths, and room for each header in the header's font ("Servicename"
    // and "Send on status" need more than given).
    const int widths[] = {125, 67, 77, 84, 49, 67, 101};
    const QFontMetrics metrics(w.grid()->horizontalHeader()->font());
    for (int col = 0; col < 7; ++col) {
      QVERIFY(w.grid()->columnWidth(col) >= widths[col]);
      QVERIFY(w.grid()->columnWidth(col) > metrics.horizontalAdvance(headers[col]));
    }
  }

  // Three entries added out of order; the grid sorts by service, then by display name.
  void gridIsBuiltFromTheFileSortedByServiceThenDisplayName() {
    Console c;
    c.settingsFile.addService(entry("host-b", "ssh.service", "Secure Shell", {0, 1}));
    c.settingsFile.addService(entry("host-a", "cron.service", "Zeta cron", {}));
    c.settingsFile.addService(entry("host-b", "cron.service", "Alpha cron", {3, 6}));
    MainWindow& w = c.started();
    QCOMPARE(w.grid()->rowCount(), 3);
    // Row 0 is cron.service "Alpha cron" on host-b, row 1 cron.service "Zeta cron" on host-a, row
    // 2 ssh.service.
    QCOMPARE(c.cell(0, 0), QStringLiteral("host-b"));
    QCOMPARE(c.cell(0, 2), QStringLiteral("Alpha cron"));
    QCOMPARE(c.cell(1, 0), QStringLiteral("host-a"));
    QCOMPARE(c.cell(2, 1), QStringLiteral("ssh.service"));
    // Flags {0, 1} give the cell text joined by ", " and the tooltip one name per line.
    QCOMPARE(c.cell(2, 3), QStringLiteral("STOPPED, RUNNING"));
    QCOMPARE(w.grid()->item(2, 3)->toolTip(), QStringLiteral("STOPPED\nRUNNING"));
    QCOMPARE(c.cell(0, 3), QStringLiteral("START PENDING, PAUSE PENDING"));
    // An entry with no flags gives an empty cell.
    QCOMPARE(c.cell(1, 3), QString());
    QCOMPARE(c.cell(2, 4), QStringLiteral("ops@example.org"));
    QCOMPARE(c.cell(2, 5), QStringLiteral("[servicedisplay] ([servicename])"));
    // One line in the grid; the whole text in the tooltip.
    QCOMPARE(c.cell(2, 6), QStringLiteral("line one  line two"));
    QCOMPARE(w.grid()->item(2, 6)->toolTip(), QStringLiteral("line one\nline two"));
  }

  // An empty file still shows one empty row; Edit and Delete on it open nothing, show no box and
  // write nothing.
  void anEmptyFileGivesOneEmptyRowAndEditAndDeleteDoNothing() {
    Console c;
    MainWindow& w = c.started();
    QCOMPARE(w.grid()->rowCount(), 1);
    QCOMPARE(c.cell(0, 0), QString());
    w.grid()->selectRow(0);
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    QVERIFY(!w.entryDialog()->isVisible());
    QTest::mouseClick(w.deleteButton(), Qt::LeftButton);
    QVERIFY(c.boxes.boxes.empty());
    QCOMPARE(c.writes, 0);
  }

  // Walks the whole Add path: defaults in the dialog, Find services, choosing a unit, ticking two
  // states, OK.
  void addWritesTheEntryAndRebuildsTheGrid() {
    Console c;
    MainWindow& w = c.started();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    ServiceEntryDialog* d = w.entryDialog();
    QVERIFY(d->isVisible());
    QCOMPARE(d->windowModality(), Qt::ApplicationModal);
    QCOMPARE(d->windowTitle(), QStringLiteral("Add service"));
    QCOMPARE(d->subjectEdit()->text(), QStringLiteral("[servicedisplay] ([servicename])"));
    QCOMPARE(d->messageEdit()->toPlainText(),
             QStringLiteral("The service \"[servicedisplay]\" on \"[computername]\" has changed "
                            "it's status from [laststatus] to [status]!"));
    // The combo stays empty until Find services has listed the computer's units.
    QCOMPARE(d->serviceCombo()->count(), 0);

    QTest::keyClicks(d->computerAddressEdit(), QStringLiteral("127.0.0.1"));
    QTest::mouseClick(d->findServicesButton(), Qt::LeftButton);
    QCOMPARE(d->serviceCombo()->count(), 3);
    // Nothing is chosen after listing, so the user must pick a unit.
    QCOMPARE(d->serviceCombo()->currentIndex(), -1);
    // Picked by a part of the display name of ssh.service.
    d->serviceCombo()->setCurrentIndex(d->indexOfName(QStringLiteral("OpenBSD")));
    QTest::keyClicks(d->mailAddressEdit(), QStringLiteral("ops@example.org"));
    // Index 0 is STOPPED and 3 is START PENDING, which the grid shows in that order after OK.
    d->setStateChecked(0, true);
    d->setStateChecked(3, true);
    QTest::mouseClick(d->okButton(), Qt::LeftButton);

    // No box means the entry passed validation; exactly one write was made.
    QVERIFY(c.boxes.boxes.empty());
    QVERIFY(!d->isVisible());
    QCOMPARE(c.writes, 1);
    const auto services = c.settingsFile.watchedServices();
    QCOMPARE(services.size(), std::size_t{1});
    QCOMPARE(services[0].computerAddress, std::string("127.0.0.1"));
    QCOMPARE(services[0].serviceName, std::string("ssh.service"));
    QCOMPARE(services[0].displayName, std::string("OpenBSD Secure Shell server"));
    QCOMPARE(services[0].mailAddress, std::string("ops@example.org"));
    QVERIFY(services[0].onStopped && services[0].onStartPending);
    QVERIFY(!services[0].onRunning && !services[0].onPausePending);
    QCOMPARE(services[0].body,
             std::string("The service \"[servicedisplay]\" on \"[computername]\" has changed "
                         "it's status from [laststatus] to [status]!"));
    QCOMPARE(c.cell(0, 1), QStringLiteral("ssh.service"));
    QCOMPARE(c.cell(0, 3), QStringLiteral("STOPPED, START PENDING"));
  }

  // Cancel writes nothing yet rebuilds the grid from the file.
  void cancelSavesNothingButRebuildsTheGrid() {
    Console c;
    MainWindow& w = c.started();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    // A change behind the console's back shows once the dialog closes.
    c.settingsFile.addService(entry("host", "cron.service", "cron"));
    QTest::mouseClick(w.entryDialog()->cancelButton(), Qt::LeftButton);
    QVERIFY(!w.entryDialog()->isVisible());
    QCOMPARE(c.writes, 0);
    QCOMPARE(c.cell(0, 1), QStringLiteral("cron.service"));
  }

  // Edits the first of three entries; two share the computer and two share the unit, so the right
  // one must be matched by both.
  void editKeepsComputerAndServiceAndChangesTheEntryWhereItStands() {
    Console c;
    c.settingsFile.addService(
        entry("127.0.0.1", "cron.service", "Regular background program processing daemon", {1, 4}));
    c.settingsFile.addService(entry("127.0.0.1", "ssh.service", "OpenBSD Secure Shell server"));
    c.settingsFile.addService(entry("other", "cron.service", "cron elsewhere"));
    MainWindow& w = c.started();
    c.selectRowOf(QStringLiteral("127.0.0.1"), QStringLiteral("cron.service"));
    QTest::mouseClick(w.editButton(), Qt::LeftButton);

    ServiceEntryDialog* d = w.entryDialog();
    QVERIFY(d->isVisible());
    // Modal like Add: nothing typed here is dropped by another Add or Edit.
    QCOMPARE(d->windowModality(), Qt::ApplicationModal);
    QCOMPARE(d->windowTitle(), QStringLiteral("Edit service"));
    // Computer and unit cannot change in an edit, so the entry's key stays the same.
    QVERIFY(d->computerAddressEdit()->isReadOnly());
    QVERIFY(!d->serviceCombo()->isEnabled());
    QVERIFY(!d->findServicesButton()->isEnabled());
    QCOMPARE(d->computerAddressEdit()->text(), QStringLiteral("127.0.0.1"));
    // The entry's own service, named by its unit: no listing is needed to keep it.
    QCOMPARE(d->serviceCombo()->currentText(),
             QStringLiteral("Regular background program processing daemon (cron.service)"));
    QCOMPARE(d->serviceCombo()->count(), 1);
    // Opening the edit pings nothing, even though a Find services would.
    QVERIFY(c.pinged.empty());
    // The file's CRLF shows as one line break in the dialog.
    QCOMPARE(d->messageEdit()->toPlainText(), QStringLiteral("line one\nline two"));
    // Only flags 1 and 4 were set, so only those two rows are checked.
    for (int i = 0; i < 7; ++i)
      QCOMPARE(d->stateList()->item(i)->checkState() == Qt::Checked, i == 1 || i == 4);

    d->subjectEdit()->setText(QStringLiteral("changed"));
    d->setStateChecked(1, false);
    QTest::mouseClick(d->okButton(), Qt::LeftButton);
    QVERIFY(!d->isVisible());

    const auto services = c.settingsFile.watchedServices();
    QCOMPARE(services.size(), std::size_t{3});
    // The edited entry keeps its place as the first of the three.
    QCOMPARE(services[0].serviceName, std::string("cron.service"));
    QCOMPARE(services[0].computerAddress, std::string("127.0.0.1"));
    QCOMPARE(services[0].subject, std::string("changed"));
    // The unchanged body is written back with its CRLF, as the file had it.
    QCOMPARE(services[0].body, std::string("line one\r\nline two"));
    QVERIFY(!services[0].onRunning && services[0].onStopPending);
    QCOMPARE(services[1].serviceName, std::string("ssh.service"));
    QCOMPARE(services[2].computerAddress, std::string("other"));
  }

  // An unreachable computer does not stop an edit: nothing is pinged and OK saves the new mail
  // address.
  void editOfAComputerThatDropsPingsCanBeSaved() {
    Console c;
    c.settingsFile.addService(entry("gone.example", "cron.service", "cron"));
    MainWindow& w = c.started();
    w.grid()->selectRow(0);
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    ServiceEntryDialog* d = w.entryDialog();
    QVERIFY(d->isVisible());
    QVERIFY(c.boxes.boxes.empty());
    QVERIFY(c.pinged.empty());
    d->mailAddressEdit()->setText(QStringLiteral("night@example.org"));
    QTest::mouseClick(d->okButton(), Qt::LeftButton);
    QVERIFY(c.boxes.boxes.empty());
    QVERIFY(!d->isVisible());
    const auto services = c.settingsFile.watchedServices();
    QCOMPARE(services.size(), std::size_t{1});
    QCOMPARE(services[0].serviceName, std::string("cron.service"));
    QCOMPARE(services[0].mailAddress, std::string("night@example.org"));
  }

  // The file changes while the dialog is open; OK must merge per field and per flag, not overwrite
  // the entry.
  void editChangesOnlyWhatTheDialogChanged() {
    Console c;
    c.settingsFile.addService(entry("host", "cron.service", "Cron", {0}));
    MainWindow& w = c.started();
    w.grid()->selectRow(0);
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    ServiceEntryDialog* d = w.entryDialog();
    // Meanwhile the file is changed by hand: another body, RUNNING watched too.
    WatchedService byHand = entry("host", "cron.service", "Cron", {0, 1});
    byHand.body = "changed by hand";
    c.settingsFile.addService(byHand);
    // Result: subject from the dialog, body from the file, and flags 0 and 1 from the file plus 4
    // from the dialog; 2 stays clear.
    d->subjectEdit()->setText(QStringLiteral("from the dialog"));
    d->setStateChecked(4, true);
    QTest::mouseClick(d->okButton(), Qt::LeftButton);
    QVERIFY(!d->isVisible());
    const auto services = c.settingsFile.watchedServices();
    QCOMPARE(services.size(), std::size_t{1});
    QCOMPARE(services[0].subject, std::string("from the dialog"));
    QCOMPARE(services[0].body, std::string("changed by hand"));
    QVERIFY(services[0].onStopped && services[0].onRunning && services[0].onStopPending);
    QVERIFY(!services[0].onPaused);
  }

  // "Backup" begins "Backup job", so a match on the display name's beginning would pick the wrong
  // entry.
  void editStartsFromTheFileAndMatchesTheEntryExactly() {
    Console c;
    // Display names that share their beginning; the grid is read before a change by hand.
    c.settingsFile.addService(entry("host", "a.service", "Backup"));
    c.settingsFile.addService(entry("host", "b.service", "Backup job"));
    MainWindow& w = c.started();
    c.selectRowOf(QStringLiteral("host"), QStringLiteral("b.service"));
    WatchedService byHand = entry("host", "b.service", "Backup job");
    byHand.mailAddress = "new@example.org";
    // The file is changed after the grid was read; the dialog must show the file's mail address,
    // not the grid's.
    c.settingsFile.addService(byHand);
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    ServiceEntryDialog* d = w.entryDialog();
    QCOMPARE(d->mailAddressEdit()->text(), QStringLiteral("new@example.org"));
    QCOMPARE(d->serviceCombo()->currentText(), QStringLiteral("Backup job (b.service)"));
    d->subjectEdit()->setText(QStringLiteral("job"));
    QTest::mouseClick(d->okButton(), Qt::LeftButton);
    const auto services = c.settingsFile.watchedServices();
    // Only b.service changes; a.service keeps its default subject.
    QCOMPARE(services.size(), std::size_t{2});
    QCOMPARE(services[0].serviceName, std::string("a.service"));
    QCOMPARE(services[0].subject, std::string("[servicedisplay] ([servicename])"));
    QCOMPARE(services[1].serviceName, std::string("b.service"));
    QCOMPARE(services[1].subject, std::string("job"));
    QCOMPARE(services[1].mailAddress, std::string("new@example.org"));
  }

  void anEntryDeletedMeanwhileIsNotBroughtBack_data() {
    // The two rows differ in when the entry is deleted.
    QTest::addColumn<bool>("beforeEdit");  // deleted before Edit (the grid is older) or during
    QTest::newRow("deleted during the edit") << false;
    QTest::newRow("deleted before the edit") << true;
  }

  // Either way the file ends empty, one box explains why, and the grid shows its single empty row.
  void anEntryDeletedMeanwhileIsNotBroughtBack() {
    QFETCH(bool, beforeEdit);
    Console c;
    c.settingsFile.addService(entry("host", "cron.service", "Cron"));
    MainWindow& w = c.started();
    ServiceEntryDialog* d = w.entryDialog();
    w.grid()->selectRow(0);
    if (beforeEdit) c.settingsFile.deleteService("host", "cron.service");
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    if (!beforeEdit) {
      QVERIFY(d->isVisible());
      // The dialog does not block the window: Delete of the same row, answered Yes.
      c.boxes.answer = QMessageBox::Yes;
      w.grid()->selectRow(0);
      QTest::mouseClick(w.deleteButton(), Qt::LeftButton);
      // Drops the delete's confirmation box so only the box from OK is compared.
      c.boxes.boxes.clear();
      d->subjectEdit()->setText(QStringLiteral("changed"));
      QTest::mouseClick(d->okButton(), Qt::LeftButton);
    }
    // Before the edit, the box says only that the entry was deleted; during it, the box adds
    // kNotSaved after a CRLF.
    const QString gone =
        QString::fromLatin1(ServiceEntryDialog::kDeletedMeanwhile) +
        (beforeEdit ? QString() : QStringLiteral("\r\n") + ServiceEntryDialog::kNotSaved);
    QCOMPARE(c.boxes.texts(), QStringList{gone});
    QVERIFY(!d->isVisible());
    QVERIFY(c.settingsFile.watchedServices().empty());
    QCOMPARE(c.cell(0, 0), QString());
  }

  // Cancel must close the dialog at once, while the ping it started is still blocked on the gate.
  void findServicesCanBeCancelledAtOnce() {
    Console c;
    MainWindow& w = c.started();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    ServiceEntryDialog* d = w.entryDialog();
    c.holdPing = true;
    bool sawBusy = false;
    Qt::CursorShape cursor = Qt::ArrowCursor;
    // This timer can only fire while the window's event loop runs during the ping.
    QTimer::singleShot(0, d, [&] {
      sawBusy = d->finding() && !d->okButton()->isEnabled() && d->cancelButton()->isEnabled();
      if (const QCursor* busy = QApplication::overrideCursor()) cursor = busy->shape();
      QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
    });
    // Returns only after the Cancel above, while the held ping still waits up to 10 seconds on the
    // gate.
    QTest::mouseClick(d->findServicesButton(), Qt::LeftButton);
    // Back here while the ping still waits.
    QVERIFY(sawBusy);
    QCOMPARE(cursor, Qt::WaitCursor);
    QVERIFY(!d->isVisible());
    QVERIFY(!d->finding());
    // The override cursor is removed on cancel; no box is shown and the combo stays empty.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QVERIFY(c.boxes.boxes.empty());
    QCOMPARE(d->serviceCombo()->count(), 0);
    // The abandoned ping ends on its own; its answer goes nowhere.
    c.pingGate.release();
    c.holdPing = false;
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    QTest::mouseClick(d->findServicesButton(), Qt::LeftButton);
    QCOMPARE(d->serviceCombo()->count(), 3);
    d->reject();
  }

  // Yes removes one of the two entries; No keeps both.
  void deleteAsksWithTheDisplayNameAndRemovesByAddressAndName_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("left");
    QTest::newRow("yes") << int(QMessageBox::Yes) << 1;
    QTest::newRow("no") << int(QMessageBox::No) << 2;
  }

  // Two entries differ only by computer, with equal unit and display name, so the test reads the
  // selected row's computer instead of assuming the order.
  void deleteAsksWithTheDisplayNameAndRemovesByAddressAndName() {
    QFETCH(int, answer);
    QFETCH(int, left);
    Console c;
    c.settingsFile.addService(entry("host-a", "cron.service", "Cron daemon"));
    c.settingsFile.addService(entry("host-b", "cron.service", "Cron daemon"));
    MainWindow& w = c.started();
    w.grid()->selectRow(1);
    const QString computer = c.cell(1, 0);
    c.boxes.answer = static_cast<QMessageBox::StandardButton>(answer);
    QTest::mouseClick(w.deleteButton(), Qt::LeftButton);
    QCOMPARE(c.boxes.boxes.size(), std::size_t{1});
    // The question names the computer and the display name, joined with CRLF.
    QCOMPARE(c.boxes.boxes[0].text,
             QStringLiteral("Are you sure that you want to delete\r\nthe monitoring of the "
                            "following service ?\r\nComputer: ") +
                 computer + QStringLiteral("\r\nService: Cron daemon"));
    QCOMPARE(c.boxes.boxes[0].buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(c.boxes.boxes[0].icon, QMessageBox::Information);
    const auto services = c.settingsFile.watchedServices();
    QCOMPARE(static_cast<int>(services.size()), left);
    // With Yes, the entry left is the other computer's, so removal used both computer and unit.
    if (left == 1) QVERIFY(services[0].computerAddress != computer.toStdString());
    QCOMPARE(w.grid()->rowCount(), left);
  }

  // Every missing field is named in one box, one CRLF-ended line each, in field order.
  void okShowsAllMissingFieldsAtOnce() {
    Console c;
    MainWindow& w = c.started();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    ServiceEntryDialog* d = w.entryDialog();
    d->subjectEdit()->clear();
    d->setMessage(QString());
    QTest::mouseClick(d->okButton(), Qt::LeftButton);
    QCOMPARE(c.boxes.texts(), QStringList{QStringLiteral("You must specify a computer address!\r\n"
                                                         "You must select a service!!\r\n"
                                                         "You must specify a e-mail address!!\r\n"
                                                         "You must specify a Subject!!\r\n"
                                                         "You must specify a message!!\r\n")});
    // The dialog stays open and nothing is written, so the user can fill in the fields.
    QVERIFY(d->isVisible());
    QCOMPARE(c.writes, 0);
  }

  void findServicesBranches_data() {
    QTest::addColumn<QString>("typed");
    // Empty means the ping gets no echo reply.
    QTest::addColumn<QString>("officialName");  // empty: no echo reply
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QStringList>("listing");  // computers whose services can be listed
    QTest::addColumn<QString>("field");        // the address field afterwards
    QTest::addColumn<int>("entries");
    // The box expected, or empty for none.
    QTest::addColumn<QString>("box");

    const QString ipBox = QStringLiteral(
        "The specified computer address did not work.\r\nTried with the IP number instead.\r\n"
        "Changed the computer address from \"srv\" to \"192.0.2.7\"");
    const QString nameBox = QStringLiteral(
        "The specified computer address did not work.\r\nTried with the computer name "
        "instead.\r\nChanged the computer address from \"192.0.2.7\" to \"srv.example\"");
    QTest::newRow("empty address is this machine")
        << ""
        << "localhost"
        << "127.0.0.1" << QStringList{"127.0.0.1"} << "127.0.0.1" << 2 << "";
    QTest::newRow("user at host pings the host")
        << "root@srv"
        << "srv"
        << "192.0.2.7" << QStringList{"root@srv"} << "root@srv" << 2 << "";
    QTest::newRow("no echo reply")
        << "srv"
        << ""
        << "" << QStringList{"srv"} << "srv" << 0 << "Unable to ping the specified computer";
    QTest::newRow("official name lists") << "srv"
                                         << "srv"
                                         << "192.0.2.7" << QStringList{"srv"} << "srv" << 2 << "";
    // The name "srv" cannot be listed but its IP number can, so the field changes to the number
    // and a box says so.
    QTest::newRow("official name fails, number lists")
        << "srv"
        << "srv"
        << "192.0.2.7" << QStringList{"192.0.2.7"} << "192.0.2.7" << 2 << ipBox;
    // Neither name nor number lists: the field keeps "srv", nothing is listed and no box is shown.
    QTest::newRow("official name and number fail")
        << "srv"
        << "srv"
        << "192.0.2.7" << QStringList{} << "srv" << 0 << "";
    QTest::newRow("number lists") << "192.0.2.7"
                                  << "srv.example"
                                  << "192.0.2.7" << QStringList{"192.0.2.7"} << "192.0.2.7" << 2
                                  << "";
    QTest::newRow("number fails, name lists")
        << "192.0.2.7"
        << "srv.example"
        << "192.0.2.7" << QStringList{"srv.example"} << "srv.example" << 2 << nameBox;
    // "Name unavailable" is the official name given back, and it cannot be listed either, so the
    // field keeps the number.
    QTest::newRow("number without reverse name lists nothing")
        << "192.0.2.7"
        << "Name unavailable"
        << "192.0.2.7" << QStringList{} << "192.0.2.7" << 0 << "";
    // The typed short name fails, the official name lists, so the field changes to "srv.example".
    QTest::newRow("short name whose official name differs")
        << "srv"
        << "srv.example"
        << "192.0.2.7" << QStringList{"srv.example"} << "srv.example" << 2
        << "The specified computer address did not work.\r\nTried with the computer name "
           "instead.\r\nChanged the computer address from \"srv\" to \"srv.example\"";
  }

  void findServicesBranches() {
    QFETCH(QString, typed);
    QFETCH(QString, officialName);
    QFETCH(QString, ip);
    QFETCH(QStringList, listing);
    QFETCH(QString, field);
    QFETCH(int, entries);
    QFETCH(QString, box);
    Console c;
    c.answers.clear();
    const QString asked = typed.isEmpty() ? QStringLiteral("127.0.0.1") : typed.section('@', -1);
    if (!officialName.isEmpty())
      c.answers[asked.toStdString()] = {officialName.toStdString(), ip.toStdString()};
    // Cleared so that only the computers named in listing have units.
    c.enumerator = {};
    for (const QString& computer : listing)
      c.enumerator.set(computer.toStdString(),
                       {{"b.service", "Beta", "active"}, {"a.service", "alpha", "inactive"}});
    MainWindow& w = c.started();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    ServiceEntryDialog* d = w.entryDialog();
    d->computerAddressEdit()->setText(typed);
    QTest::mouseClick(d->findServicesButton(), Qt::LeftButton);
    // Exactly one ping per Find services, at the host worked out above.
    QCOMPARE(c.pinged, std::vector<std::string>{asked.toStdString()});
    QCOMPARE(d->computerAddressEdit()->text(), field);
    QCOMPARE(d->serviceCombo()->count(), entries);
    QCOMPARE(d->serviceCombo()->currentIndex(), -1);
    if (entries > 0) {
      // "alpha" comes first although it is listed second and "B" sorts before "a" in plain byte
      // order; each entry shows the display name, then OWN and the upper-cased active state.
      QCOMPARE(d->serviceCombo()->itemText(0), QStringLiteral("alpha (OWN, INACTIVE)"));
      QCOMPARE(d->serviceCombo()->itemText(1), QStringLiteral("Beta (OWN, ACTIVE)"));
    }
    QCOMPARE(c.boxes.texts(), box.isEmpty() ? QStringList{} : QStringList{box});
  }

  void findServicesPingsTheHostAnAddressNames_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("pinged");  // empty: refused before ssh or a ping
    QTest::addColumn<QString>("box");
    // The alias dbalias resolves to srv through the Console's ssh configuration.
    QTest::newRow("ssh alias") << "dbalias"
                               << "srv"
                               << "";
    QTest::newRow("user at ssh alias") << "root@dbalias"
                                       << "srv"
                                       << "";
    QTest::newRow("user at host") << "root@srv"
                                  << "srv"
                                  << "";
    // srv2 has no alias and no ping answer, so it fails as an unreachable host.
    QTest::newRow("no alias") << "srv2"
                              << "srv2"
                              << "Unable to ping the specified computer";
    // An address beginning with "-" is refused before ssh or a ping, since ssh would read it as an
    // option.
    QTest::newRow("option for ssh")
        << "-oProxyCommand=touch x"
        << ""
        << "Invalid computer address \"-oProxyCommand=touch x\": it must not begin with \"-\"";
  }

  // An address that the agents reach over ssh (user@host, an alias of the user's ssh
  // configuration) is pinged at the host that ssh would connect to, and listed as typed.
  void findServicesPingsTheHostAnAddressNames() {
    QFETCH(QString, typed);
    QFETCH(QString, pinged);
    QFETCH(QString, box);
    Console c;
    c.answers.clear();
    // Only "srv" answers a ping.
    c.answers["srv"] = {"srv", "192.0.2.7"};
    c.enumerator = {};
    // Units are listed under the address as typed, so a successful find gives one entry.
    c.enumerator.set(typed.toStdString(), {{"b.service", "Beta", "active"}});
    MainWindow& w = c.started();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    ServiceEntryDialog* d = w.entryDialog();
    d->computerAddressEdit()->setText(typed);
    QTest::mouseClick(d->findServicesButton(), Qt::LeftButton);
    QCOMPARE(c.pinged, pinged.isEmpty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{pinged.toStdString()});
    QCOMPARE(c.boxes.texts(), box.isEmpty() ? QStringList{} : QStringList{box});
    // The address field is never rewritten here, not even for an alias.
    QCOMPARE(d->computerAddressEdit()->text(), typed);
    QCOMPARE(d->serviceCombo()->count(), box.isEmpty() ? 1 : 0);
  }

  void agentStateInTheStatusBar_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("button");
    // -1 means no unit is set in the fake control; 0 goes through unitIn's default and shows
    // UNKNOWN.
    QTest::newRow("not installed") << -1 << "Service not installed!" << true;
    QTest::newRow("stopped") << 1 << "Service status: STOPPED" << true;
    QTest::newRow("start pending") << 2 << "Service status: START/PENDING" << false;
    QTest::newRow("stop pending") << 3 << "Service status: STOP/PENDING" << false;
    QTest::newRow("running") << 4 << "Service status: RUNNING" << false;
    QTest::newRow("continue pending") << 5 << "Service status: CONTINUE/PENDING" << false;
    QTest::newRow("pause pending") << 6 << "Service status: PAUSE/PENDING" << false;
    QTest::newRow("paused") << 7 << "Service status: PAUSED" << false;
    QTest::newRow("unknown") << 0 << "Service status: UNKNOWN" << false;
  }

  void agentStateInTheStatusBar() {
    QFETCH(int, state);
    QFETCH(QString, text);
    QFETCH(bool, button);
    Console c;
    // An empty computer stands for this machine, where the agent's unit is looked up.
    if (state != -1) c.control.set("", "Statwell.service", unitIn(state));
    MainWindow& w = c.started();
    // Nothing until the first tick, which comes every five seconds.
    QCOMPARE(w.statusText()->text(), QString());
    QVERIFY(w.installButton()->isHidden());
    QVERIFY(w.agentStateTimer()->isActive());
    // The status bar refreshes from a timer every 5000 ms.
    QCOMPARE(w.agentStateTimer()->interval(), 5000);
    w.refreshAgentState();  // answered off the window's thread
    // QTRY waits for the answer from the worker thread to reach the status bar.
    QTRY_COMPARE(w.statusText()->text(), text);
    // The install button shows only when the agent is not installed or is stopped.
    QCOMPARE(!w.installButton()->isHidden(), button);
  }

  void startUpInstallsAnAgentThatIsNotInstalled_data() {
    QTest::addColumn<bool>("installed");
    QTest::newRow("not installed") << false;
    QTest::newRow("installed") << true;
  }

  // start() installs the agent when its unit is missing, and does nothing when the unit exists.
  void startUpInstallsAnAgentThatIsNotInstalled() {
    QFETCH(bool, installed);
    Console c;
    if (installed) c.control.set("", "Statwell.service", unitIn(qm::kStateStopped));
    MainWindow& w = c.started();
    QSignalSpy finished(w.commandRunner(), &qm::console::CommandRunner::finished);
    if (installed) {
      // No command is run within 100 ms when the unit is already installed.
      QVERIFY(!finished.wait(100));
      QVERIFY(c.commandsSeen().empty());
    } else {
      QTRY_COMPARE(finished.size(), 1);
      // One installer command, with the agent folder's StatwellAgent and "/INSTALL".
      QCOMPARE(c.commandsSeen(), (std::vector<std::vector<std::string>>{
                                     {"/opt/quorvex monitor/StatwellAgent", "/INSTALL"}}));
    }
    QVERIFY(c.boxes.boxes.empty());
  }

  void installButtonInstallsThenStarts_data() {
    QTest::addColumn<int>("before");
    QTest::addColumn<bool>("runsAfterwards");
    QTest::addColumn<int>("commands");
    QTest::addColumn<QString>("box");
    // -1 is no unit: install, then start, two commands; 1 is stopped: start only; 4 is running:
    // nothing at all.
    QTest::newRow("not installed, starts") << -1 << true << 2 << "Service started.";
    QTest::newRow("not installed, fails") << -1 << false << 2 << "Service could not be started.";
    QTest::newRow("stopped, starts") << 1 << true << 1 << "Service started.";
    QTest::newRow("running") << 4 << true << 0 << "";
  }

  void installButtonInstallsThenStarts() {
    QFETCH(int, before);
    QFETCH(bool, runsAfterwards);
    QFETCH(int, commands);
    QFETCH(QString, box);
    Console c;
    // holdStart below makes the start block, so the test can set the state seen after it.
    if (before != -1) c.control.set("", "Statwell.service", unitIn(before));
    c.holdStart = true;
    // window() without start(), so no start-up install adds a command.
    MainWindow& w = c.window();  // no start-up installation in this test
    QSignalSpy finished(w.commandRunner(), &qm::console::CommandRunner::finished);
    w.installOrStartAgent();  // the button itself shows only after the first status tick
    if (commands == 0) {
      QVERIFY(!finished.wait(100));
      QVERIFY(c.commandsSeen().empty());
      return;
    }
    // Every command has been sent and the start is blocked on the gate.
    QTRY_COMPARE(static_cast<int>(c.commandsSeen().size()), commands);
    // The state the console reads after the start must be set before the start is released.
    c.control.set("", "Statwell.service",
                  unitIn(runsAfterwards ? qm::kStateRunning : qm::kStateStopped));
    c.startGate.release();
    // One finished signal per command.
    QTRY_COMPARE(static_cast<int>(finished.size()), commands);
    QTRY_COMPARE(c.boxes.boxes.size(), std::size_t{1});
    QCOMPARE(c.boxes.texts(), QStringList{box});
    QCOMPARE(c.boxes.boxes[0].icon,
             runsAfterwards ? QMessageBox::Information : QMessageBox::Critical);
    // The installer and the start run on workers of their own, in either order.
    const auto seen = c.commandsSeen();
    const std::vector<std::string> start{"systemctl", "start", "Statwell.service"};
    const std::vector<std::string> install{"/opt/quorvex monitor/StatwellAgent", "/INSTALL"};
    // The start runs once; the installer runs once only when the unit was missing.
    QCOMPARE(std::count(seen.begin(), seen.end(), start), 1);
    QCOMPARE(std::count(seen.begin(), seen.end(), install), commands - 1);
  }

  void aFailedInstallationIsReportedWithTheInstallersError_data() {
    QTest::addColumn<bool>("byButton");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("errors");
    QTest::addColumn<QString>("why");
    QTest::newRow("at start-up") << false << 1 << "Failed to enable unit: Access denied\n"
                                 << "Failed to enable unit: Access denied";
    // The trailing newline of the installer's output is not part of the box, as the first row
    // shows.
    QTest::newRow("by the button") << true << 1 << "Failed to enable unit: Access denied"
                                   << "Failed to enable unit: Access denied";
    // An installer with no error output is reported by its exit status.
    QTest::newRow("silent installer") << true << 2 << ""
                                      << "The installer ended with exit status 2.";
    // Exit status 259 is taken as an installer still running after the 10 seconds waited.
    QTest::newRow("installer still running") << false << 259 << ""
                                             << "The installer did not finish within 10 seconds.";
  }

  void aFailedInstallationIsReportedWithTheInstallersError() {
    QFETCH(bool, byButton);
    QFETCH(int, result);
    QFETCH(QString, errors);
    QFETCH(QString, why);
    Console c;
    c.installResult = result;
    c.installErrors = errors.toStdString();
    // The button path uses a window that was never started; the start-up path installs from
    // start().
    MainWindow& w = byButton ? c.window() : c.started();
    if (byButton) w.installOrStartAgent();
    QTRY_COMPARE(c.boxes.boxes.size(), std::size_t{1});
    QCOMPARE(c.boxes.boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(c.boxes.texts()[0], QString::fromLatin1(qm::console::AgentController::kInstallFailed) +
                                     QStringLiteral("\r\n") + why);
    // No start follows a failed installation.
    QCOMPARE(c.commandsSeen().size(), std::size_t{1});
  }

  void aFailedStartSaysWhatSystemctlSaidInItsDetails_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("errors");
    QTest::addColumn<bool>("root");
    QTest::addColumn<QString>("detail");
    const QString command = QStringLiteral("systemctl start Statwell.service");
    // The user's name goes between "This console runs as " and this text, so it is matched in two
    // parts.
    const QString notRoot = QStringLiteral(", not as root: installing and starting");
    QTest::newRow("refused, with its words")
        << 1 << "Failed to start Statwell.service: Unit Statwell.service has a bad unit file\n"
        << true
        << command +
               " ended with exit status 1.\nFailed to start Statwell.service: Unit "
               "Statwell.service has a bad unit file";
    QTest::newRow("access denied, not root")
        << 4 << "Failed to start Statwell.service: Access denied" << false
        << command +
               " ended with exit status 4.\nFailed to start Statwell.service: Access "
               "denied\nThis console runs as " +
               notRoot;
    // Exit status 259 means systemctl did not finish in time.
    QTest::newRow("still starting")
        << 259 << "" << true << command + " did not finish within 10 seconds.";
    // Exit 0 while the fake unit stays stopped gives the journal hint.
    QTest::newRow("started, then stopped")
        << 0 << "" << true
        << command +
               " succeeded, but the service stopped again; its reason is in the journal: "
               "journalctl -u Statwell.service";
  }

  void aFailedStartSaysWhatSystemctlSaidInItsDetails() {
    QFETCH(int, result);
    QFETCH(QString, errors);
    QFETCH(bool, root);
    QFETCH(QString, detail);
    Console c;
    // The unit is installed but stopped, so only the start is run.
    c.control.set("", "Statwell.service", unitIn(qm::kStateStopped));
    c.startResult = result;
    c.startErrors = errors.toStdString();
    MainWindow& w = c.window();
    // Tells the agent controller whether this console may install units, standing in for running
    // as root.
    w.agent()->setMayInstallUnits(root);
    w.installOrStartAgent();
    QTRY_COMPARE(c.boxes.boxes.size(), std::size_t{1});
    // The box's fixed text stays as it is; the cause goes beside it.
    QCOMPARE(c.boxes.texts(), QStringList{QStringLiteral("Service could not be started.")});
    const QString shown = c.boxes.boxes[0].detail;
    if (root) {
      QCOMPARE(shown, detail);
    } else {
      // The real user's name is not known here, so the detail is checked before and after it.
      const QString user = detail.section(QStringLiteral("This console runs as "), 0, 0);
      QVERIFY2(shown.startsWith(user + QStringLiteral("This console runs as ")), qPrintable(shown));
      QVERIFY2(shown.contains(detail.section(QStringLiteral("This console runs as "), 1)),
               qPrintable(shown));
    }
  }

  void aFailedInstallationByAUserWhoIsNotRootSaysSo_data() {
    QTest::addColumn<bool>("root");
    QTest::newRow("root") << true;
    QTest::newRow("not root") << false;
  }

  // Only a console that may not install units adds the root hint to the box's detail.
  void aFailedInstallationByAUserWhoIsNotRootSaysSo() {
    QFETCH(bool, root);
    Console c;
    c.installResult = 1;
    c.installErrors = "Failed to enable unit: Access denied";
    MainWindow& w = c.window();
    w.agent()->setMayInstallUnits(root);
    w.installOrStartAgent();
    QTRY_COMPARE(c.boxes.boxes.size(), std::size_t{1});
    QCOMPARE(c.boxes.texts()[0], QString::fromLatin1(qm::console::AgentController::kInstallFailed) +
                                     QStringLiteral("\r\nFailed to enable unit: Access denied"));
    if (root)
      QCOMPARE(c.boxes.boxes[0].detail, QString());
    else
      QVERIFY2(c.boxes.boxes[0].detail.contains(
                   QStringLiteral(", not as root: installing and starting the agent's unit needs "
                                  "root. Start the console as root")),
               qPrintable(c.boxes.boxes[0].detail));
  }

  // The typed settings are saved before the start, with one write, and then systemctl starts the
  // stopped unit.
  void installButtonSavesTheSettingsPageFirst() {
    Console c;
    c.control.set("", "Statwell.service", unitIn(qm::kStateStopped));
    MainWindow& w = c.window();
    w.checkIntervalEdit()->setValue(45);
    w.smtpAddressEdit()->setText(QStringLiteral("mail.example.org"));
    w.installOrStartAgent();
    QTRY_COMPARE(c.boxes.boxes.size(), std::size_t{1});
    QCOMPARE(c.settingsFile.settings().checkInterval, 45);
    QCOMPARE(c.settingsFile.settings().smtpAddress, std::string("mail.example.org"));
    QCOMPARE(c.writes, 1);
    QCOMPARE(c.commandsSeen(),
             (std::vector<std::vector<std::string>>{{"systemctl", "start", "Statwell.service"}}));
  }

  void checkIntervalIsHeldWithinItsBounds_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("shown");
    // The interval stays within 1 to 9000: 0 becomes 1, and 9001 or 123456 become 9000.
    QTest::newRow("zero") << "0" << 1;
    QTest::newRow("above") << "9001" << 9000;
    QTest::newRow("far above") << "123456" << 9000;
    QTest::newRow("within") << "45" << 45;
  }

  void checkIntervalIsHeldWithinItsBounds() {
    QFETCH(QString, typed);
    QFETCH(int, shown);
    Console c;
    MainWindow& w = c.started();
    w.pages()->setCurrentIndex(1);
    QSpinBox* interval = w.checkIntervalEdit();
    interval->setFocus();
    interval->selectAll();
    QTest::keyClicks(interval, typed);
    // Leaving the field makes the spin box correct the typed value.
    w.smtpAddressEdit()->setFocus();  // leaving the field
    QTest::keyClick(interval, Qt::Key_Return);
    QCOMPARE(interval->value(), shown);
    QCOMPARE(interval->text(), QString::number(shown));
    QTest::mouseClick(w.saveSettingsButton(), Qt::LeftButton);
    // The corrected value is the one saved.
    QCOMPARE(c.settingsFile.settings().checkInterval, shown);
  }

  // The fields are filled from the file, and a save writes exactly the changed fields.
  void saveSettingsWritesTheFieldsAndSaysSo() {
    Console c;
    qm::Settings s;
    s.smtpAddress = "mail.example.org";
    s.smtpUserId = "console";
    s.fromEmail = "from@example.org";
    s.smtpPort = 2525;
    s.checkInterval = 60;
    c.settingsFile.setSettings(s);
    MainWindow& w = c.started();
    QCOMPARE(w.smtpAddressEdit()->text(), QStringLiteral("mail.example.org"));
    QCOMPARE(w.smtpUserIdEdit()->text(), QStringLiteral("console"));
    QCOMPARE(w.fromEmailEdit()->text(), QStringLiteral("from@example.org"));
    QCOMPARE(w.smtpPortEdit()->value(), 2525);
    QCOMPARE(w.checkIntervalEdit()->value(), 60);
    w.smtpAddressEdit()->setText(QStringLiteral("other.example.org"));
    w.smtpPortEdit()->setValue(587);
    QTest::mouseClick(w.saveSettingsButton(), Qt::LeftButton);
    s.smtpAddress = "other.example.org";
    s.smtpPort = 587;
    // The whole Settings compare equal: only the address and port changed.
    QCOMPARE(c.settingsFile.settings(), s);
    QCOMPARE(c.writes, 1);
    QCOMPARE(c.boxes.texts(),
             QStringList{QStringLiteral("The service has been updatet with the new settings")});
    QCOMPARE(c.boxes.boxes[0].icon, QMessageBox::Information);
  }

  // The test mail uses the fields as typed without saving them, and sends to the From address.
  void testMailUsesTheFieldsAsTheyStand() {
    Console c;
    MainWindow& w = c.started();
    w.smtpAddressEdit()->setText(QStringLiteral("mail.example.org"));
    w.smtpUserIdEdit()->setText(QStringLiteral("console"));
    w.fromEmailEdit()->setText(QStringLiteral("admin@example.org"));
    w.smtpPortEdit()->setValue(2525);
    const auto before = c.settingsFile.settings();
    QTest::mouseClick(w.testMailButton(), Qt::LeftButton);
    QTRY_COMPARE(c.boxes.boxes.size(), std::size_t{1});
    QVERIFY(c.boxes.texts()[0].contains(QStringLiteral(": A test e-mail was successfully sent, ")));
    QVERIFY(w.testMailButton()->isEnabled());
    QCOMPARE(c.transport->sent.size(), std::size_t{1});
    QCOMPARE(c.transport->sent[0].server.port, 2525);
    QCOMPARE(c.transport->sent[0].message.recipients,
             std::vector<std::string>{"admin@example.org"});
    QCOMPARE(c.settingsFile.settings(), before);

    // The fake transport then fails with this server reply.
    c.transport->failWith = "421 closing";
    QTest::mouseClick(w.testMailButton(), Qt::LeftButton);
    QTRY_COMPARE(c.boxes.boxes.size(), std::size_t{2});
    QVERIFY(c.boxes.texts()[1].contains(
        QStringLiteral(": Test e-mail could not be sent to: admin@example.org\r\n\r\n")));
    // The server's reply is the failure box's detail; a sent mail has none.
    QCOMPARE(c.boxes.boxes[0].detail, QString());
    QCOMPARE(c.boxes.boxes[1].detail, QStringLiteral("421 closing"));
  }

  // A truncated XML file is reported with its path and position, and never written over.
  void aBrokenSettingsFileIsShownAndKeptAsItIs() {
    Console c;
    const std::string path = c.settingsFile.path().string();
    const std::string broken = "<detect><servicedetect><computer address=";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << broken;
    MainWindow& w = c.started();
    QCOMPARE(c.boxes.boxes.size(), std::size_t{2});  // the grid and the settings page
    QCOMPARE(c.boxes.boxes[0].icon, QMessageBox::Critical);
    QVERIFY(!c.boxes.boxes[0].text.isEmpty());
    // The file and the place in it are the box's detail.
    QVERIFY2(c.boxes.boxes[0].detail.contains(QString::fromStdString(path)) &&
                 c.boxes.boxes[0].detail.contains(QStringLiteral("line 1")),
             qPrintable(c.boxes.boxes[0].detail));
    // The grid falls back to its single empty row.
    QCOMPARE(w.grid()->rowCount(), 1);

    // Saving settings into a file that cannot be read gives a Critical box instead of a write.
    QTest::mouseClick(w.saveSettingsButton(), Qt::LeftButton);
    QCOMPARE(c.boxes.boxes.back().icon, QMessageBox::Critical);
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    ServiceEntryDialog* d = w.entryDialog();
    QTest::mouseClick(d->findServicesButton(), Qt::LeftButton);
    // Find services on the empty address listed three units, so index 0 exists.
    d->serviceCombo()->setCurrentIndex(0);
    d->mailAddressEdit()->setText(QStringLiteral("a@b"));
    const std::size_t shown = c.boxes.boxes.size();
    QTest::mouseClick(d->okButton(), Qt::LeftButton);
    QCOMPARE(c.boxes.boxes.size(), shown + 1);
    QCOMPARE(c.boxes.boxes.back().icon, QMessageBox::Critical);
    // The dialog stays open after the failed save, keeping what was typed.
    QVERIFY(d->isVisible());
    std::ifstream in(path, std::ios::binary);
    // The file's bytes are still the broken text.
    QCOMPARE(std::string(std::istreambuf_iterator<char>(in), {}), broken);
  }

  void aFileChangedBehindTheWindowShowsAndTypedTextStays_data() {
    QTest::addColumn<bool>("inPlace");  // an editor writing the file itself, not by rename
    QTest::addColumn<bool>("removedFirst");
    QTest::newRow("replaced by rename") << false << false;
    QTest::newRow("written in place") << true << false;
    // The file vanishes first; the grid empties, then the same text is written back before the
    // change.
    QTest::newRow("removed, then written anew") << false << true;
  }

  void aFileChangedBehindTheWindowShowsAndTypedTextStays() {
    QFETCH(bool, inPlace);
    QFETCH(bool, removedFirst);
    Console c;
    // The service name "cron" has no suffix; the grid compares it as written.
    c.settingsFile.addService(entry("10.0.0.1", "cron", "Cron"));
    MainWindow& w = c.started();
    c.selectRowOf(QStringLiteral("10.0.0.1"), QStringLiteral("cron"));
    // An Add dialog open with text typed into it, and one field of the settings page typed into.
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    ServiceEntryDialog* d = w.entryDialog();
    d->computerAddressEdit()->setText(QStringLiteral("typed.example.org"));
    d->mailAddressEdit()->setText(QStringLiteral("typed@example.org"));
    w.smtpUserIdEdit()->setText(QStringLiteral("typed user"));

    // Another console (a settings file object of its own) changes the file; or an editor writes
    // the same into it in place, after drafting it in a file beside it (a change in the folder
    // that is not the settings file's).
    const std::filesystem::path draft =
        c.folder.filePath(QStringLiteral("draft.xml")).toStdString();
    if (inPlace) std::filesystem::copy_file(c.settingsFile.path(), draft);
    if (removedFirst) {
      std::ifstream in(c.settingsFile.path(), std::ios::binary);
      const std::string before(std::istreambuf_iterator<char>(in), {});
      std::filesystem::remove(c.settingsFile.path());
      QTRY_COMPARE(c.cell(0, 1), QString());
      std::ofstream(c.settingsFile.path(), std::ios::binary) << before;
    }
    // A second SettingsFile object, so the change does not come through the window's own file
    // object.
    statwell::console::SettingsFile other;
    other.setPath(inPlace ? draft : c.settingsFile.path());
    other.addService(entry("10.0.0.2", "atd", "At"));
    qm::Settings s = other.settings();
    s.smtpAddress = "new.example.org";
    s.smtpUserId = "file user";
    s.checkInterval = 90;
    other.setSettings(s);
    if (inPlace) {
      std::ifstream in(draft, std::ios::binary);
      const std::string text(std::istreambuf_iterator<char>(in), {});
      std::ofstream(c.settingsFile.path(), std::ios::binary | std::ios::trunc) << text;
    }

    // The window notices the file change by itself, since no checkSettingsFile is called.
    QTRY_COMPARE(w.grid()->rowCount(), 2);
    QTRY_COMPARE(w.smtpAddressEdit()->text(), QStringLiteral("new.example.org"));
    // "atd" now sorts before "cron".
    QCOMPARE(c.cell(0, 1), QStringLiteral("atd"));
    QCOMPARE(c.cell(1, 1), QStringLiteral("cron"));
    // Fields the user did not type into take the file's new values.
    QCOMPARE(w.checkIntervalEdit()->value(), 90);
    // What the user typed is theirs until saved or cancelled.
    QCOMPARE(w.smtpUserIdEdit()->text(), QStringLiteral("typed user"));
    QVERIFY(d->isVisible());
    QCOMPARE(d->computerAddressEdit()->text(), QStringLiteral("typed.example.org"));
    QCOMPARE(d->mailAddressEdit()->text(), QStringLiteral("typed@example.org"));
    // The row the user had selected is still the selected one.
    if (removedFirst) {
      // The missing file was said; the settings page kept its fields meanwhile.
      QVERIFY(!c.boxes.boxes.empty());
    } else {
      // Selection is kept across the reload; the removed file case shows a box instead.
      QCOMPARE(c.cell(w.selectedRow(), 1), QStringLiteral("cron"));
      QVERIFY(c.boxes.boxes.empty());
    }
    d->reject();
  }

  void writesWaitForTheSettingsFileLock() {
    Console c;
    // Waits at most 50 ms for the settings file lock.
    c.parts.settingsWrite = statwell::lockedWrites(c.settingsFile, 50ms);
    MainWindow& w = c.started();
    const qm::Settings before = c.settingsFile.settings();
    {
      // Another writer holds the lock for longer than the console waits.
      qm::platform::FileLock other = qm::lockSettingsFile(c.settingsFile.path());
      w.smtpAddressEdit()->setText(QStringLiteral("changed.example.org"));
      QTest::mouseClick(w.saveSettingsButton(), Qt::LeftButton);
      QCOMPARE(c.boxes.boxes.size(), std::size_t{1});
      QCOMPARE(c.boxes.boxes[0].icon, QMessageBox::Critical);
      // The timed-out save changed nothing in the file.
      QCOMPARE(c.settingsFile.settings(), before);
    }
    QTest::mouseClick(w.saveSettingsButton(), Qt::LeftButton);
    QCOMPARE(c.settingsFile.settings().smtpAddress, std::string("changed.example.org"));
    QCOMPARE(c.boxes.texts().last(),
             QStringLiteral("The service has been updatet with the new settings"));
  }

  void messageTypingStopsAt160Characters() {
    Console c;
    MainWindow& w = c.started();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    ServiceEntryDialog* d = w.entryDialog();
    d->setMessage(QString());
    QTest::keyClicks(d->messageEdit(), QString(170, QLatin1Char('x')));
    // Typing 170 characters stops at 160.
    QCOMPARE(d->messageEdit()->toPlainText().size(), 160);
  }

  // A 200-character body from the file is kept, but typing may not make it longer than it is.
  void aLongerMessageFromTheFileIsKeptUntilTheUserShortensIt() {
    Console c;
    WatchedService s = entry("host", "cron.service", "Cron");
    s.body = std::string(200, 'a');
    c.settingsFile.addService(s);
    MainWindow& w = c.started();
    w.grid()->selectRow(0);
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    ServiceEntryDialog* d = w.entryDialog();
    QPlainTextEdit* memo = d->messageEdit();
    memo->setFocus();
    memo->moveCursor(QTextCursor::End);
    QTest::keyClick(memo, Qt::Key_B);  // no room for more: the text stays as the file has it
    QCOMPARE(memo->toPlainText(), QString(200, QLatin1Char('a')));
    memo->moveCursor(QTextCursor::Start);
    QTest::keyClick(memo, Qt::Key_B);  // nor at its beginning
    QCOMPARE(memo->toPlainText(), QString(200, QLatin1Char('a')));
    // Delete at the start removes one "a", leaving 199; "b" then fits, "c" does not: "b" followed
    // by 199 "a".
    QTest::keyClick(memo, Qt::Key_Delete);  // shortened by one
    QTest::keyClick(memo, Qt::Key_B);       // which takes no more than that one back
    QTest::keyClick(memo, Qt::Key_C);
    QCOMPARE(memo->toPlainText(), QStringLiteral("b") + QString(199, QLatin1Char('a')));
    QTest::mouseClick(d->okButton(), Qt::LeftButton);
    QCOMPARE(c.settingsFile.watchedServices()[0].body, "b" + std::string(199, 'a'));
  }

  // 41 rows, so the grid can scroll; "unit120.service" is on both host and host-b.
  void aReloadKeepsTheSelectedRowAndTheScrollPosition() {
    Console c;
    for (int i = 0; i < 40; ++i)
      c.settingsFile.addService(entry("host", "unit" + std::to_string(100 + i) + ".service", "u"));
    // The same service on two computers: the row is told by computer and service.
    c.settingsFile.addService(entry("host-b", "unit120.service", "u"));
    MainWindow& w = c.started();
    c.selectRowOf(QStringLiteral("host-b"), QStringLiteral("unit120.service"));
    w.grid()->verticalScrollBar()->setValue(w.grid()->verticalScrollBar()->maximum() / 2);
    const int scrolled = w.grid()->verticalScrollBar()->value();
    QVERIFY(scrolled > 0);
    // The agent (or another console) rewrites the file.
    c.settingsFile.addService(entry("host", "aaa.service", "first in the grid"));
    // The added entry "aaa.service" goes to row 0 and pushes every row down by one.
    w.checkSettingsFile();
    QCOMPARE(c.cell(0, 1), QStringLiteral("aaa.service"));
    // The selection follows the same computer and unit, and the scroll position stays where it
    // was.
    QCOMPARE(w.selectedKeys(), (QList<QStringList>{{"host-b", "unit120.service"}}));
    QCOMPARE(w.grid()->verticalScrollBar()->value(), scrolled);
  }

  // Opening an edit and pressing OK without a change writes nothing and leaves the file untouched.
  void editThenOkWithNothingChangedWritesNothing() {
    Console c;
    c.settingsFile.addService(entry("host", "cron.service", "cron", {0}));
    c.settingsFile.addService(entry("host", "ssh.service", "ssh"));
    const auto before = qm::guitest::fileState(c.settingsFile.path());
    MainWindow& w = c.started();
    c.selectRowOf(QStringLiteral("host"), QStringLiteral("cron.service"));
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    QTest::mouseClick(w.entryDialog()->okButton(), Qt::LeftButton);
    QVERIFY(!w.entryDialog()->isVisible());
    QCOMPARE(c.writes, 0);
    QVERIFY(qm::guitest::fileState(c.settingsFile.path()) == before);
    // Install / Start with the settings as the file has them writes none either.
    c.control.set("", "Statwell.service", unitIn(qm::kStateRunning));
    w.installOrStartAgent();
    QCOMPARE(c.writes, 0);
    QVERIFY(qm::guitest::fileState(c.settingsFile.path()) == before);
  }

  void aChangedEntryKeepsWhatTheAgentRecorded() {
    Console c;
    c.settingsFile.addService(entry("host", "cron.service", "cron", {0}));
    c.settingsFile.addService(entry("host", "ssh.service", "ssh"));
    // The agent's last status, which the console does not write.
    std::string text = qm::guitest::fileState(c.settingsFile.path()).bytes;
    // Inserts an attribute that the console does not write itself, just before cron.service's
    // name.
    const auto at = text.find("name=\"cron.service\"");
    QVERIFY(at != std::string::npos);
    text.insert(at, "laststatus=\"RUNNING\" ");
    std::ofstream(c.settingsFile.path(), std::ios::binary | std::ios::trunc) << text;
    MainWindow& w = c.started();
    c.selectRowOf(QStringLiteral("host"), QStringLiteral("cron.service"));
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    w.entryDialog()->subjectEdit()->setText(QStringLiteral("changed"));
    QTest::mouseClick(w.entryDialog()->okButton(), Qt::LeftButton);
    QCOMPARE(c.writes, 1);
    const std::string after = qm::guitest::fileState(c.settingsFile.path()).bytes;
    // The rewrite keeps the unknown attribute and the entries' order.
    QVERIFY(after.find("laststatus=\"RUNNING\"") != std::string::npos);
    QVERIFY(after.find("cron.service") < after.find("ssh.service"));
  }

  void aHeldLockLeavesTheWindowTakingInput() {
    Console c;
    // Waits up to 300 ms, long enough for the timer below to fire during the wait.
    c.parts.settingsWrite = statwell::lockedWrites(c.settingsFile, 300ms);
    MainWindow& w = c.started();
    w.smtpAddressEdit()->setText(QStringLiteral("mail.example.org"));
    // Taken in this process, so the box must name this process's id as the holder.
    qm::platform::FileLock other = qm::lockSettingsFile(c.settingsFile.path());
    bool tookInput = false;
    // Fires from the event loop that runs while the save waits: the pages are disabled while the
    // window keeps taking events.
    QTimer::singleShot(0, &w, [&] {
      // While the save waits for the lock: the window's loop runs, its pages wait.
      tookInput = !w.pages()->isEnabled();
    });
    QTest::mouseClick(w.saveSettingsButton(), Qt::LeftButton);
    QVERIFY(tookInput);
    // The pages are enabled again once the save gives up.
    QVERIFY(w.pages()->isEnabled());
    QCOMPARE(c.boxes.boxes.size(), std::size_t{1});
    QCOMPARE(c.boxes.boxes[0].icon, QMessageBox::Critical);
    // The holder is named.
    QVERIFY2(c.boxes.boxes[0].text.contains(
                 QStringLiteral("held by process %1").arg(QCoreApplication::applicationPid())),
             qPrintable(c.boxes.boxes[0].text));
    // Nothing was saved; the address is still empty.
    QCOMPARE(c.settingsFile.settings().smtpAddress, std::string());
  }

  void everyFieldHasANameAndAShortcut() {
    Console c;
    MainWindow& w = c.started();
    // Every field of the settings page and of the dialog has an accessible name.
    QCOMPARE(qm::guitest::fieldsWithoutNames(w.pages()->widget(1)), QStringList());
    QCOMPARE(qm::guitest::fieldsWithoutNames(w.entryDialog()), QStringList());
    QCOMPARE(w.smtpAddressEdit()->accessibleName(), QStringLiteral("SMTP Server Address"));
    QCOMPARE(w.smtpUserIdEdit()->accessibleName(), QStringLiteral("SMTP Server User ID"));
    // The dialog lists the placeholders, the new ones too.
    bool listed = false;
    // Some label of the dialog lists all three placeholders.
    for (const QLabel* label : w.entryDialog()->findChildren<QLabel*>())
      listed |= label->text().contains(QStringLiteral("[hostname]")) &&
                label->text().contains(QStringLiteral("[time]")) &&
                label->text().contains(QStringLiteral("[laststatus]"));
    QVERIFY(listed);
  }

  void installStartIsDisabledWhileItWorks() {
    Console c;
    c.control.set("", "Statwell.service", unitIn(qm::kStateStopped));
    c.holdStart = true;
    MainWindow& w = c.started();
    // The start is held, so the button stays disabled until the gate is released.
    w.installOrStartAgent();
    QVERIFY(!w.installButton()->isEnabled());
    QTRY_COMPARE(c.commandsSeen().size(), std::size_t{1});
    // The button is disabled, so this call must not send a second start.
    w.installOrStartAgent();  // a second press while it works does nothing
    c.startGate.release();
    QTRY_VERIFY(w.installButton()->isEnabled());
    // Only the first start was sent.
    QCOMPARE(c.commandsSeen().size(), std::size_t{1});
  }

  void thePasswordIsNeverShown() {
    Console c;
    // The password file sits beside Statwell.xml.
    const std::filesystem::path passwordFile =
        c.settingsFile.path().parent_path() / "Statwell.smtp-password";
    MainWindow& w = c.started();
    QCOMPARE(w.smtpPasswordEdit()->echoMode(), QLineEdit::Password);
    QCOMPARE(w.smtpPasswordEdit()->placeholderText(), QStringLiteral("(no password stored)"));
    w.smtpPasswordEdit()->setText(QStringLiteral("s3cret"));
    QTest::mouseClick(w.saveSettingsButton(), Qt::LeftButton);
    QCOMPARE(c.boxes.boxes.size(), std::size_t{1});
    // Until the password store is in the build, saving says so and keeps what was typed.
    if (c.boxes.boxes[0].text.contains(QStringLiteral("not supported yet"))) {
      QCOMPARE(w.smtpPasswordEdit()->text(), QStringLiteral("s3cret"));
      return;
    }
    QCOMPARE(c.boxes.boxes[0].icon, QMessageBox::Information);
    // The password goes into its own file and never into the settings file.
    QCOMPARE(qm::guitest::fileState(passwordFile).bytes.substr(0, 6), std::string("s3cret"));
    QVERIFY(qm::guitest::fileState(c.settingsFile.path()).bytes.find("s3cret") ==
            std::string::npos);
    // The field stays empty and says that one is stored.
    QCOMPARE(w.smtpPasswordEdit()->text(), QString());
    QCOMPARE(w.smtpPasswordEdit()->placeholderText(), QStringLiteral("(a password is stored)"));
  }

  void theGridShowsEachServicesStateAndLastAlert() {
    Console c;
    qm::fake::FakeServiceControl grid;
    grid.set("host", "cron.service", unitIn(qm::kStateRunning));
    // "not-found" makes the grid show UNKNOWN, with "not found" as the tooltip.
    grid.set("host", "nosuch.service", {"not-found", "inactive", "dead"});
    c.parts.gridControl = &grid;
    qm::fake::FakeJournalReader journal;
    const auto alert = [](std::string id, std::string identifier, std::string computer,
                          std::string service, std::string state, std::uint64_t at) {
      // The time is given in seconds and multiplied by 1000000.
      return JournalEntry{at * 1000000,
                          {{"MESSAGE_ID", std::move(id)},
                           {"SYSLOG_IDENTIFIER", std::move(identifier)},
                           {"QM_COMPUTER", std::move(computer)},
                           {"QM_SERVICE", std::move(service)},
                           {"QM_STATE", std::move(state)},
                           {"QM_SUBJECT", "cron stopped"}}};
    };
    // Two Statwell entries for cron.service; the later one, kKept with RUNNING, is the one the
    // grid shows.
    journal.journals[""] = {alert(std::string(qm::history::kDelivered), "Statwell", "host",
                                  "cron.service", "STOPPED", 1700000000),
                            alert(std::string(qm::history::kKept), "Statwell", "host",
                                  "cron.service", "RUNNING", 1700000100),
                            // The event watch's history is not this console's.
                            alert(std::string(qm::history::kDelivered), "Logwell", "host",
                                  "nosuch.service", "X", 1700000200)};
    // Each reader is made from journal, which must still exist when the window asks for a reader.
    c.parts.makeHistoryReader = [&journal] {
      return std::make_unique<qm::fake::FakeJournalReader>(journal);
    };
    c.settingsFile.addService(entry("host", "cron.service", "cron"));
    c.settingsFile.addService(entry("host", "nosuch.service", "misspelt"));
    MainWindow& w = c.started();
    // States are asked off the window's thread, so the first cell is waited for.
    QTRY_COMPARE(c.cell(0, MainWindow::kStateColumn), QStringLiteral("RUNNING"));
    QCOMPARE(c.cell(1, MainWindow::kStateColumn), QStringLiteral("UNKNOWN"));
    QCOMPARE(w.grid()->item(1, MainWindow::kStateColumn)->toolTip(), QStringLiteral("not found"));
    // The newest history entry of the entry: its alert is kept for another attempt.
    QVERIFY2(c.cell(0, MainWindow::kLastAlertColumn).endsWith(QStringLiteral("RUNNING, kept")),
             qPrintable(c.cell(0, MainWindow::kLastAlertColumn)));
    QVERIFY(w.grid()
                ->item(0, MainWindow::kLastAlertColumn)
                ->toolTip()
                .contains(QStringLiteral("cron stopped")));
    // The Logwell entry names nosuch.service, yet its row shows no alert.
    QCOMPARE(c.cell(1, MainWindow::kLastAlertColumn), QString());
  }

  void textsFitInTheirPlaces_data() {
    QTest::addColumn<int>("points");
    QTest::newRow("default font") << 0;
    QTest::newRow("14 pt") << 14;
  }

  void textsFitInTheirPlaces() {
    QFETCH(int, points);
    std::optional<qm::guitest::ApplicationFont> font;
    // Only a size above 0 changes the application font; 0 keeps the default.
    if (points > 0) font.emplace(points);
    Console c;
    MainWindow& w = c.started();
    // At the smallest size the window and the dialog can be given.
    w.resize(w.minimumSize());
    QVERIFY(w.minimumSize().width() >= 600 && w.minimumSize().height() >= 320);
    // No unit is set, so the agent counts as not installed and its button shows, making the
    // settings page's row wider.
    w.refreshAgentState();
    QTRY_VERIFY(!w.installButton()->isHidden());  // the widest row of the settings page
    for (int page = 0; page < 2; ++page) {
      w.pages()->setCurrentIndex(page);
      QApplication::processEvents();
      const QStringList cut = qm::guitest::cutTexts(w.pages()->currentWidget());
      QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
      // Names the picture with the page number and font size, for example "Statwell-page1-14pt".
      qm::guitest::keepPicture(
          &w,
          QStringLiteral("%1-page%2-%3pt").arg(QStringLiteral("Statwell")).arg(page).arg(points));
    }
    auto& d = *w.entryDialog();
    d.show();
    // The dialog is checked at its smallest suggested size.
    d.resize(d.minimumSizeHint());
    QApplication::processEvents();
    const QStringList cut = qm::guitest::cutTexts(&d);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
    qm::guitest::keepPicture(&d, QStringLiteral("Statwell-dialog-%1pt").arg(points));
    d.reject();
  }

  // The first Console's block closes its window and destroys it before the second one reads the
  // saved view.
  void theWindowKeepsItsSizeAndColumnWidthsBetweenRuns() {
    {
      Console c;
      MainWindow& w = c.started();
      w.resize(830, 640);
      w.grid()->setColumnWidth(0, 222);
      // Closing the window saves its size and the grid's column widths.
      QVERIFY(w.close());
    }
    Console c;
    MainWindow& w = c.started();
    // A new window restores both.
    QCOMPARE(w.size(), QSize(830, 640));
    QCOMPARE(w.grid()->columnWidth(0), 222);
    QSettings().remove(QString::fromLatin1(MainWindow::kViewGroup));  // the next test's first run
  }
};

QM_GUI_TEST(StatwellConsoleTest)

#include "StatwellConsoleTest.moc"
