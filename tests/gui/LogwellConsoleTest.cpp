/*
 * Drives the console's main window and its event entry dialog through the user's steps, against a
 * settings file in a temporary folder and fakes for the journal, the service manager, the command
 * runner, the mail transport and the message boxes. Each test slot builds its own Console, so no
 * state carries from one test to the next, and the window is only made on the first call to
 * window(), which lets a test change the fakes, the parts or the file first. Slots ending in _data
 * feed rows to the slot of the same name. Single-shot timers fired from the window's event loop
 * during a blocking click let a test look at the window mid-operation, and semaphores hold
 * worker-side calls until the test lets them go.
 */
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>

#include "GuiTestSupport.h"
#include "TestRegistry.h"
#include "common/AlertHistory.h"
#include "common/ServiceStatus.h"
#include "common/SettingsFileLock.h"
#include "logwell/console/EventEntryDialog.h"
#include "logwell/console/MainWindow.h"
#include "platform/fake/FakeJournalReader.h"
#include "platform/fake/FakeMailTransport.h"
#include "platform/fake/FakeServiceControl.h"

using namespace std::chrono_literals;
using logwell::EventEntryDialog;
using logwell::MainWindow;
using logwell::WatchedEvent;
using qm::platform::JournalEntry;
using qm::platform::UnitProperties;

namespace {

// Syslog facility codes as the SYSLOG_FACILITY field carries them (0 kernel, 3 daemon, 4 auth);
// the tests expect the dialog to list these logs as "kern", "daemon" and "auth".
constexpr int kKern = 0, kDaemon = 3, kAuth = 4;

// A syslog record of the journal.
JournalEntry record(int facility, int priority, std::string identifier) {
  // The tests expect the listing to name an event by PRIORITY and SYSLOG_IDENTIFIER: record(kAuth,
  // 3, "sshd") shows as "3: sshd  (Error)" under "auth", and priority 4 with "sudo" as "4: sudo
  // (Warning)".
  return {0,
          {{"_TRANSPORT", "syslog"},
           {"SYSLOG_FACILITY", std::to_string(facility)},
           {"PRIORITY", std::to_string(priority)},
           {"SYSLOG_IDENTIFIER", std::move(identifier)},
           {"MESSAGE", "text"}}};
}

// Only computer, log and event vary; the mail address, the subject template and a body of two
// lines joined by CRLF are the same for every entry, so tests can compare whole rows and the
// flattened message.
WatchedEvent watched(std::string computer, std::string log, std::string event) {
  return {std::move(computer),        std::move(log),        std::move(event), "ops@example.org",
          "[event] ([computername])", "line one\r\nline two"};
}

// Translates a service state constant into the unit properties the fake service manager reports;
// agentStateInTheStatusBar expects each of these to come back as the matching status text.
UnitProperties unitIn(int state) {
  switch (state) {
    case qm::kStateStopped:
      return {"loaded", "inactive", "running"};
    case qm::kStateStartPending:
      return {"loaded", "activating", "running"};
    case qm::kStateStopPending:
      return {"loaded", "deactivating", "running"};
    case qm::kStateRunning:
      return {"loaded", "active", "running"};
    // The pending and paused states are told apart only by the third field: thawing, freezing or
    // frozen while the unit is active.
    case qm::kStateContinuePending:
      return {"loaded", "active", "thawing"};
    case qm::kStatePausePending:
      return {"loaded", "active", "freezing"};
    case qm::kStatePaused:
      return {"loaded", "active", "frozen"};
  }
  // Any value matching no case, such as the row named "unknown" passes, gives an active state no
  // case above uses; the status bar is expected to show that as UNKNOWN.
  return {"loaded", "maintenance", "running"};
}

// A journal whose reads wait until the test opens the gate (or a bound passes), so that a test
// can look at the window while a listing runs.
class GatedJournalReader : public qm::fake::FakeJournalReader {
 public:
  // Copies the fake journal as it stands, so each reader sees the records the test set before the
  // listing started.
  explicit GatedJournalReader(const FakeJournalReader& journal, std::binary_semaphore* gate)
      : FakeJournalReader(journal), gate_(gate) {}
  std::optional<JournalEntry> previous() override {
    // Waits for the gate only while it has not yet been taken: once a read takes it, gate_ becomes
    // null and later reads go straight through; if 10 s pass without a release, gate_ stays set
    // and the next read waits again.
    if (gate_ && gate_->try_acquire_for(10s)) gate_ = nullptr;
    return FakeJournalReader::previous();
  }

 private:
  // Points at Console::gate and does not own it; aListingCanBeCancelledAtOnce releases that gate
  // at its end so a read still waiting returns at once rather than after the bound.
  std::binary_semaphore* gate_;
};

// A journal without end whose records all belong to the "auth" log: a listing that is not told
// to stop reads it for ever. Says when it is gone, which is when its listing has ended.
class EndlessJournalReader : public qm::platform::JournalReader {
 public:
  // The flag is shared with the test, which keeps its own copy and so can still read it after the
  // listing has dropped and destroyed this reader.
  explicit EndlessJournalReader(std::shared_ptr<std::atomic<bool>> gone) : gone_(std::move(gone)) {}
  // Setting the flag here is the only way the test learns that the listing let its reader go.
  ~EndlessJournalReader() override { *gone_ = true; }
  void open(const std::string&) override {}
  void close() noexcept override {}
  void select(const std::vector<std::string>&, const std::vector<std::string>&) override {}
  void seekRealtime(std::uint64_t) override {}
  void seekTail() override {}
  // Neither direction ever returns nullopt, so the records never run out and only a stop request
  // can end a listing over this reader.
  std::optional<JournalEntry> next() override { return record(kAuth, 3, "sshd"); }
  std::optional<JournalEntry> previous() override { return record(kAuth, 3, "sshd"); }
  // No cursor and no seek by cursor, so a caller that tries to resume from a cursor always falls
  // back.
  std::string cursor() override { return {}; }
  bool seekAfterCursor(const std::string&) override { return false; }
  std::optional<std::string> accountName(std::uint32_t) override { return std::nullopt; }

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
};

// A service manager that can fail with an error instead of answering, or hold its answer as a
// bus that accepts a call and never answers would (until the test opens the gate, or a bound).
class FailingServiceControl : public qm::fake::FakeServiceControl {
 public:
  // Counts the question before anything else, so asked shows that a question reached the service
  // manager even while its answer is held.
  std::optional<UnitProperties> unitProperties(const std::string& computer,
                                               const std::string& unit) override {
    ++asked;
    // The result of the wait is ignored: after 10 s without a release the call goes on and answers
    // anyway.
    if (hold) gate.try_acquire_for(10s);
    // Checked after the hold, so a failure set while a question is held is still thrown when the
    // gate opens.
    if (const char* text = failWith.load()) throw std::runtime_error(text);
    return FakeServiceControl::unitProperties(computer, unit);
  }
  // Atomics because the window asks its questions off its own thread while the test sets these
  // values on the test thread; a null text means answer normally.
  std::atomic<const char*> failWith = nullptr;
  std::atomic<bool> hold = false;
  std::atomic<int> asked = 0;
  // Starts closed; each release lets one held question through, up to eight at a time.
  std::counting_semaphore<8> gate{0};
};

// A console on a settings file in a folder of its own, with fakes of everything else.
struct Console {
  // Every fake is wired into parts here, before any window exists; the window takes parts when
  // window() first builds it.
  Console() {
    settingsFile.setPath(std::filesystem::path(folder.path().toStdString()) / "Logwell.xml");
    parts.settingsFile = &settingsFile;
    // Checks gated when each reader is made, not when the Console is built, so a test can set
    // gated after opening the dialog and before clicking Find.
    parts.makeJournalReader = [this]() -> std::unique_ptr<qm::platform::JournalReader> {
      // readersMade stays 0 unless some listing opened the journal; editNeedsNoListing and the
      // empty-list test rely on this to prove nothing was read.
      ++readersMade;
      if (gated) return std::make_unique<GatedJournalReader>(journal, &gate);
      return std::make_unique<qm::fake::FakeJournalReader>(journal);
    };
    parts.serviceControl = &control;
    // The command may run away from the test thread, so the argument list is stored under the same
    // mutex commandsSeen takes.
    parts.runCommand = [this](const std::vector<std::string>& argv, std::chrono::milliseconds,
                              std::stop_token, std::string*) {
      {
        std::lock_guard lock(commandsMutex);
        commands.push_back(argv);
      }
      // Only systemctl calls wait at startGate; the agent's install command returns at once, so a
      // test sees the install and then a start that waits until the test has set the unit state
      // the start should leave behind.
      if (holdStart && argv.front() == "systemctl") startGate.acquire();
      // Always reports exit code 0; whether a start counts as working is left to the unit state
      // the service manager reports afterwards.
      return 0;
    };
    // Every mail sender gets the same shared transport, so a test reads the messages and failures
    // through c.transport.
    parts.makeMailTransport = [this] { return transport; };
    parts.showBox = boxes.showBox();
    // A folder name with a blank; installs are expected to pass the agent's path as one argument,
    // blank included.
    parts.agentFolder = "/opt/quorvex monitor";
    // The local journal holds three auth records with two spellings of sshd plus one daemon
    // record, so a listing gives the logs auth and daemon, and auth gives two events once names
    // are merged.
    journal.journals["127.0.0.1"] = {record(kAuth, 3, "sshd"), record(kDaemon, 6, "cron"),
                                     record(kAuth, 4, "sudo"), record(kAuth, 3, "SSHD"),
                                     record(kAuth, 3, "sshd")};
    // A second computer with a kern and an auth record, for tests that add entries on it.
    journal.journals["srv01"] = {record(kKern, 3, "kernel"), record(kAuth, 5, "login")};
  }

