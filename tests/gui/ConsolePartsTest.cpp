/*
 * Qt Test cases for the console's shared parts: CommandRunner, runAndWait, the modal message box,
 * TestMailSender, the about dialog and the browser launch. Command workers are replaced by lambdas
 * and mail by a fake transport. Results from the asynchronous parts are read from QSignalSpy
 * copies of their finished signals, with QTRY_ macros that spin the event loop until the check
 * holds or times out. QM_GUI_TEST registers the class with the test runner.
 */
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

#include "GuiTestSupport.h"
#include "TestRegistry.h"
#include "common/SmtpCredentials.h"
#include "console/AboutDialog.h"
#include "console/CommandRunner.h"
#include "console/LinkLabel.h"
#include "console/MessageBoxes.h"
#include "console/TestMail.h"
#include "platform/fake/FakeMailTransport.h"

using namespace std::chrono_literals;
using qm::console::CommandJob;
using qm::console::CommandRunner;

class ConsolePartsTest : public QObject {
  Q_OBJECT

 private slots:
  // Both jobs are started before either finishes, so the results are keyed by job name rather than
  // by arrival order.
  void commandRunnerReportsEachJobWithItsResult() {
    std::atomic<int> runs = 0;
    CommandRunner runner([&runs](const std::vector<std::string>& argv, std::chrono::milliseconds,
                                 std::stop_token, std::string*) {
      ++runs;
      // The fake returns 1 for argv "fail", so Start must report 1 and Install 0.
      return argv.front() == "fail" ? 1 : 0;
    });
    // The last field of a job is a pause scaled by the pause unit; with the unit at 0 ms,
    // Install's pause of 10 costs no time.
    runner.setPauseUnit(0ms);
    QSignalSpy finished(&runner, &CommandRunner::finished);
    runner.start({QStringLiteral("Install"), {"ok"}, 10000ms, 10});
    runner.start({QStringLiteral("Start"), {"fail"}, 10000ms, 0});
    QTRY_COMPARE(finished.size(), 2);
    QCOMPARE(runs.load(), 2);
    QMap<QString, int> results;
    // Each spy entry holds one signal's arguments: the job name first, the result second.
    for (const auto& call : finished) results[call[0].toString()] = call[1].toInt();
    QCOMPARE(results.value(QStringLiteral("Install")), 0);
    QCOMPARE(results.value(QStringLiteral("Start")), 1);
  }

  void commandRunnerPassesArgumentsAndWaitTime() {
    std::vector<std::string> seenArgv;
    std::chrono::milliseconds seenWait{};
    CommandRunner runner([&](const std::vector<std::string>& argv, std::chrono::milliseconds wait,
                             std::stop_token, std::string*) {
      seenArgv = argv;
      seenWait = wait;
      return 0;
    });
    QSignalSpy finished(&runner, &CommandRunner::finished);
    // The path with a blank must arrive as one argv element, and the 10000 ms wait must arrive
    // unchanged.
    runner.start(
        {QStringLiteral("Install"), {"/opt/my agents/StatwellAgent", "/INSTALL"}, 10000ms});
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(seenArgv, (std::vector<std::string>{"/opt/my agents/StatwellAgent", "/INSTALL"}));
    QCOMPARE(seenWait.count(), 10000);
  }

  // Destroying the runner while its worker waits out the pause must return at once; otherwise the
  // test hangs.
  void destroyingTheRunnerCutsItsWorkersShort() {
    std::atomic<bool> ran = false;
    auto runner = std::make_unique<CommandRunner>([&ran](const std::vector<std::string>&,
                                                         std::chrono::milliseconds, std::stop_token,
                                                         std::string*) {
      ran = true;
      return 0;
    });
    // An hour's pause, which the destruction must not wait for.
    runner->start({QStringLiteral("Install"), {"x"}, 10000ms, 3600});
    // Waits until the command has run, so that the worker is in its pause when reset destroys the
    // runner.
    QTRY_VERIFY(ran.load());
    runner.reset();
  }

  void runAndWaitCollectsStderrAndEndsAtAStopRequest() {
    std::string errors;
    // Only the stderr line lands in errors; the stdout line is not collected, and the exit status
    // 4 is returned.
    QCOMPARE(qm::console::runAndWait({"sh", "-c", "echo ignored; echo 'Access denied' >&2; exit 4"},
                                     20000ms, {}, &errors),
             4);
    QCOMPARE(errors, std::string("Access denied\n"));
    // A window that closes must not wait for a program whose words nobody will read.
    std::stop_source stop;
    // The stop may be requested before or after the process starts; either way runAndWait must
    // return kStillActive instead of waiting out the sleep.
    std::jthread requester([&stop] { stop.request_stop(); });
    QCOMPARE(qm::console::runAndWait({"sh", "-c", "echo started >&2; sleep 60"}, 600000ms,
                                     stop.get_token(), &errors),
             qm::console::kStillActive);
  }

