/*
 * Drives the Statwell console's main window and its service entry dialog against a sandbox's real
 * systemd, journal, ICMP probe and SMTP server, and checks both consoles for cut text at a large
 * font. initTestCase reads the screenshot folder from QM_CONSOLE_SCREENSHOTS and skips the whole
 * test case when it is unset, so shoot() can rely on shots_ naming a folder that exists. The first
 * test builds ConsoleParts from real platform objects, with runCommand as the only stub. It
 * follows the agent unit through systemctl, adds a watched service through the dialog, and logs a
 * journal record for the grid's last-alert column. The second test runs one check lambda over the
 * Statwell and Logwell windows and their entry dialogs.
 */
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <optional>

#include "GuiTestSupport.h"
#include "TestRegistry.h"
#include "common/AlertHistory.h"
#include "console/IcmpProbe.h"
#include "console/TestMail.h"
#include "logwell/console/EventEntryDialog.h"
#include "logwell/console/MainWindow.h"
#include "platform/linux/SdJournalReader.h"
#include "platform/linux/SystemdServiceControl.h"
#include "platform/linux/SystemdServiceEnumerator.h"
#include "statwell/console/MainWindow.h"
#include "statwell/console/ServiceEntryDialog.h"

// The console's windows on a real X server and the real systemd of a sandbox, with the real ICMP
// probe; the integration test (tests/integration/test_statwell_console.py) runs it inside the
// sandbox and keeps the screenshots it writes to $QM_CONSOLE_SCREENSHOTS. Elsewhere it skips.
class StatwellConsoleOnSystemd : public QObject {
  Q_OBJECT

 private:
  // Folder that receives the PNG screenshots; empty until initTestCase sets it.
  QString shots_;

  // Processes pending events first so the latest layout and text are painted, then grabs the
  // widget's window by its id from its own screen and saves it as name.png in shots_; a null grab
  // or a failed save fails the calling test.
  void shoot(QWidget* widget, const QString& name) {
    QCoreApplication::processEvents();
    QPixmap pixmap = widget->screen()->grabWindow(widget->winId());
    QVERIFY(!pixmap.isNull());
    QVERIFY(pixmap.save(QDir(shots_).filePath(name + QStringLiteral(".png"))));
  }

 private slots:
  // QSKIP in initTestCase skips every test function of this class, which is how the test stays
  // silent outside the sandbox.
  void initTestCase() {
    shots_ = qEnvironmentVariable("QM_CONSOLE_SCREENSHOTS");
    if (shots_.isEmpty()) QSKIP("runs inside a sandbox with an X server (QM_CONSOLE_SCREENSHOTS)");
    // mkpath also creates missing parent folders; its result is not checked here, so an unusable
    // folder shows up later as a failed save in shoot().
    QDir().mkpath(shots_);
  }