  ~Console() {
    // Lets any systemctl call still waiting at startGate return, so a start the test never
    // released does not hold teardown.
    if (holdStart) startGate.release(8);
  }

  // Built on first use only, so a test can set the service state, the settings or replace a
  // factory in parts before the window reads them.
  MainWindow& window() {
    if (!window_) {
      window_ = std::make_unique<MainWindow>(parts);
      // The window is shown so that visibility and layout checks work on real widgets.
      window_->commandRunner()->setPauseUnit(0ms);
      window_->show();
    }
    return *window_;
  }
  // start() runs each time this is called; tests that must not trigger the start-up install use
  // window() instead.
  MainWindow& started() {
    window().start();
    return *window_;
  }
  // Started, with the "Events" page in front as the user brings it there.
  MainWindow& onEventsPage() {
    // start() leaves the Settings page in front (windowLayout checks index 1), so tests on the
    // grid switch to the Events page as a user would.
    started().pages()->setCurrentIndex(0);
    return *window_;
  }
  // The dialog exists before Add or Edit is clicked, so a test may hold a reference to it from the
  // start.
  EventEntryDialog& dialog() { return *window().entryDialog(); }

  std::vector<std::vector<std::string>> commandsSeen() {
    std::lock_guard lock(commandsMutex);
    return commands;
  }

  QString cell(int row, int column) { return window().cellText(row, column); }
  // One cell per file column, so the last alert column is not part of a row.
  QStringList row(int r) {
    QStringList cells;
    for (int c = 0; c < MainWindow::kColumns; ++c) cells << cell(r, c);
    return cells;
  }
  // Matches on computer (column 0) and event (column 2) only, ignoring the log; the first such row
  // in grid order is selected.
  void selectRowOf(const QString& computer, const QString& event) {
    QTableWidget* grid = window().grid();
    for (int r = 0; r < grid->rowCount(); ++r)
      if (cell(r, 0) == computer && cell(r, 2) == event) {
        grid->selectRow(r);
        return;
      }
    // QFAIL marks the test failed and returns from this helper only; the calling test runs on.
    QFAIL("no such row");
  }

  // Picks an entry of the log list as the user does, which lists the log's events.
  void pickLog(const QString& log) {
    // Changing the index in code does not emit activated, which only follows a user's pick in Qt,
    // so the helper emits it itself to start the listing of the log's events.
    QComboBox* logs = dialog().logCombo();
    const int index = logs->findText(log);
    // A log missing from the list fails the test here; like QFAIL, QVERIFY only leaves this
    // helper.
    QVERIFY(index >= 0);
    logs->setCurrentIndex(index);
    emit logs->activated(index);
  }

  QStringList items(QComboBox* combo) {
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
    return texts;
  }

  QTemporaryDir folder;
  logwell::SettingsFile settingsFile;
  qm::fake::FakeJournalReader journal;
  bool gated = false;
  std::binary_semaphore gate{0};
  int readersMade = 0;
  FailingServiceControl control;
  std::mutex commandsMutex;
  std::vector<std::vector<std::string>> commands;
  bool holdStart = false;
  std::counting_semaphore<64> startGate{0};
  std::shared_ptr<qm::fake::FakeMailTransport> transport =
      std::make_shared<qm::fake::FakeMailTransport>();
  qm::guitest::BoxRecorder boxes;
  logwell::ConsoleParts parts;
  std::unique_ptr<MainWindow> window_;
};

// The message body a new entry starts with: placeholders in brackets, lines joined by CRLF. The
// add test expects it stored exactly as shown, CRLFs included.
const QString kDefaultMessage = QStringLiteral(
    "The event \"[event]\" has occurred on \"[computername]\"\r\nTimestamp: "
    "[timegenerated]\r\nSourcename: [eventlog]\r\nEvent category[eventcategory]\r\nEvent type: "
    "[eventtype]\r\nUsername: [username]\r\n\r\n[text]");

}  // namespace

class LogwellConsoleTest : public QObject {
  Q_OBJECT

 private slots:
  void windowLayout() {
    Console c;
    MainWindow& w = c.started();
    // The window title carries the registered trademark sign; the comparison is exact.
    QCOMPARE(w.windowTitle(), QStringLiteral("Quorvex® Monitor - Logwell"));
    // At least the given size; more where the settings page needs it.
    QVERIFY(w.minimumSize().width() >= 600 && w.minimumSize().height() >= 320);
    QCOMPARE(w.pages()->tabText(0), QStringLiteral("Events"));
    QCOMPARE(w.pages()->tabText(1), QStringLiteral("Settings"));
    // A fresh window opens on the Settings page, which is why onEventsPage switches pages.
    QCOMPARE(w.pages()->currentIndex(), 1);  // opens on "Settings"
    QStringList headers;
    for (int col = 0; col < w.grid()->columnCount(); ++col)
      headers << w.grid()->horizontalHeaderItem(col)->text();
    // The file's columns in their order, then the last alert.
    QCOMPARE(headers, (QStringList{"Computeraddress", "Eventlog", "Event", "Send mail to",
                                   "Subject", "Message", "Last alert"}));
    // Lower bounds for the six file columns only; the last alert column has no fixed width.
    const int widths[] = {84, 86, 64, 113, 71, 91};
    // At least the given widths, and room for each header in the header's font.
    const QFontMetrics metrics(w.grid()->horizontalHeader()->font());
    for (int col = 0; col < 6; ++col) {
      QVERIFY(w.grid()->columnWidth(col) >= widths[col]);
      // Strictly wider than the header text in the header's own font, so no header is clipped even
      // when the font grows.
      QVERIFY(w.grid()->columnWidth(col) > metrics.horizontalAdvance(headers[col]));
    }
    // Rows one line high.
    QVERIFY(w.grid()->verticalHeader()->defaultSectionSize() <
            2 * w.grid()->fontMetrics().height());
    // A tall enough header row for its texts; with the row height bound above, this fixes the
    // grid's look.
    QVERIFY(w.grid()->horizontalHeader()->height() >= 30);
    QCOMPARE(w.grid()->selectionBehavior(), QAbstractItemView::SelectRows);
    QVERIFY(w.grid()->alternatingRowColors());
    QVERIFY(!w.grid()->wordWrap());
    QVERIFY(w.installButton()->isHidden());
    QCOMPARE(w.statusText()->text(), QString());
    // With no settings in the file, the fields show an interval of 30 and port 25.
    QCOMPARE(w.checkIntervalEdit()->value(), 30);
    QCOMPARE(w.smtpPortEdit()->value(), 25);
  }

  // The file groups entries by computer, then by log, each in order of first appearance, and the
  // grid follows the file rather than the order of adding.
  void gridRowsInFileOrderWithoutATrailingEmptyRow() {
    Console c;
    c.settingsFile.addEvent(watched("srv02", "auth", "3: sshd  (Error)"));
    c.settingsFile.addEvent(watched("srv01", "kern", "3: kernel  (Error)"));
    c.settingsFile.addEvent(watched("srv02", "daemon", "6: cron  (Information)"));
    c.settingsFile.addEvent(watched("srv02", "auth", "4: sudo  (Warning)"));
    MainWindow& w = c.started();
    // Added as srv02/auth, srv01/kern, srv02/daemon, srv02/auth, the rows come out srv02 auth
    // sshd, srv02 auth sudo, srv02 daemon cron, srv01 kern: the second auth entry joins its log.
    QCOMPARE(w.grid()->rowCount(), 4);
    // Computer by computer, log by log, as the file holds them.
    QCOMPARE(c.row(0), (QStringList{"srv02", "auth", "3: sshd  (Error)", "ops@example.org",
                                    "[event] ([computername])", "line one\r\nline two"}));
    QCOMPARE(c.cell(1, 2), QStringLiteral("4: sudo  (Warning)"));
    QCOMPARE(c.cell(2, 1), QStringLiteral("daemon"));
    QCOMPARE(c.cell(3, 0), QStringLiteral("srv01"));
    // A multi-line message shows on one line, and whole in its tooltip.
    QCOMPARE(w.grid()->item(0, 5)->text(), QStringLiteral("line one  line two"));
    QCOMPARE(w.grid()->item(0, 5)->toolTip(), QStringLiteral("line one\nline two"));
  }

  // Another writer changes the file while the dialog is open and a settings field holds typed
  // text; the window picks the change up on its own, which is why the checks use QTRY.
  void aFileChangedBehindTheWindowShowsAndTypedTextStays() {
    Console c;
    c.settingsFile.addEvent(watched("srv01", "kern", "3: kernel  (Error)"));
    MainWindow& w = c.onEventsPage();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    EventEntryDialog& d = c.dialog();
    d.computerAddressEdit()->setText(QStringLiteral("typed.example.org"));
    d.mailAddressEdit()->setText(QStringLiteral("typed@example.org"));
    // Text typed into the spin box's own editor, not a value set through the spin box.
    w.smtpPortEdit()->findChild<QLineEdit*>()->setText(QStringLiteral("2526"));

    // Another console writes the file.
    logwell::SettingsFile other;
    other.setPath(c.settingsFile.path());
    other.addEvent(watched("srv02", "auth", "3: sshd  (Error)"));
    qm::Settings s = other.settings();
    s.fromEmail = "file@example.org";
    s.smtpPort = 587;
    other.setSettings(s);

    // The grid and the from-address follow the file, while the port field keeps the text typed
    // into it and the dialog keeps its typed fields.
    QTRY_COMPARE(w.grid()->rowCount(), 2);
    QTRY_COMPARE(w.fromEmailEdit()->text(), QStringLiteral("file@example.org"));
    QCOMPARE(c.cell(1, 0), QStringLiteral("srv02"));
    QCOMPARE(w.smtpPortEdit()->text(), QStringLiteral("2526"));
    QVERIFY(d.isVisible());
    QCOMPARE(d.computerAddressEdit()->text(), QStringLiteral("typed.example.org"));
    QCOMPARE(d.mailAddressEdit()->text(), QStringLiteral("typed@example.org"));
    // A reload from the file raises no message box.
    QVERIFY(c.boxes.boxes.empty());
    d.reject();
  }

