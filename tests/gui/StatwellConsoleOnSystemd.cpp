#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <optional>

#include "GuiTestSupport.h"
#include "TestRegistry.h"
#include "console/IcmpProbe.h"
#include "console/TestMail.h"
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
  QString shots_;

  void shoot(QWidget* widget, const QString& name) {
    QCoreApplication::processEvents();
    QPixmap pixmap = widget->screen()->grabWindow(widget->winId());
    QVERIFY(!pixmap.isNull());
    QVERIFY(pixmap.save(QDir(shots_).filePath(name + QStringLiteral(".png"))));
  }

 private slots:
  void initTestCase() {
    shots_ = qEnvironmentVariable("QM_CONSOLE_SCREENSHOTS");
    if (shots_.isEmpty()) QSKIP("runs inside a sandbox with an X server (QM_CONSOLE_SCREENSHOTS)");
    QDir().mkpath(shots_);
  }

  void windowAndDialogOnTheSandboxesUnits() {
    QTemporaryDir folder;
    statwell::console::SettingsFile settingsFile;
    settingsFile.setPath(std::filesystem::path(folder.path().toStdString()) / "Statwell.xml");
    qm::platform::SystemdServiceControl control;
    qm::platform::SystemdServiceEnumerator enumerator;
    qm::console::IcmpProbe probe;
    qm::guitest::BoxRecorder boxes;
    statwell::ConsoleParts parts;
    parts.settingsFile = &settingsFile;
    parts.settingsWrite = statwell::lockedWrites(settingsFile);
    parts.serviceControl = &control;
    parts.serviceEnumerator = &enumerator;
    parts.ping = [&probe](const std::string& address) -> std::optional<statwell::PingAnswer> {
      probe.setHostName(address);
      if (!probe.ping()) return std::nullopt;
      return statwell::PingAnswer{probe.hostName(), probe.hostIp()};
    };
    parts.runCommand = [](const std::vector<std::string>&, std::chrono::milliseconds,
                          std::stop_token, std::string*) { return 0; };
    parts.makeMailTransport = qm::console::makeSmtpTransport;
    parts.showBox = boxes.showBox();
    parts.agentFolder = folder.path().toStdString();

    statwell::MainWindow window(parts);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.start();
    // The integration test installs a stand-in for the agent's unit, Statwell.service; the status
    // bar follows it as systemd runs and stops it.
    const struct {
      const char* verb;
      QString status;
    } states[] = {{"start", QStringLiteral("Service status: RUNNING")},
                  {"stop", QStringLiteral("Service status: STOPPED")},
                  {"start", QStringLiteral("Service status: RUNNING")}};
    for (const auto& [verb, status] : states) {
      QCOMPARE(QProcess::execute(QStringLiteral("systemctl"),
                                 {QString::fromLatin1(verb), QStringLiteral("Statwell.service")}),
               0);
      window.refreshAgentState();
      // The state is asked off the window's thread; the bar shows it once the answer is in.
      QTRY_COMPARE_WITH_TIMEOUT(window.statusText()->text(), status, 15000);
    }
    shoot(&window, QStringLiteral("statwell-services-page"));
    window.pages()->setCurrentIndex(1);
    shoot(&window, QStringLiteral("statwell-settings-page"));
    window.pages()->setCurrentIndex(0);

    QTest::mouseClick(window.addButton(), Qt::LeftButton);
    statwell::ServiceEntryDialog* dialog = window.entryDialog();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QTest::mouseClick(dialog->findServicesButton(), Qt::LeftButton);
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
    QVERIFY(entries.contains(QStringLiteral("D-Bus System Message Bus (OWN, ACTIVE)")));
    dialog->serviceCombo()->setCurrentIndex(
        dialog->indexOfName(QStringLiteral("Quorvex test sleeper")));
    dialog->mailAddressEdit()->setText(QStringLiteral("ops@example.org"));
    shoot(dialog, QStringLiteral("statwell-service-dialog"));
    QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
    const auto watched = settingsFile.watchedServices();
    QCOMPARE(watched.size(), std::size_t{1});
    QCOMPARE(watched[0].serviceName, std::string("qmtest-sleeper.service"));

    // A test mail through the SMTP server that the integration test runs in the sandbox.
    const QString smtpPort = qEnvironmentVariable("QM_TEST_SMTP_PORT");
    if (smtpPort.isEmpty()) return;
    window.pages()->setCurrentIndex(1);
    window.smtpAddressEdit()->setText(QStringLiteral("127.0.0.1"));
    window.smtpUserIdEdit()->setText(QStringLiteral("console-test"));
    window.fromEmailEdit()->setText(QStringLiteral("admin@example.org"));
    window.smtpPortEdit()->setValue(smtpPort.toInt());
    boxes.boxes.clear();
    QTest::mouseClick(window.testMailButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), std::size_t{1}, 30000);
    QVERIFY2(boxes.texts()[0].contains(QStringLiteral(": A test e-mail was successfully sent, ")),
             qPrintable(boxes.texts()[0]));
  }
};

QM_GUI_TEST(StatwellConsoleOnSystemd)

#include "StatwellConsoleOnSystemd.moc"