  // Uses the sandbox's own units, so the combo entries and unit names checked below depend on what
  // the integration test installs.
  void windowAndDialogOnTheSandboxesUnits() {
    // Holds Statwell.xml and serves as the agent folder; the folder is removed when the test
    // returns.
    QTemporaryDir folder;
    statwell::console::SettingsFile settingsFile;
    settingsFile.setPath(std::filesystem::path(folder.path().toStdString()) / "Statwell.xml");
    qm::platform::SystemdServiceControl control;
    qm::platform::SystemdServiceEnumerator enumerator;
    qm::console::IcmpProbe probe;
    qm::guitest::BoxRecorder boxes;
    statwell::ConsoleParts parts;
    parts.settingsFile = &settingsFile;
    // Writes go through lockedWrites on the same settings file, so the OK button below takes the
    // settings file lock before writing.
    parts.settingsWrite = statwell::lockedWrites(settingsFile);
    parts.serviceControl = &control;
    // A control of its own for the grid's state column, separate from the one that reports the
    // agent's unit in the status bar.
    qm::platform::SystemdServiceControl gridControl;
    parts.gridControl = &gridControl;
    // Each call gives a fresh reader of the real journal, which is where the logger record written
    // below is found.
    parts.makeHistoryReader = [] { return std::make_unique<qm::platform::SdJournalReader>(); };
    parts.serviceEnumerator = &enumerator;
    // Shares one probe by reference across calls: it sets the host name, pings, and returns
    // nothing when there is no echo reply; otherwise it returns the name and IP number the probe
    // resolved.
    parts.ping = [&probe](const std::string& address) -> std::optional<statwell::PingAnswer> {
      probe.setHostName(address);
      if (!probe.ping()) return std::nullopt;
      return statwell::PingAnswer{probe.hostName(), probe.hostIp()};
    };
    // Returns 0 without running anything, so the console's own install or start commands never
    // touch systemd; the test drives systemctl itself.
    parts.runCommand = [](const std::vector<std::string>&, std::chrono::milliseconds,
                          std::stop_token, std::string*) { return 0; };
    parts.makeMailTransport = qm::console::makeSmtpTransport;
    parts.showBox = boxes.showBox();
    parts.agentFolder = folder.path().toStdString();

    // Declared after parts and the objects parts points to, so the window is destroyed first and
    // those pointers stay valid for its whole life.
    statwell::MainWindow window(parts);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Started only once the window is exposed, so the status bar and grid it fills are on screen
    // for the screenshots.
    window.start();
    // The integration test installs a stand-in for the agent's unit, Statwell.service; the status
    // bar follows it as systemd runs and stops it.
    const struct {
      const char* verb;
      QString status;
    } states[] = {{"start", QStringLiteral("Service status: RUNNING")},
                  {"stop", QStringLiteral("Service status: STOPPED")},
                  {"start", QStringLiteral("Service status: RUNNING")}};
    // Ends with the unit running, which is the state the services page screenshot shows.
    for (const auto& [verb, status] : states) {
      // QProcess::execute returns systemctl's exit status; anything but 0 means the sandbox could
      // not change the unit.
      QCOMPARE(QProcess::execute(QStringLiteral("systemctl"),
                                 {QString::fromLatin1(verb), QStringLiteral("Statwell.service")}),
               0);
      // Asks at once instead of waiting for the window's next status tick.
      window.refreshAgentState();
      // The state is asked off the window's thread; the bar shows it once the answer is in.
      QTRY_COMPARE_WITH_TIMEOUT(window.statusText()->text(), status, 15000);
    }
    shoot(&window, QStringLiteral("statwell-services-page"));
    // The settings page is index 1; the test returns to index 0 because the Add button lives on
    // the services page.
    window.pages()->setCurrentIndex(1);
    shoot(&window, QStringLiteral("statwell-settings-page"));
    window.pages()->setCurrentIndex(0);

    // Find services runs with an empty computer address, which the console treats as this machine
    // and fills in as 127.0.0.1.
    QTest::mouseClick(window.addButton(), Qt::LeftButton);
    statwell::ServiceEntryDialog* dialog = window.entryDialog();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QTest::mouseClick(dialog->findServicesButton(), Qt::LeftButton);
    // No box shown means the ping and the listing both succeeded; on failure the message shows the
    // box texts joined by "|".
    QVERIFY2(boxes.boxes.empty(), qPrintable(boxes.texts().join(QLatin1Char('|'))));
    QCOMPARE(dialog->computerAddressEdit()->text(), QStringLiteral("127.0.0.1"));
    QStringList entries;
    for (int i = 0; i < dialog->serviceCombo()->count(); ++i)
      entries << dialog->serviceCombo()->itemText(i);
    // The sandbox's test units: one running, one installed but never loaded.
    QVERIFY2(entries.contains(QStringLiteral("Quorvex test sleeper (OWN, ACTIVE)")),
             qPrintable(entries.join(QLatin1Char('|'))));
    QVERIFY2(entries.contains(QStringLiteral("Quorvex idle unit (OWN, INACTIVE)")),
             qPrintable(entries.join(QLatin1Char('|'))));
    // A unit the sandbox itself runs, so the listing must include more than the test's own units.
    QVERIFY(entries.contains(QStringLiteral("D-Bus System Message Bus (OWN, ACTIVE)")));
    // Selects by the display name; the stored entry's serviceName must then be the unit name,
    // checked below.
    dialog->serviceCombo()->setCurrentIndex(
        dialog->indexOfName(QStringLiteral("Quorvex test sleeper")));
    dialog->mailAddressEdit()->setText(QStringLiteral("ops@example.org"));
    shoot(dialog, QStringLiteral("statwell-service-dialog"));
    // OK writes the entry through lockedWrites; reading watchedServices right after shows the
    // write was done before the click returned.
    QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
    const auto watched = settingsFile.watchedServices();
    QCOMPARE(watched.size(), std::size_t{1});
    QCOMPARE(watched[0].serviceName, std::string("qmtest-sleeper.service"));

    // The grid shows the unit's state as systemd has it, a unit that does not exist as UNKNOWN,
    // and the last alert that the journal's history names for the entry.
    statwell::WatchedService misspelt = watched[0];
    misspelt.serviceName = "nosuch.service";
    settingsFile.addService(misspelt);
    // logger --journald reads the fields from stdin; MESSAGE_ID is the delivered-alert id,
    // SYSLOG_IDENTIFIER must be Statwell for this console to count it, and QM_COMPUTER and
    // QM_SERVICE tie it to the sleeper's entry.
    QCOMPARE(
        QProcess::execute(QStringLiteral("sh"),
                          {QStringLiteral("-c"),
                           QStringLiteral("printf 'MESSAGE=alert delivered\nMESSAGE_ID=%1\n"
                                          "SYSLOG_IDENTIFIER=Statwell\nQM_COMPUTER=127.0.0.1\n"
                                          "QM_SERVICE=qmtest-sleeper.service\nQM_STATE=STOPPED\n"
                                          "QM_SUBJECT=sleeper stopped\n' | logger --journald")
                               .arg(QString::fromLatin1(qm::history::kDelivered.data(),
                                                        qm::history::kDelivered.size()))}),
        0);
    // Makes the window reread the file now, so the added entry appears without waiting for a
    // change notice.
    window.checkSettingsFile();
    // Finds a row by unit name in column 1, or -1 when none; since QTRY re-evaluates its whole
    // expression, the row is looked up again on each try.
    const auto rowOf = [&](const QString& service) {
      for (int row = 0; row < window.grid()->rowCount(); ++row)
        if (window.cellText(row, 1) == service) return row;
      return -1;
    };
    QTRY_COMPARE_WITH_TIMEOUT(window.cellText(rowOf(QStringLiteral("qmtest-sleeper.service")),
                                              statwell::MainWindow::kStateColumn),
                              QStringLiteral("RUNNING"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(window.cellText(rowOf(QStringLiteral("nosuch.service")),
                                              statwell::MainWindow::kStateColumn),
                              QStringLiteral("UNKNOWN"), 20000);
    // The cell ends with the alert's state and outcome, "STOPPED, delivered", taken from the
    // record logged above.
    QTRY_VERIFY_WITH_TIMEOUT(window
                                 .cellText(rowOf(QStringLiteral("qmtest-sleeper.service")),
                                           statwell::MainWindow::kLastAlertColumn)
                                 .endsWith(QStringLiteral("STOPPED, delivered")),
                             20000);
    shoot(&window, QStringLiteral("statwell-services-page-with-states"));

    // A test mail through the SMTP server that the integration test runs in the sandbox.
    const QString smtpPort = qEnvironmentVariable("QM_TEST_SMTP_PORT");
    // Without the sandbox's SMTP server the test ends here and passes.
    if (smtpPort.isEmpty()) return;
    window.pages()->setCurrentIndex(1);
    window.smtpAddressEdit()->setText(QStringLiteral("127.0.0.1"));
    window.smtpUserIdEdit()->setText(QStringLiteral("console-test"));
    window.fromEmailEdit()->setText(QStringLiteral("admin@example.org"));
    // The port comes from the integration test; toInt gives 0 for text that is not a number.
    window.smtpPortEdit()->setValue(smtpPort.toInt());
    // Cleared so that exactly one box after the click can only be the test mail's answer.
    boxes.boxes.clear();
    QTest::mouseClick(window.testMailButton(), Qt::LeftButton);
    // Sending runs in the background; up to 30 seconds are allowed for the server's reply.
    QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), std::size_t{1}, 30000);
    QVERIFY2(boxes.texts()[0].contains(QStringLiteral(": A test e-mail was successfully sent, ")),
             qPrintable(boxes.texts()[0]));
  }