  // With no entries the grid still shows one empty row; Delete and Edit on it neither ask, nor
  // open the dialog, nor read the journal.
  void anEmptyListShowsOneEmptyRowAndEditAndDeleteDoNothing() {
    Console c;
    MainWindow& w = c.onEventsPage();
    QCOMPARE(w.grid()->rowCount(), 1);
    QCOMPARE(c.row(0), QStringList(6, QString()));
    w.grid()->selectRow(0);
    QTest::mouseClick(w.deleteButton(), Qt::LeftButton);
    QVERIFY(c.boxes.boxes.empty());
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    QVERIFY(c.boxes.boxes.empty());
    // No journal reader was made, so nothing tried to list logs for the empty row.
    QCOMPARE(c.readersMade, 0);
    // Edit works only on a selected existing row, as in the service console.
    QVERIFY(!c.dialog().isVisible());
  }

  // The whole Add path: the defaults the dialog opens with, listing logs and events, picking, and
  // what lands in the file.
  void addWithTheDefaultsStoresThePickedEvent() {
    Console c;
    MainWindow& w = c.onEventsPage();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    EventEntryDialog& d = c.dialog();
    QVERIFY(d.isVisible());
    QCOMPARE(d.windowTitle(), QStringLiteral("Add event"));
    QCOMPARE(d.subjectEdit()->text(), QStringLiteral("[event] ([computername])"));
    QCOMPARE(QString::fromStdString(d.message()), kDefaultMessage);
    QCOMPARE(d.computerAddressEdit()->text(), QString());
    // The log and event lists start empty; only Find events fills them.
    QCOMPARE(d.logCombo()->count(), 0);
    QCOMPARE(d.eventCombo()->count(), 0);

    // An empty address lists the logs of this computer.
    QTest::mouseClick(d.findEventsButton(), Qt::LeftButton);
    // An empty address is filled with the local address before the logs are listed.
    QCOMPARE(d.computerAddressEdit()->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(c.items(d.logCombo()), (QStringList{"auth", "daemon"}));
    // No log is preselected, so the user must pick one, and picking one is what lists its events.
    QCOMPARE(d.logCombo()->currentIndex(), -1);
    c.pickLog(QStringLiteral("auth"));
    // One entry per name, the first spelling kept, in order of first appearance.
    QCOMPARE(c.items(d.eventCombo()), (QStringList{"3: sshd  (Error)", "4: sudo  (Warning)"}));
    QCOMPARE(d.eventCombo()->currentIndex(), -1);
    // Index 1 is the sudo event; the stored entry below must name that event and not the first
    // one.
    d.eventCombo()->setCurrentIndex(1);
    d.mailAddressEdit()->setText(QStringLiteral("admin@example.org"));
    QTest::mouseClick(d.okButton(), Qt::LeftButton);

    // No box means every field passed the checks OK makes.
    QVERIFY(c.boxes.boxes.empty());
    QVERIFY(!d.isVisible());
    const WatchedEvent stored{"127.0.0.1",
                              "auth",
                              "4: sudo  (Warning)",
                              "admin@example.org",
                              "[event] ([computername])",
                              kDefaultMessage.toStdString()};
    QCOMPARE(c.settingsFile.watchedEvents(), std::vector<WatchedEvent>{stored});
    // The grid is rebuilt after OK and shows the new entry in its single row.
    QCOMPARE(w.grid()->rowCount(), 1);
    QCOMPARE(c.cell(0, 2), QStringLiteral("4: sudo  (Warning)"));
  }

  // Cancel reloads the grid from the file at once, so an entry another writer added while the
  // dialog was open is shown without waiting for the file watch.
  void cancelStoresNothingAndRebuildsTheGrid() {
    Console c;
    MainWindow& w = c.onEventsPage();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    // Meanwhile another writer adds an entry; closing the dialog shows it.
    c.settingsFile.addEvent(watched("srv01", "kern", "3: kernel  (Error)"));
    QTest::mouseClick(c.dialog().cancelButton(), Qt::LeftButton);
    QVERIFY(!c.dialog().isVisible());
    QCOMPARE(c.cell(0, 0), QStringLiteral("srv01"));
    // Cancel itself stores nothing: the one entry is the other writer's.
    QCOMPARE(c.settingsFile.watchedEvents().size(), std::size_t{1});
  }

  // Edit opens the dialog on the selected entry with its log and event fixed and writes the change
  // back at the entry's place in the file.
  void editSelectsLogAndEventAndChangesTheEntryWhereItStands() {
    Console c;
    c.settingsFile.addEvent(watched("127.0.0.1", "auth", "3: sshd  (Error)"));
    c.settingsFile.addEvent(watched("127.0.0.1", "auth", "4: sudo  (Warning)"));
    MainWindow& w = c.onEventsPage();
    c.selectRowOf(QStringLiteral("127.0.0.1"), QStringLiteral("3: sshd  (Error)"));
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    EventEntryDialog& d = c.dialog();
    QVERIFY(d.isVisible());
    QCOMPARE(d.windowTitle(), QStringLiteral("Edit event"));
    QCOMPARE(d.logCombo()->currentText(), QStringLiteral("auth"));
    QCOMPARE(d.eventCombo()->currentText(), QStringLiteral("3: sshd  (Error)"));
    QCOMPARE(d.mailAddressEdit()->text(), QStringLiteral("ops@example.org"));
    QCOMPARE(QString::fromStdString(d.message()), QStringLiteral("line one\r\nline two"));
    // While editing, the log, the event and Find events are disabled; only the computer address
    // among them can change.
    QVERIFY(!d.findEventsButton()->isEnabled());
    QVERIFY(!d.logCombo()->isEnabled());
    QVERIFY(!d.eventCombo()->isEnabled());
    QVERIFY(d.computerAddressEdit()->isEnabled());

    d.subjectEdit()->setText(QStringLiteral("changed"));
    QTest::mouseClick(d.okButton(), Qt::LeftButton);
    QVERIFY(!d.isVisible());
    const auto events = c.settingsFile.watchedEvents();
    QCOMPARE(events.size(), std::size_t{2});
    // The edited entry keeps its place as the first of the two.
    QCOMPARE(events[0].eventName, std::string("3: sshd  (Error)"));
    QCOMPARE(events[0].subject, std::string("changed"));
    QCOMPARE(c.cell(0, 2), QStringLiteral("3: sshd  (Error)"));
    QCOMPARE(c.cell(0, 4), QStringLiteral("changed"));
    // The edited row stays selected.
    QCOMPARE(w.selectedKeys(), (QList<QStringList>{{"127.0.0.1", "auth", "3: sshd  (Error)"}}));

    // Add puts the dialog back in add mode.
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    // After an edit, Add must turn the dialog back into add mode with the log list enabled again.
    QCOMPARE(d.windowTitle(), QStringLiteral("Add event"));
    QVERIFY(d.logCombo()->isEnabled());
    d.reject();
  }

  // Two entries whose log cannot be listed: one names a log the journal no longer has, the other a
  // computer whose journal fails to open.
  void editNeedsNoListing_data() {
    QTest::addColumn<QString>("computer");
    QTest::addColumn<QString>("log");
    QTest::newRow("log no longer in the journal") << "srv01"
                                                  << "mail";
    QTest::newRow("computer does not answer") << "srv-off"
                                              << "auth";
  }

  void editNeedsNoListing() {
    QFETCH(QString, computer);
    QFETCH(QString, log);
    Console c;
    // Opening the journal of srv-off fails with this text; no listing is expected, so the text
    // should never reach a box.
    c.journal.failing["srv-off"] = "113: No route to host";
    c.settingsFile.addEvent(watched(computer.toStdString(), log.toStdString(), "3: x  (Error)"));
    MainWindow& w = c.onEventsPage();
    w.grid()->selectRow(0);
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    EventEntryDialog& d = c.dialog();
    QVERIFY(d.isVisible());
    // No reader was made, so the dialog filled its log and event lists from the entry alone.
    QCOMPARE(c.readersMade, 0);
    // The log list holds just the entry's own log, which is enough to save the edit without a
    // listing.
    QCOMPARE(c.items(d.logCombo()), QStringList{log});
    QCOMPARE(d.logCombo()->currentText(), log);
    QCOMPARE(d.eventCombo()->currentText(), QStringLiteral("3: x  (Error)"));
    d.mailAddressEdit()->setText(QStringLiteral("night@example.org"));
    QTest::mouseClick(d.okButton(), Qt::LeftButton);
    QVERIFY(c.boxes.boxes.empty());
    QVERIFY(!d.isVisible());
    const auto events = c.settingsFile.watchedEvents();
    QCOMPARE(events.size(), std::size_t{1});
    QCOMPARE(events[0].mailAddress, std::string("night@example.org"));
    QCOMPARE(events[0].logName, log.toStdString());
  }

  // The recorded time of the event in the file, empty when none.
  static std::string recordedTime(Console& c, const std::string& computer, const std::string& log,
                                  const std::string& event) {
    // Loads the file afresh and walks computer, log and event; the time is read from whatever
    // element that path finds.
    logwell::SettingsDocument doc = c.settingsFile.load();
    return doc.detect().eventDetect().find(computer).find(log).find(event).timeGenerated();
  }
  static void recordTime(Console& c, const std::string& computer, const std::string& log,
                         const std::string& event, const std::string& time) {
    // The callback's change is read back by recordedTime in later steps, so returning true here is
    // what lets the change reach the file.
    c.settingsFile.update([&](logwell::DetectElement detect) {
      detect.eventDetect().find(computer).find(log).find(event).setTimeGenerated(time);
      return true;
    });
  }

  // While the dialog is open the body is changed in the file; OK must write only the subject the
  // dialog changed and keep both the hand-made body and the recorded time.
  void editChangesOnlyWhatTheDialogChangedAndKeepsTheRecordedTime() {
    Console c;
    c.settingsFile.addEvent(watched("srv01", "auth", "3: sshd  (Error)"));
    recordTime(c, "srv01", "auth", "3: sshd  (Error)", "01/02/24 10:00:00");
    MainWindow& w = c.onEventsPage();
    w.grid()->selectRow(0);
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    EventEntryDialog& d = c.dialog();
    // Meanwhile the body is changed by hand (the recorded time stays).
    c.settingsFile.update([](logwell::DetectElement detect) {
      detect.eventDetect().find("srv01").find("auth").find("3: sshd  (Error)").setBody("by hand");
      return true;
    });
    d.subjectEdit()->setText(QStringLiteral("from the dialog"));
    QTest::mouseClick(d.okButton(), Qt::LeftButton);
    QVERIFY(!d.isVisible());
    const auto events = c.settingsFile.watchedEvents();
    QCOMPARE(events.size(), std::size_t{1});
    QCOMPARE(events[0].subject, std::string("from the dialog"));
    QCOMPARE(events[0].body, std::string("by hand"));
    QCOMPARE(recordedTime(c, "srv01", "auth", "3: sshd  (Error)"),
             std::string("01/02/24 10:00:00"));
  }

  void editMatchesTheEntryExactly() {
    Console c;
    // Names where one begins with the other.
    c.settingsFile.addEvent(watched("srv01", "authpriv", "3: sshd  (Error)"));
    c.settingsFile.addEvent(watched("srv01", "auth", "3: sshd  (Error)"));
    c.settingsFile.addEvent(watched("srv01", "auth", "3: sshd  (Error) again"));
    recordTime(c, "srv01", "auth", "3: sshd  (Error)", "01/02/24 10:00:00");
    MainWindow& w = c.onEventsPage();
    // Grid order is authpriv first (added first), then the two auth events, so row 1 is auth with
    // the plain sshd event.
    w.grid()->selectRow(1);
    QCOMPARE(c.cell(1, 1), QStringLiteral("auth"));
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    EventEntryDialog& d = c.dialog();
    QCOMPARE(d.logCombo()->currentText(), QStringLiteral("auth"));
    QCOMPARE(d.eventCombo()->currentText(), QStringLiteral("3: sshd  (Error)"));
    d.subjectEdit()->setText(QStringLiteral("changed"));
    QTest::mouseClick(d.okButton(), Qt::LeftButton);
    auto events = c.settingsFile.watchedEvents();
    // The other two entries keep their default subject, which shows the edit touched only the
    // exact match.
    QCOMPARE(events.size(), std::size_t{3});
    QCOMPARE(events[0].logName, std::string("authpriv"));
    QCOMPARE(events[0].subject, std::string("[event] ([computername])"));
    QCOMPARE(events[1].eventName, std::string("3: sshd  (Error)"));
    QCOMPARE(events[1].subject, std::string("changed"));
    QCOMPARE(events[2].eventName, std::string("3: sshd  (Error) again"));
    QCOMPARE(events[2].subject, std::string("[event] ([computername])"));

    // A changed address moves the entry: no copy stays under the old one, and the agent takes
    // a new baseline for the other computer.
    w.grid()->selectRow(1);
    QCOMPARE(c.cell(1, 1), QStringLiteral("auth"));
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    // Changing the address moves the entry to another computer: the file keeps three entries, the
    // moved one now last under srv02.
    d.computerAddressEdit()->setText(QStringLiteral("srv02"));
    QTest::mouseClick(d.okButton(), Qt::LeftButton);
    events = c.settingsFile.watchedEvents();
    QCOMPARE(events.size(), std::size_t{3});
    QCOMPARE(events[2].computerAddress, std::string("srv02"));
    QCOMPARE(events[2].subject, std::string("changed"));
    // The recorded time does not move with the entry; under srv02 there is none, so the agent
    // starts afresh for that computer.
    QCOMPARE(recordedTime(c, "srv02", "auth", "3: sshd  (Error)"), std::string());
    QVERIFY(c.boxes.boxes.empty());
  }

  void anEntryDeletedMeanwhileIsNotBroughtBack_data() {
    // true: deleted before Edit is clicked, so the grid still shows a row whose entry is gone;
    // false: deleted while the dialog is open.
    QTest::addColumn<bool>("beforeEdit");  // deleted before Edit (the grid is older) or during
    QTest::newRow("deleted during the edit") << false;
    QTest::newRow("deleted before the edit") << true;
  }

  void anEntryDeletedMeanwhileIsNotBroughtBack() {
    QFETCH(bool, beforeEdit);
    Console c;
    const WatchedEvent e = watched("srv01", "auth", "3: sshd  (Error)");
    c.settingsFile.addEvent(e);
    MainWindow& w = c.onEventsPage();
    EventEntryDialog& d = c.dialog();
    w.grid()->selectRow(0);
    // Deleted in the file after the grid was built, so the selected row is stale when Edit is
    // clicked.
    if (beforeEdit) c.settingsFile.deleteEvent(e);
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    if (!beforeEdit) {
      QVERIFY(d.isVisible());
      c.settingsFile.deleteEvent(e);  // by the other console
      d.subjectEdit()->setText(QStringLiteral("changed"));
      QTest::mouseClick(d.okButton(), Qt::LeftButton);
    }
    // Deleted before Edit, the box gives only the deleted-meanwhile text; deleted during the edit,
    // OK adds a second line joined by CRLF saying nothing was saved.
    const QString gone =
        QString::fromLatin1(EventEntryDialog::kDeletedMeanwhile) +
        (beforeEdit ? QString() : QStringLiteral("\r\n") + EventEntryDialog::kNotSaved);
    QCOMPARE(c.boxes.texts(), QStringList{gone});
    QVERIFY(!d.isVisible());
    QVERIFY(c.settingsFile.watchedEvents().empty());
    // Either way the dialog closes and the grid is rebuilt into its single empty row, so the entry
    // is not written back.
    QCOMPARE(c.cell(0, 0), QString());
  }

  void deleteAsksWithTheThreeNames_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("yes") << true;
    QTest::newRow("no") << false;
  }