  void aBoxShowsItsDetailUnderShowDetails_data() {
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("shown");
    // The CR LF in the detail must show as LF, and an empty detail must stay empty.
    QTest::newRow("with a cause") << "exit status 4\r\nAccess denied"
                                  << "exit status 4\nAccess denied";
    QTest::newRow("without") << ""
                             << "";
  }

  void aBoxShowsItsDetailUnderShowDetails() {
    QFETCH(QString, detail);
    QFETCH(QString, shown);
    qm::console::Box box = qm::console::errorBox(QStringLiteral("Service could not be started."));
    box.detail = detail;
    QString seenText;
    QString seenDetail;
    // showModalBox blocks in its own event loop, so a timer polling every 10 ms finds the open box
    // from inside that loop, reads it and accepts it.
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [&, poll] {
      auto* open = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!open) return;
      // The timer stops and deletes itself after the first box it finds.
      poll->stop();
      poll->deleteLater();
      seenText = open->text();
      seenDetail = open->detailedText();
      open->accept();
    });
    poll->start();
    qm::console::showModalBox(nullptr, box);
    QCOMPARE(seenText, QStringLiteral("Service could not be started."));
    QCOMPARE(seenDetail, shown);
  }

  void testMailGoesToTheSenderItself() {
    auto transport = std::make_shared<qm::fake::FakeMailTransport>();
    qm::console::TestMailSender sender([transport] { return transport; });
    // The clock is fixed at 0 so that the result text does not depend on the time.
    sender.setNow([] { return std::time_t{0}; });
    QSignalSpy finished(&sender, &qm::console::TestMailSender::finished);
    // Only one address is given, and it serves as both sender and only recipient; the helo name
    // also appears as the user id in the body.
    sender.send({"mail.example.org", "2525", "console-host", "admin@example.org"},
                {"Statwell", "Quorvex Statwell", true});
    // busy is already true when send returns, before the worker has finished.
    QVERIFY(sender.busy());
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(!sender.busy());
    // finished carries success first and the text to show second.
    QCOMPARE(finished[0][0].toBool(), true);
    QVERIFY(finished[0][1].toString().endsWith(
        QStringLiteral(": A test e-mail was successfully sent, \r\n\r\nTo: admin@example.org\r\n"
                       "From: admin@example.org")));
    QCOMPARE(transport->sent.size(), std::size_t{1});
    const auto& sent = transport->sent[0];
    QCOMPARE(sent.server.host, std::string("mail.example.org"));
    QCOMPARE(sent.server.port, 2525);
    QCOMPARE(sent.server.heloName, std::string("console-host"));
    QCOMPARE(sent.message.fromAddress, std::string("admin@example.org"));
    QCOMPARE(sent.message.fromName, std::string("Quorvex Statwell"));
    QCOMPARE(sent.message.recipients, std::vector<std::string>{"admin@example.org"});
    QCOMPARE(sent.message.subject, std::string("Test e-mail from Quorvex Monitor - Statwell"));
    QVERIFY(sent.message.body.find("SMTP - userid: console-host") != std::string::npos);
  }

  void testMailFailuresGiveTheFailureText_data() {
    QTest::addColumn<QString>("portText");
    QTest::addColumn<bool>("serverRefuses");
    QTest::newRow("server refuses") << QStringLiteral("25") << true;
    QTest::newRow("port not a number") << QStringLiteral("25x") << false;
  }

  // A refusing server and a port that is not a number must both end in the same failure text, and
  // sent stays empty in both cases.
  void testMailFailuresGiveTheFailureText() {
    QFETCH(QString, portText);
    QFETCH(bool, serverRefuses);
    auto transport = std::make_shared<qm::fake::FakeMailTransport>();
    if (serverRefuses) transport->failWith = "550 no such user";
    qm::console::TestMailSender sender([transport] { return transport; });
    QSignalSpy finished(&sender, &qm::console::TestMailSender::finished);
    sender.send({"h", portText.toStdString(), "", ""}, {"Statwell", "Quorvex Statwell", true});
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].toBool(), false);
    QVERIFY(finished[0][1].toString().endsWith(
        QStringLiteral(": Test e-mail could not be sent to: \r\n\r\nSome of the specified "
                       "settings are not valid, modify settings and try again.")));
    QVERIFY(transport->sent.empty());
  }

  // A password typed in the settings page is used as it stands; without one, the stored one.
  void testMailSendsTheLoginWithTheTypedOrTheStoredPassword() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const std::filesystem::path file =
        qm::smtpPasswordPath(folder.path().toStdString(), "Statwell");
    // The stored password is kept in a file whose path is built from the folder and the agent
    // name.
    qm::writeSmtpPassword(file, "stored pass");
    auto transport = std::make_shared<qm::fake::FakeMailTransport>();
    qm::console::TestMailSender sender([transport] { return transport; });
    QSignalSpy finished(&sender, &qm::console::TestMailSender::finished);
    qm::console::TestMailFields fields{"mail.example.org", "587", "console-host",
                                       "admin@example.org"};
    fields.login = "relay@example.org";
    fields.caFile = "/etc/ssl/relay-ca.pem";
    fields.passwordFile = file;
    const qm::console::TestMailKind kind{"Statwell", "Quorvex Statwell", true};

    // The first send has a typed password; the second has it cleared, so the stored one must be
    // read.
    fields.password = "typed pass";
    sender.send(fields, kind);
    QTRY_COMPARE(finished.size(), 1);
    fields.password.clear();
    sender.send(fields, kind);
    QTRY_COMPARE(finished.size(), 2);
    QCOMPARE(transport->sent.size(), std::size_t{2});
    QCOMPARE(transport->sent[0].server.password, std::string("typed pass"));
    QCOMPARE(transport->sent[1].server.password, std::string("stored pass"));
    for (const auto& sent : transport->sent) {
      QCOMPARE(sent.server.login, std::string("relay@example.org"));
      QCOMPARE(sent.server.caFile, std::string("/etc/ssl/relay-ca.pem"));
      QCOMPARE(sent.server.heloName, std::string("console-host"));
    }

    // A login with neither: nothing is sent, and the error says what is missing.
    qm::writeSmtpPassword(file, "");
    sender.send(fields, kind);
    QTRY_COMPARE(finished.size(), 3);
    QCOMPARE(finished[2][0].toBool(), false);
    // finished's third argument carries the cause of the failure.
    QVERIFY(finished[2][2].toString().contains(QStringLiteral("has no password")));
    QCOMPARE(finished[2][3].toBool(), false);
    QCOMPARE(transport->sent.size(), std::size_t{2});
  }

  void aboutBoxShowsProductVersionAndLink() {
    qm::guitest::BoxRecorder boxes;
    qm::console::AboutDialog about(boxes.showBox());
    QCOMPARE(about.windowTitle(), QStringLiteral("About"));
    QCOMPARE(about.size(), QSize(298, 213));
    QVERIFY(about.okButton()->isDefault());
    QCOMPARE(about.okButton()->text(), QStringLiteral("OK"));
    QStringList texts;
    for (const QLabel* label : about.findChildren<QLabel*>()) texts << label->text();
    QVERIFY(texts.contains(QStringLiteral("Monitoring services and events")));
    QVERIFY(texts.contains(QStringLiteral("Version 1.0")));
    QVERIFY(texts.contains(QStringLiteral("Homepage")));
    QVERIFY(about.homePageLink()->font().underline());
    QCOMPARE(about.homePageLink()->cursor().shape(), Qt::PointingHandCursor);
    // The label shows the address without its scheme and closing slash.
    const QString url = qm::console::homePageUrl();
    // The fixed comparison applies only when homePageUrl returns the default address; the
    // derivation below checks any other address.
    if (url == QStringLiteral("https://www.quorvex.example/"))
      QCOMPARE(about.homePageLink()->text(), QStringLiteral("www.quorvex.example"));
    const qsizetype scheme = url.indexOf(QStringLiteral("://"));
    QString shown = scheme < 0 ? url : url.mid(scheme + 3);
    if (shown.endsWith(QLatin1Char('/'))) shown.chop(1);
    QVERIFY(!shown.isEmpty());
    QCOMPARE(about.homePageLink()->text(), shown);
  }

  void clickingTheLinkOpensTheHomePage() {
    qm::guitest::BoxRecorder boxes;
    qm::console::AboutDialog about(boxes.showBox());
    std::string opened;
    // The launcher is replaced, so no browser starts; the click must pass the full address and
    // show no box.
    about.homePageLink()->setLauncher([&opened](const std::string& url) { opened = url; });
    about.show();
    QTest::mouseClick(about.homePageLink(), Qt::LeftButton);
    QCOMPARE(QString::fromStdString(opened), qm::console::homePageUrl());
    QVERIFY(boxes.boxes.empty());
  }

  void aBrowserThatCannotBeStartedGivesTheMessage() {
    qm::guitest::BoxRecorder boxes;
    qm::console::AboutDialog about(boxes.showBox());
    about.homePageLink()->setLauncher(
        [](const std::string&) { throw std::runtime_error("Couldn't launch default browser"); });
    about.openHomePage();
    // A launcher that throws must lead to exactly one box, with this text.
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Forbindelsen kan ikke etableres")});
  }

  void launchingWithoutXdgOpenFails() {
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", "/nonexistent");
    // PATH is restored on both ways out before QFAIL or QCOMPARE, because these return from the
    // function and a wrong PATH would affect the later tests.
    try {
      qm::console::launchBrowser("https://www.quorvex.example/");
      qputenv("PATH", path);
      QFAIL("no error");
    } catch (const std::runtime_error& e) {
      qputenv("PATH", path);
      QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Couldn't launch default browser"));
    }
  }
};

QM_GUI_TEST(ConsolePartsTest)

#include "ConsolePartsTest.moc"