  // Both consoles with a 14 pt application font (and, when the integration test runs this with
  // QT_SCALE_FACTOR=2, at 200 %): no text is cut, and the screenshots show it.
  void bothConsolesWithA14PointFont() {
    qm::guitest::ApplicationFont font(14);
    // Lets the integration test name a run made at another scale factor; the default names the
    // plain 14 pt run.
    const QString suffix = qEnvironmentVariable("QM_SHOT_SUFFIX", QStringLiteral("14pt"));
    QTemporaryDir folder;
    const std::filesystem::path here(folder.path().toStdString());
    qm::guitest::BoxRecorder boxes;
    qm::platform::SystemdServiceControl control;
    // Shared stub for both consoles: reports success without running any command.
    const auto noCommand = [](const std::vector<std::string>&, std::chrono::milliseconds,
                              std::stop_token, std::string*) { return 0; };

    statwell::console::SettingsFile statwellFile;
    statwellFile.setPath(here / "Statwell.xml");
    // One watched entry so the Statwell grid has a filled row whose texts can be cut.
    statwell::WatchedService service;
    service.computerAddress = "127.0.0.1";
    service.serviceName = "qmtest-sleeper.service";
    service.displayName = "Quorvex test sleeper";
    service.mailAddress = "ops@example.org";
    service.subject = "[servicedisplay] ([servicename])";
    service.body = "The service \"[servicedisplay]\" on \"[computername]\" has changed";
    service.onStopped = service.onContinuePending = true;
    statwellFile.addService(service);
    statwell::ConsoleParts statwellParts;
    statwellParts.settingsFile = &statwellFile;
    statwellParts.settingsWrite = statwell::lockedWrites(statwellFile);
    statwellParts.serviceControl = &control;
    // No enumerator: this test never presses Find services.
    statwellParts.serviceEnumerator = nullptr;
    // Every ping gets no echo reply; nothing here pings.
    statwellParts.ping = [](const std::string&) { return std::optional<statwell::PingAnswer>(); };
    statwellParts.runCommand = noCommand;
    statwellParts.makeMailTransport = qm::console::makeSmtpTransport;
    statwellParts.showBox = boxes.showBox();
    statwellParts.agentFolder = folder.path().toStdString();

    logwell::SettingsFile logwellFile;
    logwellFile.setPath(here / "Logwell.xml");
    // A single Logwell event entry so its grid has a filled row too.
    logwellFile.addEvent({"127.0.0.1", "auth", "3: sshd  (Error)", "ops@example.org",
                          "[event] ([computername])", "The event \"[event]\" has occurred"});
    logwell::ConsoleParts logwellParts;
    logwellParts.settingsFile = &logwellFile;
    logwellParts.makeJournalReader = [] {
      return std::make_unique<qm::platform::SdJournalReader>();
    };
    // Both consoles share one control and one box recorder.
    logwellParts.serviceControl = &control;
    logwellParts.runCommand = noCommand;
    logwellParts.makeMailTransport = qm::console::makeSmtpTransport;
    logwellParts.showBox = boxes.showBox();
    logwellParts.agentFolder = folder.path().toStdString();

    // Built after all parts, so each window is destroyed before what its parts point to.
    statwell::MainWindow statwellWindow(statwellParts);
    logwell::MainWindow logwellWindow(logwellParts);
    // Generic lambda so one body serves both window types: shows and starts the window, shrinks it
    // to its minimum size, checks both pages for cut text and shoots each, then does the same for
    // the dialog at its minimum size hint, and finally closes the dialog and hides the window so
    // the next window is alone on screen.
    const auto check = [&](auto& window, QDialog* dialog, const QString& name) {
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      window.start();
      window.resize(window.minimumSize());
      for (int page = 0; page < 2; ++page) {
        window.pages()->setCurrentIndex(page);
        QCoreApplication::processEvents();
        const QStringList cut = qm::guitest::cutTexts(window.pages()->currentWidget());
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
        // For example "statwell-page0-14pt" for the first page at the default suffix.
        shoot(&window, QStringLiteral("%1-page%2-%3").arg(name).arg(page).arg(suffix));
      }
      dialog->show();
      QVERIFY(QTest::qWaitForWindowExposed(dialog));
      dialog->resize(dialog->minimumSizeHint());
      QCoreApplication::processEvents();
      const QStringList cut = qm::guitest::cutTexts(dialog);
      QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
      shoot(dialog, QStringLiteral("%1-dialog-%2").arg(name, suffix));
      dialog->reject();
      window.hide();
    };
    check(statwellWindow, statwellWindow.entryDialog(), QStringLiteral("statwell"));
    // A failed QVERIFY returns only from the lambda, so this check is what stops the Logwell run
    // after a Statwell failure.
    if (QTest::currentTestFailed()) return;
    check(logwellWindow, logwellWindow.entryDialog(), QStringLiteral("logwell"));
  }
};

QM_GUI_TEST(StatwellConsoleOnSystemd)

#include "StatwellConsoleOnSystemd.moc"