  void deleteAsksWithTheThreeNames() {
    QFETCH(bool, yes);
    Console c;
    c.settingsFile.addEvent(watched("srv01", "auth", "3: sshd  (Error)"));
    c.settingsFile.addEvent(watched("srv01", "kern", "3: kernel  (Error)"));
    MainWindow& w = c.onEventsPage();
    // The recorder answers the question with Yes or No as the row asks.
    c.boxes.answer = yes ? QMessageBox::Yes : QMessageBox::No;
    c.selectRowOf(QStringLiteral("srv01"), QStringLiteral("3: kernel  (Error)"));
    QTest::mouseClick(w.deleteButton(), Qt::LeftButton);
    // The question names computer, log and event on lines of their own, joined by CRLF.
    QCOMPARE(c.boxes.texts(),
             QStringList{"Are you sure that you want to delete\r\nthe monitoring of the following "
                         "event ?\r\nComputer: srv01\r\nEventlog: kern\r\nEvent: 3: kernel  "
                         "(Error)"});
    QCOMPARE(c.boxes.boxes[0].buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(c.boxes.boxes[0].icon, QMessageBox::Information);
    // Only Yes deletes; with No both entries and both rows stay.
    QCOMPARE(c.settingsFile.watchedEvents().size(), yes ? std::size_t{1} : std::size_t{2});
    QCOMPARE(w.grid()->rowCount(), yes ? 1 : 2);
  }

  void okCollectsTheMessagesOfEveryEmptyField_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("pickLog");
    QTest::addColumn<bool>("pickEvent");
    QTest::addColumn<QString>("mail");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("box");
    // Each missing field adds its own line ending in CRLF, in a fixed order: address, log, event,
    // mail, subject, message.
    QTest::newRow("all empty") << "" << false << false << ""
                               << ""
                               << ""
                               << "You must specify a computer address!\r\n"
                                  "You must select the eventlog!\r\n"
                                  "You must select the event!\r\n"
                                  "You must specify the e-mail address!\r\n"
                                  "You must specify a subject!\r\n"
                                  "You must specify a message!\r\n";
    // A row where only the address, subject and message are given, so exactly the log, event and
    // mail lines appear.
    QTest::newRow("only the address") << "127.0.0.1" << false << false << ""
                                      << "[event] ([computername])"
                                      << "m"
                                      << "You must select the eventlog!\r\n"
                                         "You must select the event!\r\n"
                                         "You must specify the e-mail address!\r\n";
    QTest::newRow("no event") << "127.0.0.1" << true << false << "a@b"
                              << "s"
                              << "m"
                              << "You must select the event!\r\n";
    QTest::newRow("no subject nor message") << "127.0.0.1" << true << true << "a@b"
                                            << ""
                                            << ""
                                            << "You must specify a subject!\r\n"
                                               "You must specify a message!\r\n";
    // Fields holding only blanks count as given; an empty expected box means OK must store the
    // entry and close.
    QTest::newRow("blanks count as given") << "127.0.0.1" << true << true << " "
                                           << " "
                                           << " "
                                           << "";
  }

  void okCollectsTheMessagesOfEveryEmptyField() {
    QFETCH(QString, address);
    QFETCH(bool, pickLog);
    QFETCH(bool, pickEvent);
    QFETCH(QString, mail);
    QFETCH(QString, subject);
    QFETCH(QString, message);
    QFETCH(QString, box);
    Console c;
    MainWindow& w = c.onEventsPage();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    EventEntryDialog& d = c.dialog();
    // The listing runs first, so the address it fills in is replaced by the row's address below;
    // in the first row that sets it back to empty.
    QTest::mouseClick(d.findEventsButton(), Qt::LeftButton);
    if (pickLog) c.pickLog(QStringLiteral("auth"));
    if (pickEvent) d.eventCombo()->setCurrentIndex(0);
    d.computerAddressEdit()->setText(address);
    d.mailAddressEdit()->setText(mail);
    d.subjectEdit()->setText(subject);
    d.setMessage(message);
    QTest::mouseClick(d.okButton(), Qt::LeftButton);
    // With no box expected, the entry was stored; the blanks in the mail field are kept as typed.
    if (box.isEmpty()) {
      QVERIFY(c.boxes.boxes.empty());
      QVERIFY(!d.isVisible());
      // Stored as typed, nothing trimmed.
      QCOMPARE(c.settingsFile.watchedEvents().at(0).mailAddress, std::string(" "));
    } else {
      // With a box expected, nothing is stored and the dialog stays open for correction.
      QCOMPARE(c.boxes.texts(), QStringList{box});
      QVERIFY(d.isVisible());
      QVERIFY(c.settingsFile.watchedEvents().empty());
      d.reject();
    }
  }

  void findEventsAgainEmptiesTheLogPickButKeepsTheEvents() {
    Console c;
    MainWindow& w = c.onEventsPage();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    EventEntryDialog& d = c.dialog();
    QTest::mouseClick(d.findEventsButton(), Qt::LeftButton);
    c.pickLog(QStringLiteral("auth"));
    d.eventCombo()->setCurrentIndex(0);
    // Listing again clears the log pick but leaves the event list and its current pick from the
    // earlier listing.
    QTest::mouseClick(d.findEventsButton(), Qt::LeftButton);
    QCOMPARE(d.logCombo()->currentIndex(), -1);
    QCOMPARE(d.eventCombo()->count(), 2);
    d.mailAddressEdit()->setText(QStringLiteral("a@b"));
    QTest::mouseClick(d.okButton(), Qt::LeftButton);
    // So OK reports only the missing log: the event picked before still counts.
    QCOMPARE(c.boxes.texts(), QStringList{"You must select the eventlog!\r\n"});
    d.reject();
  }

  void aLogThatCannotBeReadLeavesTheEventListEmpty() {
    Console c;
    MainWindow& w = c.onEventsPage();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    EventEntryDialog& d = c.dialog();
    QTest::mouseClick(d.findEventsButton(), Qt::LeftButton);
    c.pickLog(QStringLiteral("auth"));
    QCOMPARE(d.eventCombo()->count(), 2);
    // From here every read of the local journal fails with this text; the earlier listing of auth
    // is unaffected.
    c.journal.failOnRead["127.0.0.1"] = "5: Input/output error";
    c.pickLog(QStringLiteral("daemon"));
    // The error text is shown as it is, without any wording of its own.
    QCOMPARE(c.boxes.texts(), QStringList{"5: Input/output error"});
    QCOMPARE(d.eventCombo()->count(), 0);
    // Listing the logs fails the same way and keeps the old entries.
    QTest::mouseClick(d.findEventsButton(), Qt::LeftButton);
    // The second listing fails the same way and raises a second box, while the log list keeps the
    // entries of the first listing.
    QCOMPARE(c.boxes.boxes.size(), std::size_t{2});
    QCOMPARE(c.items(d.logCombo()), (QStringList{"auth", "daemon"}));
    QVERIFY(d.isVisible());
    d.reject();
  }

  // While a listing waits at the gate, the window's event loop must keep running, with a wait
  // cursor and the dialog marked as listing.
  void listingKeepsTheWindowResponsive() {
    Console c;
    MainWindow& w = c.onEventsPage();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    EventEntryDialog& d = c.dialog();
    // Set after the dialog opened and before Find events, so the reader made for this listing is
    // the gated one.
    c.gated = true;
    bool sawListing = false;
    Qt::CursorShape cursor = Qt::ArrowCursor;
    // This timer can only fire when the window's event loop runs during the listing.
    QTimer::singleShot(0, &d, [&] {
      sawListing = d.listing();
      if (const QCursor* busy = QApplication::overrideCursor()) cursor = busy->shape();
      // Opening the gate from inside the timer lets the listing end, so the click below can
      // return.
      c.gate.release();
    });
    QTest::mouseClick(d.findEventsButton(), Qt::LeftButton);
    QVERIFY(sawListing);
    QCOMPARE(cursor, Qt::WaitCursor);
    // After the click returns the listing is over and the override cursor is gone.
    QVERIFY(!d.listing());
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QCOMPARE(c.items(d.logCombo()), (QStringList{"auth", "daemon"}));
    d.reject();
  }

  // Cancel must close the dialog while a listing is still waiting, without waiting for the read.
  void aListingCanBeCancelledAtOnce() {
    Console c;
    MainWindow& w = c.onEventsPage();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    EventEntryDialog& d = c.dialog();
    c.gated = true;
    bool onlyCancelAnswers = false;
    // Fires inside the event loop that runs during the blocking click on Find events.
    QTimer::singleShot(0, &d, [&] {
      // During a listing only Cancel may answer: OK and Find events are disabled.
      onlyCancelAnswers = d.listing() && !d.okButton()->isEnabled() &&
                          !d.findEventsButton()->isEnabled() && d.cancelButton()->isEnabled();
      QTest::mouseClick(d.cancelButton(), Qt::LeftButton);
    });
    QTest::mouseClick(d.findEventsButton(), Qt::LeftButton);
    // Back here while the journal read still waits at the gate.
    QVERIFY(onlyCancelAnswers);
    QVERIFY(!d.isVisible());
    QVERIFY(!d.listing());
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QVERIFY(c.boxes.boxes.empty());
    // The abandoned listing leaves no logs behind in the list.
    QCOMPARE(d.logCombo()->count(), 0);
    // The read still waits at the gate; opening it lets that read end now rather than after its 10
    // s bound.
    c.gate.release();
  }

  void indexOfNameFindsTheFirstEntryBeginningWithTheText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("index");
    // Prefix matching in list order: "App" matches both Application and AppLocker and gives the
    // first, index 0.
    QTest::newRow("prefix, first in list order") << "App" << 0;
    QTest::newRow("whole name") << "Application" << 0;
    // The text is trimmed before matching, so "  System " finds System at index 2.
    QTest::newRow("blanks around") << "  System " << 2;
    // Matching is case-sensitive, and an empty or blank-only text matches nothing rather than
    // everything.
    QTest::newRow("letter case counts") << "app" << -1;
    QTest::newRow("none") << "Security" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("blanks only") << "   " << -1;
  }

  void indexOfNameFindsTheFirstEntryBeginningWithTheText() {
    QFETCH(QString, text);
    QFETCH(int, index);
    QComboBox combo;
    combo.addItems({"Application", "AppLocker", "System"});
    QCOMPARE(EventEntryDialog::indexOfName(&combo, text), index);
  }

  void spinFieldRules_data() {
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QString>("intervalText");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("interval");
    // Typed texts are saved through saveSettings: the port as typed, the interval held between 1
    // and 9000.
    QTest::newRow("numbers") << "2525"
                             << "45" << 2525 << 45;
    // An empty or sign-only text gives port 0 and interval 1.
    QTest::newRow("empty texts") << ""
                                 << "" << 0 << 1;
    QTest::newRow("a sign only") << "-"
                                 << "-" << 0 << 1;
    // A negative port is saved as it is, while an interval of 0 is raised to 1.
    QTest::newRow("negative port, zero interval") << "-7"
                                                  << "0" << -7 << 1;
    // An interval of 99999 is lowered to 9000.
    QTest::newRow("interval above its range") << "0"
                                              << "99999" << 0 << 9000;
  }

  void spinFieldRules() {
    QFETCH(QString, portText);
    QFETCH(QString, intervalText);
    QFETCH(int, port);
    QFETCH(int, interval);
    Console c;
    MainWindow& w = c.started();
    // Written into the spin boxes' own editors, as typing would, without going through setValue.
    w.smtpPortEdit()->findChild<QLineEdit*>()->setText(portText);
    w.checkIntervalEdit()->findChild<QLineEdit*>()->setText(intervalText);
    w.saveSettings();
    const qm::Settings saved = c.settingsFile.settings();
    QCOMPARE(saved.smtpPort, port);
    QCOMPARE(saved.checkInterval, interval);
  }

  // A check interval in the file outside 1 to 9000 is shown held within that range.
  void intervalFromTheFileIsShownWithinItsRange_data() {
    QTest::addColumn<int>("inFile");
    QTest::addColumn<int>("shown");
    QTest::newRow("zero") << 0 << 1;
    QTest::newRow("too large") << 99999 << 9000;
    QTest::newRow("within") << 120 << 120;
  }

  void intervalFromTheFileIsShownWithinItsRange() {
    QFETCH(int, inFile);
    QFETCH(int, shown);
    Console c;
    qm::Settings s;
    s.checkInterval = inFile;
    // The port has no such bound: a negative port from the file is shown unchanged.
    s.smtpPort = -3;
    c.settingsFile.setSettings(s);
    MainWindow& w = c.started();
    QCOMPARE(w.checkIntervalEdit()->value(), shown);
    QCOMPARE(w.smtpPortEdit()->value(), -3);
    QTest::mouseClick(w.saveSettingsButton(), Qt::LeftButton);
    // Saving writes back the value shown, so an out-of-range interval in the file is replaced by
    // its held value.
    QCOMPARE(c.settingsFile.settings().checkInterval, shown);
  }

  void saveSettingsSaysWhenTheIntervalWaitsForARestart() {
    Console c;
    MainWindow& w = c.started();
    // The success text is compared exactly as the program writes it.
    const QString saved = QStringLiteral("The service has been updatet with the new settings");
    w.smtpAddressEdit()->setText(QStringLiteral("mail.example.org"));
    // The first save changes only the mail server, so its box carries the success text alone.
    QTest::mouseClick(w.saveSettingsButton(), Qt::LeftButton);
    w.checkIntervalEdit()->setValue(90);
    QTest::mouseClick(w.saveSettingsButton(), Qt::LeftButton);
    QCOMPARE(c.boxes.texts(),
             (QStringList{saved, saved + QStringLiteral("\r\n") + MainWindow::kIntervalAtRestart}));
    QCOMPARE(c.settingsFile.settings().checkInterval, 90);
  }

  // Settings from the file fill the fields; saving writes every field, including one emptied by
  // the user.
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
    w.smtpAddressEdit()->setText(QString());
    w.smtpPortEdit()->setValue(587);
    QTest::mouseClick(w.saveSettingsButton(), Qt::LeftButton);
    s.smtpAddress = "";
    s.smtpPort = 587;
    // The whole settings record must match, so no other field changed on save.
    QCOMPARE(c.settingsFile.settings(), s);
    QCOMPARE(c.boxes.texts(),
             QStringList{QStringLiteral("The service has been updatet with the new settings")});
    // A successful save shows an Information box.
    QCOMPARE(c.boxes.boxes[0].icon, QMessageBox::Information);
  }

  void aBrokenSettingsFileIsShownAndKeptAsItIs() {
    Console c;
    const std::string path = c.settingsFile.path().string();
    // A file cut off mid-element, which the settings file cannot parse.
    const std::string broken = "<detect><eventdetect><computer address=";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << broken;
    MainWindow& w = c.started();
    // Starting shows two Critical boxes, one for filling the grid and one for the settings page,
    // and falls back to an empty row and the default interval.
    QCOMPARE(c.boxes.boxes.size(), std::size_t{2});  // the grid and the settings page
    QCOMPARE(c.boxes.boxes[0].icon, QMessageBox::Critical);
    QVERIFY(!c.boxes.boxes[0].text.isEmpty());
    QCOMPARE(w.grid()->rowCount(), 1);
    QCOMPARE(w.checkIntervalEdit()->value(), 30);

    // Saving settings on a file that cannot be parsed fails with a third Critical box rather than
    // writing over it.
    QTest::mouseClick(w.saveSettingsButton(), Qt::LeftButton);
    QCOMPARE(c.boxes.boxes.size(), std::size_t{3});
    QCOMPARE(c.boxes.boxes.back().icon, QMessageBox::Critical);
    w.pages()->setCurrentIndex(0);
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    EventEntryDialog& d = c.dialog();
    QTest::mouseClick(d.findEventsButton(), Qt::LeftButton);
    c.pickLog(QStringLiteral("auth"));
    d.eventCombo()->setCurrentIndex(0);
    d.mailAddressEdit()->setText(QStringLiteral("a@b"));
    // Adding an entry fails the same way and leaves the dialog open with the typed entry.
    QTest::mouseClick(d.okButton(), Qt::LeftButton);
    QCOMPARE(c.boxes.boxes.back().icon, QMessageBox::Critical);
    QVERIFY(d.isVisible());
    d.reject();
    std::ifstream in(path, std::ios::binary);
    // After all these attempts the file still holds exactly its broken bytes.
    QCOMPARE(std::string(std::istreambuf_iterator<char>(in), {}), broken);
  }

  void okWaitsForTheSettingsFileLock() {
    Console c;
    MainWindow& w = c.onEventsPage();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    EventEntryDialog& d = c.dialog();
    QTest::mouseClick(d.findEventsButton(), Qt::LeftButton);
    c.pickLog(QStringLiteral("auth"));
    d.eventCombo()->setCurrentIndex(0);
    d.mailAddressEdit()->setText(QStringLiteral("a@b"));
    {
      // The agent holds the lock longer than a writer waits: nothing is stored, the dialog stays.
      qm::platform::FileLock agent = qm::lockSettingsFile(c.settingsFile.path());
      // The wait does not hold the window: its event loop runs meanwhile.
      bool tookInput = false;
      // Fires while OK waits for the lock; a disabled OK button shows the dialog took the click
      // and the event loop still runs.
      QTimer::singleShot(0, &d, [&] { tookInput = !d.okButton()->isEnabled(); });
      QTest::mouseClick(d.okButton(), Qt::LeftButton);
      QVERIFY(tookInput);
      QCOMPARE(c.boxes.boxes.size(), std::size_t{1});
      QCOMPARE(c.boxes.boxes[0].icon, QMessageBox::Critical);
      // The box names the process holding the lock, here this test's own process.
      QVERIFY(c.boxes.boxes[0].text.contains(
          QStringLiteral("held by process %1").arg(QCoreApplication::applicationPid())));
      QVERIFY(d.isVisible());
    }
    // The lock is released at the end of the block above; nothing was stored while it was held.
    QVERIFY(c.settingsFile.watchedEvents().empty());
    // With the lock free, the same entry is stored on a second OK.
    QTest::mouseClick(d.okButton(), Qt::LeftButton);
    QVERIFY(!d.isVisible());
    QCOMPARE(c.settingsFile.watchedEvents().size(), std::size_t{1});
  }

  void agentStateInTheStatusBar_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("button");
    // -1 leaves the fake without the unit, which reads as not installed; the install button shows
    // only for not installed and stopped.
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
    // The unit is registered under an empty computer name, which the window's state question is
    // expected to use.
    if (state != -1) c.control.set("", "Logwell.service", unitIn(state));
    MainWindow& w = c.started();
    // Right after start the status is still empty and the install button hidden; only an answer
    // fills them.
    QCOMPARE(w.statusText()->text(), QString());
    QVERIFY(w.installButton()->isHidden());
    QVERIFY(w.agentStateTimer()->isActive());
    // The state is asked again every 5000 ms.
    QCOMPARE(w.agentStateTimer()->interval(), 5000);
    // Asks once now instead of waiting for the timer; the answer arrives later, hence the QTRY
    // below.
    w.refreshAgentState();  // answered off the window's thread
    QTRY_COMPARE(w.statusText()->text(), text);
    QCOMPARE(!w.installButton()->isHidden(), button);
  }

  // A state question that never returns must not block the window, and must not be asked again
  // while one is still waiting.
  void aBusThatNeverAnswersDoesNotHoldTheWindow() {
    Console c;
    c.control.set("", "Logwell.service", unitIn(qm::kStateRunning));
    c.control.hold = true;
    MainWindow& w = c.window();
    w.refreshAgentState();
    // Waits until the held question has reached the fake.
    QTRY_COMPARE(c.control.asked.load(), 1);
    // The window goes on: it takes input while the question waits, and further ticks ask no
    // more questions meanwhile.
    w.refreshAgentState();
    w.pages()->setCurrentIndex(0);
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    QVERIFY(c.dialog().isVisible());
    c.dialog().reject();
    QCOMPARE(c.control.asked.load(), 1);
    // No answer yet, so the status stays empty.
    QCOMPARE(w.statusText()->text(), QString());
    // hold is cleared before the gate opens so a later question does not wait again.
    c.control.hold = false;
    c.control.gate.release();
    QTRY_COMPARE(w.statusText()->text(), QStringLiteral("Service status: RUNNING"));
  }

  void startUpInstallsAnAgentThatIsNotInstalled_data() {
    QTest::addColumn<bool>("installed");
    QTest::newRow("not installed") << false;
    QTest::newRow("installed") << true;
  }

  // On start the window installs the agent only when its unit is missing, running the agent's
  // program with /INSTALL once.
  void startUpInstallsAnAgentThatIsNotInstalled() {
    QFETCH(bool, installed);
    Console c;
    if (installed) c.control.set("", "Logwell.service", unitIn(qm::kStateStopped));
    MainWindow& w = c.started();
    QSignalSpy finished(w.commandRunner(), &qm::console::CommandRunner::finished);
    if (installed) {
      // When the unit exists, nothing finishes within 100 ms and no command was run.
      QVERIFY(!finished.wait(100));
      QVERIFY(c.commandsSeen().empty());
    } else {
      QTRY_COMPARE(finished.size(), 1);
      QCOMPARE(c.commandsSeen(), (std::vector<std::vector<std::string>>{
                                     {"/opt/quorvex monitor/LogwellAgent", "/INSTALL"}}));
    }
    // The start-up install raises no message box in either case.
    QVERIFY(c.boxes.boxes.empty());
  }

  void installButtonInstallsThenStarts_data() {
    QTest::addColumn<int>("before");
    QTest::addColumn<bool>("runsAfterwards");
    QTest::addColumn<int>("commands");
    QTest::addColumn<QString>("box");
    // Not installed: install, then start (two commands); stopped: start only; running: nothing.
    // runsAfterwards decides the unit state the start leaves behind.
    QTest::newRow("not installed, starts") << -1 << true << 2 << "Service started.";
    QTest::newRow("not installed, fails")
        << -1 << false << 2 << "Information is incorrect or missing, check your information!";
    QTest::newRow("stopped, starts") << 1 << true << 1 << "Service started.";
    QTest::newRow("stopped, fails")
        << 1 << false << 1 << "Information is incorrect or missing, check your information!";
    QTest::newRow("running") << 4 << true << 0 << "";
  }

  void installButtonInstallsThenStarts() {
    QFETCH(int, before);
    QFETCH(bool, runsAfterwards);
    QFETCH(int, commands);
    QFETCH(QString, box);
    Console c;
    if (before != -1) c.control.set("", "Logwell.service", unitIn(before));
    // Every systemctl call now waits at startGate until the test has set the state the start
    // should produce.
    c.holdStart = true;
    // window() rather than started(), so the start-up install does not add commands of its own.
    MainWindow& w = c.window();  // no start-up installation in this test
    QSignalSpy finished(w.commandRunner(), &qm::console::CommandRunner::finished);
    // The button is made visible by hand because no state answer has shown it yet.
    w.installButton()->show();  // as the first status tick would
    QTest::mouseClick(w.installButton(), Qt::LeftButton);
    if (commands == 0) {
      // For a running unit the button does nothing: no command finishes within 100 ms.
      QVERIFY(!finished.wait(100));
      QVERIFY(c.commandsSeen().empty());
      return;
    }
    // The last command seen is the start waiting at the gate, so the unit state can be changed
    // before the window checks it.
    QTRY_COMPARE(static_cast<int>(c.commandsSeen().size()), commands);
    c.control.set("", "Logwell.service",
                  unitIn(runsAfterwards ? qm::kStateRunning : qm::kStateStopped));
    // One release is enough: at most one systemctl start is waiting.
    c.startGate.release();
    QTRY_COMPARE(static_cast<int>(finished.size()), commands);
    QTRY_COMPARE(c.boxes.boxes.size(), std::size_t{1});
    QCOMPARE(c.boxes.texts(), QStringList{box});
    // The outcome follows the state after the start, not the start's exit code, which is always 0
    // here.
    QCOMPARE(c.boxes.boxes[0].icon,
             runsAfterwards ? QMessageBox::Information : QMessageBox::Critical);
    // A failure says beside its text what systemctl did and where to look next.
    if (runsAfterwards)
      QCOMPARE(c.boxes.boxes[0].detail, QString());
    else
      QVERIFY2(c.boxes.boxes[0].detail.startsWith(QStringLiteral(
                   "systemctl start Logwell.service succeeded, but the service stopped again; "
                   "its reason is in the journal: journalctl -u Logwell.service")),
               qPrintable(c.boxes.boxes[0].detail));
    // Order is not checked; both commands only have to appear among those seen.
    const auto seen = c.commandsSeen();
    const std::vector<std::string> start{"systemctl", "start", "Logwell.service"};
    QVERIFY(std::find(seen.begin(), seen.end(), start) != seen.end());
    if (commands == 2) {
      const std::vector<std::string> install{"/opt/quorvex monitor/LogwellAgent", "/INSTALL"};
      QVERIFY(std::find(seen.begin(), seen.end(), install) != seen.end());
    }
  }

  // A state question that throws after the start still gives a single Critical box.
  void anErrorAfterTheStartIsShownAfterError() {
    Console c;
    c.control.set("", "Logwell.service", unitIn(qm::kStateStopped));
    c.holdStart = true;
    MainWindow& w = c.window();
    QSignalSpy finished(w.commandRunner(), &qm::console::CommandRunner::finished);
    // Installs or starts directly, without the button; the unit is stopped, so only a start runs.
    w.installOrStartAgent();
    QTRY_COMPARE(c.commandsSeen().size(), std::size_t{1});
    // Set while the start waits, so the check after the start throws with this text.
    c.control.failWith = "The system bus cannot be reached";
    c.startGate.release();
    QTRY_COMPARE(c.boxes.boxes.size(), std::size_t{1});
    // The box text is "Error" followed directly by the exception's text, and the test expects
    // exactly that.
    QCOMPARE(c.boxes.texts(), QStringList{"ErrorThe system bus cannot be reached"});
    QCOMPARE(c.boxes.boxes[0].icon, QMessageBox::Critical);
  }

  // The test mail is sent with the fields as typed, even though they were never saved.
  void testMailUsesTheFieldsAsTheyStand() {
    Console c;
    MainWindow& w = c.started();
    w.smtpAddressEdit()->setText(QStringLiteral("mail.example.org"));
    w.smtpUserIdEdit()->setText(QStringLiteral("console"));
    w.fromEmailEdit()->setText(QStringLiteral("admin@example.org"));
    w.smtpPortEdit()->setValue(2525);
    const auto before = c.settingsFile.settings();
    // A fixed clock so the sent-at line does not depend on the time of the run.
    w.testMailSender()->setNow([] { return std::time_t{0}; });
    QTest::mouseClick(w.testMailButton(), Qt::LeftButton);
    QTRY_COMPARE(c.boxes.boxes.size(), std::size_t{1});
    QCOMPARE(c.boxes.boxes[0].icon, QMessageBox::NoIcon);
    QVERIFY(c.boxes.texts()[0].endsWith(QStringLiteral(
        ": A test e-mail was successfully sent, \r\n\r\nTo: admin@example.org\r\nFrom: "
        "admin@example.org")));
    QVERIFY(w.testMailButton()->isEnabled());
    QCOMPARE(c.transport->sent.size(), std::size_t{1});
    const auto& sent = c.transport->sent[0];
    QCOMPARE(sent.server.host, std::string("mail.example.org"));
    QCOMPARE(sent.server.port, 2525);
    // The HELO name stays empty; the user ID field appears only in the mail's text.
    QCOMPARE(sent.server.heloName, std::string());  // the user ID is only in the text
    QCOMPARE(sent.message.fromName, std::string());
    QCOMPARE(sent.message.fromAddress, std::string("admin@example.org"));
    QCOMPARE(sent.message.recipients, std::vector<std::string>{"admin@example.org"});
    QCOMPARE(sent.message.subject, std::string("Test e-mail from Quorvex Monitor - Logwell"));
    const QStringList lines =
        QString::fromStdString(sent.message.body).split(QStringLiteral("\r\n"));
    QCOMPARE(lines.size(), 12);
    QCOMPARE(lines[0],
             QStringLiteral("This is the test e-mail sent from Quorvex Monitor - Logwell"));
    QVERIFY(lines[2].startsWith(QStringLiteral("Sent at time: ")));
    QCOMPARE(lines.mid(3, 5), (QStringList{"From: admin@example.org", "To: admin@example.org",
                                           "SMTP - server address: mail.example.org",
                                           "SMTP - port: 2525", "SMTP - userid: console"}));
    QCOMPARE(lines[9],
             QStringLiteral("Recieving this e-mail means that the settings specified in the "
                            "Logwell, are valid."));
    QCOMPARE(lines[11], QStringLiteral("Thank you for using Quorvex Monitor"));
    // Sending a test mail leaves the settings file as it was.
    QCOMPARE(c.settingsFile.settings(), before);
  }

  void testMailFailures_data() {
    QTest::addColumn<QString>("portText");
    // The transport throws MailError when connects is true and MailConnectError when false; an
    // empty text lets the send go on without any throw.
    QTest::addColumn<QString>("failure");  // empty: the transport fails with MailConnectError
    QTest::addColumn<bool>("connects");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("detail");  // the cause beside a short text
    // A refusal after connecting gives a plain box with the settings hint, and the server's reply
    // as detail.
    QTest::newRow("refused after connecting")
        << "25"
        << "550 no such user" << true << int(QMessageBox::NoIcon)
        << ": Test e-mail could not be sent to: admin@example.org\r\n\r\nSome of the specified "
           "settings are not valid, modify settings and try again."
        << "550 no such user";
    // A failed connection shows its cause as the box text itself, Critical, with no detail.
    QTest::newRow("no connection")
        << "25"
        << "Could not resolve host: nowhere" << false << int(QMessageBox::Critical)
        << "Could not resolve host: nowhere"
        << "";
    // An empty port text is refused before any sending with a Critical box; the transport would
    // not fail here.
    QTest::newRow("port is no number")
        << ""
        << "" << true << int(QMessageBox::Critical) << "'' is not a valid integer value"
        << "";
  }

  void testMailFailures() {
    QFETCH(QString, portText);
    QFETCH(QString, failure);
    QFETCH(bool, connects);
    QFETCH(int, icon);
    QFETCH(QString, box);
    QFETCH(QString, detail);
    Console c;
    MainWindow& w = c.started();
    w.fromEmailEdit()->setText(QStringLiteral("admin@example.org"));
    // The port is typed into the spin box's editor, so an empty text can reach the sender.
    w.smtpPortEdit()->findChild<QLineEdit*>()->setText(portText);
    const std::string text = failure.toStdString();
    c.transport->onSend = [text, connects] {
      if (text.empty()) return;
      if (connects) throw qm::platform::MailError(text);
      throw qm::platform::MailConnectError(text);
    };
    QTest::mouseClick(w.testMailButton(), Qt::LeftButton);
    QTRY_COMPARE(c.boxes.boxes.size(), std::size_t{1});
    QCOMPARE(int(c.boxes.boxes[0].icon), icon);
    // endsWith because the box text may start with more than the part checked.
    QVERIFY2(c.boxes.texts()[0].endsWith(box), qPrintable(c.boxes.texts()[0]));
    QCOMPARE(c.boxes.boxes[0].detail, detail);
    // The button is enabled again once the attempt is over, whether or not it worked.
    QVERIFY(w.testMailButton()->isEnabled());
    // No message reaches the transport's sent list in any row.
    QVERIFY(c.transport->sent.empty());
  }

  // A rewrite of the file by the agent must keep the user's selection, and Delete must act on the
  // current row and not on the first entry of its log.
  void aReloadKeepsTheSelectedEventsOfALog() {
    Console c;
    c.settingsFile.addEvent(watched("127.0.0.1", "auth", "3: sshd  (Error)"));
    c.settingsFile.addEvent(watched("127.0.0.1", "auth", "4: sudo  (Warning)"));
    c.settingsFile.addEvent(watched("127.0.0.1", "auth", "5: login  (Notice)"));
    MainWindow& w = c.onEventsPage();
    // The second and third events of the same log.
    w.grid()->setRangeSelected(QTableWidgetSelectionRange(1, 0, 2, MainWindow::kColumns - 1), true);
    const QList<QStringList> selected = w.selectedKeys();
    QCOMPARE(selected.size(), 2);
    // The agent records a time: the file is rewritten.
    recordTime(c, "127.0.0.1", "auth", "3: sshd  (Error)", "01/02/24 10:00:00");
    // Makes the window look at the file now rather than waiting for its watch.
    w.checkSettingsFile();
    QCOMPARE(w.selectedKeys(), selected);
    // The current row stays on row 1, the sudo event, after the reload.
    QCOMPARE(w.selectedRow(), 1);
    // Delete works on the selected event, not on the first of its log.
    c.boxes.answer = QMessageBox::Yes;
    // Only the current row's entry is deleted, leaving sshd and login.
    QTest::mouseClick(w.deleteButton(), Qt::LeftButton);
    const auto events = c.settingsFile.watchedEvents();
    QCOMPARE(events.size(), std::size_t{2});
    QCOMPARE(events[0].eventName, std::string("3: sshd  (Error)"));
    QCOMPARE(events[1].eventName, std::string("5: login  (Notice)"));
  }

  // The window must notice a file replaced by rename and then a write into the new file in place,
  // and keep noticing over several rounds.
  void aRenameThenAnInPlaceWriteIsSeen() {
    Console c;
    c.settingsFile.addEvent(watched("srv01", "auth", "3: sshd  (Error)"));
    MainWindow& w = c.onEventsPage();
    for (int round = 0; round < 3; ++round) {
      // Another writer replaces the file by rename ...
      c.settingsFile.addEvent(watched("srv01", "auth", "renamed " + std::to_string(round)));
      QTRY_COMPARE(w.grid()->rowCount(), 2);
      // ... then an editor writes it in place.
      std::string text = qm::guitest::fileState(c.settingsFile.path()).bytes;
      const std::string from = "renamed " + std::to_string(round);
      // Edits the bytes as an editor would, keeping the file's inode.
      text.replace(text.find(from), from.size(), "in place " + std::to_string(round));
      std::ofstream(c.settingsFile.path(), std::ios::binary | std::ios::trunc) << text;
      QTRY_COMPARE(c.cell(1, 2), QString::fromStdString("in place " + std::to_string(round)));
      // Ends each round with one row, so the next round's check for two rows can only pass once
      // the next change is seen.
      c.settingsFile.deleteEvent(watched("srv01", "auth", "in place " + std::to_string(round)));
      QTRY_COMPARE(w.grid()->rowCount(), 1);
    }
  }

  // An edit confirmed with nothing changed must leave the file's bytes and inode as they were.
  void editThenOkWithNothingChangedLeavesTheFileAlone() {
    Console c;
    c.settingsFile.addEvent(watched("srv01", "auth", "3: sshd  (Error)"));
    c.settingsFile.addEvent(watched("srv01", "auth", "4: sudo  (Warning)"));
    // The recorded time adds a value the dialog never shows, which a rewrite could drop.
    recordTime(c, "srv01", "auth", "3: sshd  (Error)", "01/02/24 10:00:00");
    const auto before = qm::guitest::fileState(c.settingsFile.path());
    MainWindow& w = c.onEventsPage();
    w.grid()->selectRow(0);
    QTest::mouseClick(w.editButton(), Qt::LeftButton);
    QTest::mouseClick(c.dialog().okButton(), Qt::LeftButton);
    QVERIFY(!c.dialog().isVisible());
    // Comparing the inode as well shows the file was not replaced by rename with equal bytes.
    QVERIFY(qm::guitest::fileState(c.settingsFile.path()) == before);
    // Install / Start with the settings as the file has them writes nothing either.
    c.control.set("", "Logwell.service", unitIn(qm::kStateRunning));
    // With the unit running and the settings as stored, install-or-start writes nothing to the
    // file.
    w.installOrStartAgent();
    QVERIFY(qm::guitest::fileState(c.settingsFile.path()) == before);
  }

  // After Cancel the listing over an endless journal must stop and let its reader go.
  void aCancelledListingStopsReading() {
    Console c;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    // Replaces the journal factory before the window exists, so every listing reads the endless
    // journal.
    c.parts.makeJournalReader = [gone]() -> std::unique_ptr<qm::platform::JournalReader> {
      return std::make_unique<EndlessJournalReader>(gone);
    };
    MainWindow& w = c.onEventsPage();
    QTest::mouseClick(w.addButton(), Qt::LeftButton);
    EventEntryDialog& d = c.dialog();
    // Clicks Cancel from inside the loop that runs while the listing is going on.
    QTimer::singleShot(0, &d, [&] { QTest::mouseClick(d.cancelButton(), Qt::LeftButton); });
    QTest::mouseClick(d.findEventsButton(), Qt::LeftButton);
    QVERIFY(!d.isVisible());
    // The abandoned read ends (its reader is let go), so nothing holds the window's close.
    QTRY_VERIFY(gone->load());
  }

  // Every input field on the settings page and in the dialog has a distinct accessible name and a
  // label buddy with an Alt shortcut.
  void everyFieldHasANameAndAShortcut() {
    Console c;
    MainWindow& w = c.started();
    QCOMPARE(qm::guitest::fieldsWithoutNames(w.pages()->widget(1)), QStringList());
    QCOMPARE(qm::guitest::fieldsWithoutNames(&c.dialog()), QStringList());
    QCOMPARE(c.dialog().logCombo()->accessibleName(), QStringLiteral("Eventlogs"));
    // One label of the dialog must name the placeholders [hostname], [time] and [timegenerated]
    // together.
    bool listed = false;
    for (const QLabel* label : c.dialog().findChildren<QLabel*>())
      listed |= label->text().contains(QStringLiteral("[hostname]")) &&
                label->text().contains(QStringLiteral("[time]")) &&
                label->text().contains(QStringLiteral("[timegenerated]"));
    QVERIFY(listed);
  }

  // A state question that fails must read as an unknown state, not as a missing unit, so no
  // install is offered.
  void aStateQuestionThatFailsIsNotCalledNotInstalled() {
    Console c;
    c.control.failWith = "cannot connect to the system bus";
    MainWindow& w = c.window();
    w.refreshAgentState();
    QTRY_COMPARE(w.statusText()->text(), QStringLiteral("Service status: UNKNOWN"));
    // The cause of the failure is kept in the status text's tooltip.
    QCOMPARE(w.statusText()->toolTip(), QStringLiteral("cannot connect to the system bus"));
    QVERIFY(w.installButton()->isHidden());
  }

  void theGridShowsEachEventsLastAlert() {
    Console c;
    qm::fake::FakeJournalReader history;
    // One alert-history record for the sudo event on srv01 in the auth log, marked as dropped.
    history.journals[""] = {{1700000000000000,
                             {{"MESSAGE_ID", std::string(qm::history::kDropped)},
                              {"SYSLOG_IDENTIFIER", "Logwell"},
                              {"QM_COMPUTER", "srv01"},
                              {"QM_LOG", "auth"},
                              {"QM_EVENT", "4: sudo  (Warning)"},
                              {"QM_RECORD_TIME", "2023-11-14 22:13:20+00:00"},
                              {"QM_SUBJECT", "sudo on srv01"}}}};
    // The lambda captures history by reference, so the factory returns copies of this local
    // journal for as long as the test runs.
    c.parts.makeHistoryReader = [&history] {
      return std::make_unique<qm::fake::FakeJournalReader>(history);
    };
    c.settingsFile.addEvent(watched("srv01", "auth", "3: sshd  (Error)"));
    c.settingsFile.addEvent(watched("srv01", "auth", "4: sudo  (Warning)"));
    MainWindow& w = c.onEventsPage();
    // The history is read after the grid is built, so the test waits for the cell to appear and
    // fill.
    QTRY_VERIFY(c.window().grid()->item(1, MainWindow::kLastAlertColumn) &&
                w.grid()
                    ->item(1, MainWindow::kLastAlertColumn)
                    ->text()
                    .endsWith(QStringLiteral("2023-11-14 22:13:20+00:00, dropped")));
    QVERIFY(w.grid()
                ->item(1, MainWindow::kLastAlertColumn)
                ->toolTip()
                .contains(QStringLiteral("sudo on srv01")));
    // The sshd event has no history record, so its last alert cell stays empty.
    QCOMPARE(w.grid()->item(0, MainWindow::kLastAlertColumn)->text(), QString());
  }

  void textsFitInTheirPlaces_data() {
    QTest::addColumn<int>("points");
    // 0 keeps the default font; 14 enlarges the application font for the whole test.
    QTest::newRow("default font") << 0;
    QTest::newRow("14 pt") << 14;
  }

  void textsFitInTheirPlaces() {
    QFETCH(int, points);
    std::optional<qm::guitest::ApplicationFont> font;
    // Set before the Console is built, so every widget is made with the larger font.
    if (points > 0) font.emplace(points);
    Console c;
    MainWindow& w = c.started();
    // At the smallest size the window and the dialog can be given.
    w.resize(w.minimumSize());
    QVERIFY(w.minimumSize().width() >= 600 && w.minimumSize().height() >= 320);
    // With no unit set, the answer shows the install button, making the status row of the settings
    // page its widest.
    w.refreshAgentState();
    QTRY_VERIFY(!w.installButton()->isHidden());  // the widest row of the settings page
    for (int page = 0; page < 2; ++page) {
      w.pages()->setCurrentIndex(page);
      // Lets the page lay itself out before its texts are measured.
      QApplication::processEvents();
      const QStringList cut = qm::guitest::cutTexts(w.pages()->currentWidget());
      QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
      qm::guitest::keepPicture(
          &w,
          QStringLiteral("%1-page%2-%3pt").arg(QStringLiteral("Logwell")).arg(page).arg(points));
    }
    auto& d = c.dialog();
    d.show();
    // The dialog is measured at its smallest hinted size, after the pending layout has run.
    d.resize(d.minimumSizeHint());
    QApplication::processEvents();
    const QStringList cut = qm::guitest::cutTexts(&d);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
    qm::guitest::keepPicture(&d, QStringLiteral("Logwell-dialog-%1pt").arg(points));
    d.reject();
  }
};

QM_GUI_TEST(LogwellConsoleTest)
#include "LogwellConsoleTest.moc"
