#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>

#include "ScratchFolder.h"
#include "common/AgentLogFile.h"
#include "common/AlertHistory.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeMailTransport.h"
#include "platform/fake/FakeServiceControl.h"
#include "platform/fake/FakeSystemLog.h"
#include "statwell/SettingsFile.h"
#include "statwell/agent/ServiceWatchAgent.h"

namespace statwell {
namespace {

using qm::platform::LogEntryType;
using qm::platform::UnitProperties;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Entry = qm::fake::FakeSystemLog::Entry;

TEST(ShouldAlertTest, Table) {
  auto entry = [](std::string last, auto setFlag) {
    WatchedService r;
    r.lastStatus = std::move(last);
    setFlag(r);
    return r;
  };
  auto stopped = [](WatchedService& r) { r.onStopped = true; };
  auto startPending = [](WatchedService& r) { r.onStartPending = true; };
  auto continuePending = [](WatchedService& r) { r.onContinuePending = true; };
  auto all = [](WatchedService& r) {
    r.onStopped = r.onRunning = r.onPaused = r.onStartPending = r.onStopPending =
        r.onContinuePending = r.onPausePending = true;
  };
  struct Case {
    WatchedService entry;
    std::string status;
    bool mail;
  };
  const Case cases[] = {
      {entry("RUNNING", stopped), "STOPPED", true},
      {entry("STOPPED", stopped), "STOPPED", false},  // nothing changed
      {entry("", stopped), "STOPPED", false},         // first sight only records
      {entry("STOPPED", startPending), "START/PENDING", true},
      {entry("STOPPED", startPending), "RUNNING", false},  // RUNNING not chosen
      {entry("PAUSED", continuePending), "CONTINUE/PENDING", true},
      {entry("UNKNOWN", all), "RUNNING", true},
      {entry("RUNNING", all), "UNKNOWN", false},     // no flag for UNKNOWN
      {entry("running", stopped), "STOPPED", true},  // hand-edited: just different
      {entry("STOPPED", all), "PAUSE/PENDING", true},
      {entry("STOPPED", all), "STOP/PENDING", true},
      {entry("STOPPED", all), "PAUSED", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shouldAlert(c.entry, c.status), c.mail) << c.entry.lastStatus << " -> " << c.status;
}

TEST(CheckIntervalMilliseconds, RangeOfTheTimer) {
  EXPECT_EQ(checkIntervalMilliseconds(1), 1000u);
  EXPECT_EQ(checkIntervalMilliseconds(30), 30000u);
  EXPECT_EQ(checkIntervalMilliseconds(4294967), 4294967000u);
  for (const std::int32_t refused : {0, -1, 4294968}) {
    try {
      checkIntervalMilliseconds(refused);
      ADD_FAILURE() << refused << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid check interval: " + std::to_string(refused) +
                                           " seconds (allowed: 1 to 4294967)");
    }
  }
}

const char kFlagsOff[] =
    R"(SERVICE_RUNNING="False" SERVICE_PAUSED="False" SERVICE_START_PENDING="False" )"
    R"(SERVICE_STOP_PENDING="False" SERVICE_CONTINUE_PENDING="False" SERVICE_PAUSE_PENDING="False")";

std::string serviceXml(const std::string& name) {
  return R"(<service name=")" + name + R"(" display="Disp )" + name +
         R"(" mailaddress="ops@example.test)" +
         R"x(" subject="[servicedisplay] ([servicename])" body="[laststatus] to [status]">)x" +
         R"(<events SERVICE_STOPPED="True" )" + kFlagsOff + "></events></service>";
}

// A service whose alerts say why, chosen for STOPPED and RUNNING.
std::string reasonServiceXml(const std::string& name) {
  return R"(<service name=")" + name + R"(" display="Disp )" + name +
         R"(" mailaddress="ops@example.test" subject="[computername] [servicename]" )" +
         R"x(body="[laststatus] to [status]: [reason]">)x" +
         R"(<events SERVICE_STOPPED="True" SERVICE_RUNNING="True"></events></service>)";
}

std::string settingsXml(int interval = 10) {
  return R"(<settings checkinterval=")" + std::to_string(interval) +
         R"("><smtpserver address="mail.example.test" userID="agent1" fromemail="statwell@example.test" port="2525"></smtpserver></settings>)";
}

std::string computerXml(const std::string& address, const std::string& services) {
  return "<computer address=\"" + address + "\">" + services + "</computer>";
}

std::string documentOf(const std::string& computers, int interval = 10) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<detect><servicedetect>" + computers +
         settingsXml(interval) + "</servicedetect></detect>\n";
}

std::string document(const std::string& services, int interval = 10) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<detect><servicedetect><computer "
         "address=\"host1\">" +
         services + "</computer>" + settingsXml(interval) + "</servicedetect></detect>\n";
}

// The process's time zone for a test's duration.
struct ScopedTimeZone {
  std::optional<std::string> saved;
  explicit ScopedTimeZone(const char* zone) {
    if (const char* tz = std::getenv("TZ")) saved = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved)
      setenv("TZ", saved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
};

struct ServiceWatchAgentTest : ::testing::Test {
  ScratchFolder dir;
  qm::fake::FakeClock clock;
  // The agent's own entries; the history lines of delivered alerts are set aside.
  qm::fake::FakeSystemLog systemLog = [] {
    qm::fake::FakeSystemLog log;
    log.setAsideMessageId = qm::history::kDelivered;
    return log;
  }();
  qm::fake::FakeMailTransport mail;
  qm::fake::FakeServiceControl services;
  agent::SettingsFile settingsFile;
  ServiceWatchAgent service{{settingsFile, services, mail, systemLog, clock, dir.path()}};

  void SetUp() override { writeInPlace(dir / "Log.txt", ""); }

  void setState(const std::string& unit, const std::string& active,
                const std::string& freezer = "running") {
    services.set("host1", unit, UnitProperties{"loaded", active, freezer});
  }

  // Rewrites the settings file so that the agent notices it at its next pass.
  void writeSettings(const std::string& text) {
    auto file = dir / "Statwell.xml";
    auto before = std::filesystem::exists(file) ? std::filesystem::last_write_time(file)
                                                : std::filesystem::file_time_type{};
    writeInPlace(file, text);
    std::filesystem::last_write_time(file, before + std::chrono::seconds(5));
  }

  // Moves the fake clock to the timer's next deadline and runs the pass due then, and delivers
  // what it stored.
  void nextPass() {
    auto deadline = service.timer().deadline();
    ASSERT_TRUE(deadline);
    clock.set(*deadline);
    service.timer().fireIfDue();
    service.sender().deliverPending();
  }

  // Mails handed to the transport or waiting in the outbox.
  std::size_t stored() { return mail.sent.size() + service.sender().waiting(); }

  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::string text = readBytes(dir / "Log.txt");
    for (size_t pos; (pos = text.find("\r\n")) != std::string::npos; text.erase(0, pos + 2))
      lines.push_back(text.substr(0, pos));
    EXPECT_EQ(text, "") << "unterminated line";
    return lines;
  }
};

TEST_F(ServiceWatchAgentTest, StartWritesDefaultsLogsAndArmsTheTimerOneIntervalAhead) {
  service.start();

  EXPECT_EQ(readBytes(dir / "Statwell.xml"),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><detect><servicedetect>"
            "</servicedetect><eventdetect></eventdetect></detect>\r\n");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(": Attempting to start service"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(": Service started"));
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d: Attempting.*)")))
      << lines[0];
  EXPECT_EQ(systemLog.entries,
            (std::vector<Entry>{
                {"Statwell", LogEntryType::Warning,
                 "The settings file " + (dir / "Statwell.xml").string() +
                     " did not exist; an empty one was written, and no service is watched until "
                     "services are added to it"},
                {"Statwell", LogEntryType::Information, "Service started"}}));
  EXPECT_EQ(service.timer().interval(), 30000u);
  EXPECT_EQ(service.timer().deadline(), clock.now() + seconds(30));

  service.stop();
  EXPECT_FALSE(service.timer().deadline());
  EXPECT_EQ(systemLog.entries.back(),
            (Entry{"Statwell", LogEntryType::Information, "Service stopped"}));
  EXPECT_THAT(logLines(),
              ::testing::ElementsAre(::testing::EndsWith(": Attempting to start service"),
                                     ::testing::EndsWith(": Service started"),
                                     ::testing::EndsWith(": Service stopped")));
}

TEST_F(ServiceWatchAgentTest, StartWithoutLogFileFailsBeforeReadingAnything) {
  std::filesystem::remove(dir / "Log.txt");
  try {
    service.start();
    FAIL() << "started";
  } catch (const qm::IoError& e) {
    EXPECT_STREQ(e.what(), "File not found");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "Statwell.xml"));
  EXPECT_FALSE(service.timer().enabled());
  EXPECT_TRUE(systemLog.entries.empty());
}

TEST_F(ServiceWatchAgentTest, RoadOfOneAlert) {
  writeSettings(document(serviceXml("web.service")));
  setState("web.service", "active");
  service.start();

  nextPass();  // first sight: records only
  EXPECT_TRUE(mail.sent.empty());

  setState("web.service", "inactive");
  nextPass();
  ASSERT_EQ(mail.sent.size(), 1u);
  const auto& sent = mail.sent[0];
  EXPECT_EQ(sent.server.host, "mail.example.test");
  EXPECT_EQ(sent.server.port, 2525);
  EXPECT_EQ(sent.server.heloName, "agent1");
  EXPECT_EQ(sent.message.fromAddress, "statwell@example.test");
  EXPECT_EQ(sent.message.fromName, "Quorvex Monitor - Statwell");
  EXPECT_EQ(sent.message.subject, "Disp web.service (web.service)");
  EXPECT_EQ(sent.message.body, "RUNNING to STOPPED");

  nextPass();  // still stopped: nothing new
  setState("web.service", "active");
  nextPass();  // RUNNING is not chosen
  EXPECT_EQ(mail.sent.size(), 1u);
  EXPECT_EQ(services.passesEnded, 4);
}

TEST_F(ServiceWatchAgentTest, TwoChangesInOnePassGiveTwoMailsInFileOrder) {
  writeSettings(document(serviceXml("b.service") + serviceXml("a.service")));
  setState("a.service", "active");
  setState("b.service", "active");
  service.start();
  nextPass();
  setState("a.service", "failed");
  setState("b.service", "inactive");
  nextPass();
  ASSERT_EQ(mail.sent.size(), 2u);
  EXPECT_EQ(mail.sent[0].message.subject, "Disp b.service (b.service)");
  EXPECT_EQ(mail.sent[1].message.subject, "Disp a.service (a.service)");
}

TEST_F(ServiceWatchAgentTest, UnreachableServiceIsRecordedAsUnknownAndItsReturnIsMailed) {
  auto doc = document(serviceXml("web.service"));
  // every state chosen
  doc = std::regex_replace(doc, std::regex("\"False\""), "\"True\"");
  writeSettings(doc);
  service.start();
  nextPass();  // cannot be asked: UNKNOWN, no mail
  nextPass();
  EXPECT_TRUE(mail.sent.empty());
  setState("web.service", "active");
  nextPass();
  ASSERT_EQ(mail.sent.size(), 1u);
  EXPECT_EQ(mail.sent[0].message.body, "UNKNOWN to RUNNING");
}

TEST_F(ServiceWatchAgentTest, UnreachableManagerIsReportedOnceUntilItAnsweredInBetween) {
  writeSettings(document(serviceXml("web.service") + serviceXml("db.service")));
  setState("web.service", "active");
  setState("db.service", "active");
  std::vector<std::string> traced;
  service.trace = [&](const std::string& line) { traced.push_back(line); };
  service.start();
  const std::string noBus = "cannot connect to the system bus: No such file or directory";
  const std::string noManager = "systemd does not answer on the system bus: gone";
  struct Step {
    std::optional<std::string> reason;
    std::vector<std::string> reported;  // what this pass says about the manager
  };
  const std::string saying = "Could not reach the service manager of host1: ";
  const std::string again = "Reached the service manager of host1 again";
  const std::vector<Step> steps = {
      {std::nullopt, {}},
      {noBus, {saying + noBus}},
      {noBus, {}},                        // said already
      {noManager, {}},                    // not reached in between: still the same outage
      {std::nullopt, {again}},            // answered: the recovery is said once
      {std::nullopt, {}},                 // and not again
      {noManager, {saying + noManager}},  // a new outage
  };
  std::size_t entriesBefore = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    services.setUnreachable("host1", steps[i].reason);
    traced.clear();
    nextPass();
    std::vector<std::string> said;
    for (const auto& entry : systemLog.entries) {
      if (entry.text.starts_with("Service ")) continue;  // the start's own entry
      EXPECT_EQ(entry.type, entry.text == again ? LogEntryType::Information : LogEntryType::Error);
      said.push_back(entry.text);
    }
    EXPECT_EQ(std::vector<std::string>(said.begin() + static_cast<long>(entriesBefore), said.end()),
              steps[i].reported);
    entriesBefore = said.size();
    for (const auto& entry : systemLog.entries) EXPECT_EQ(entry.source, "Statwell");
    // The terminal gets the same words, then the pass's states, unknown while unreachable.
    const std::string state = steps[i].reason ? "UNKNOWN" : "RUNNING";
    ASSERT_EQ(traced.size(), steps[i].reported.size() + 2);
    EXPECT_EQ(std::vector<std::string>(
                  traced.begin(), traced.begin() + static_cast<long>(steps[i].reported.size())),
              steps[i].reported);
    EXPECT_THAT(traced[steps[i].reported.size()],
                ::testing::EndsWith(" host1 web.service: " + state));
  }
  EXPECT_TRUE(mail.sent.empty());
}

// A failing mail server is said with the server's settings, and the status is recorded all the
// same: the alert is not composed again.
TEST_F(ServiceWatchAgentTest, MailFailureIsLoggedAndTheStatusRecordedAllTheSame) {
  writeSettings(document(serviceXml("web.service")));
  setState("web.service", "active");
  service.start();
  nextPass();
  setState("web.service", "inactive");
  mail.failWith = "Connection refused";
  nextPass();
  const std::string failure =
      "Could not send mail: Host :mail.example.test\r\nPort :2525\r\nUserID:agent1\r\n"
      "Error message:Connection refused";
  const auto said = [&] {
    return std::count_if(systemLog.entries.begin(), systemLog.entries.end(), [&](const Entry& e) {
      // After the sender's summary line.
      return e.text.ends_with("\n" + failure);
    });
  };
  EXPECT_EQ(said(), 1);
  EXPECT_EQ(settingsFile.watchedServices()[0].lastStatus, "STOPPED");
  mail.failWith.reset();
  nextPass();  // STOPPED was recorded: no second alert of the pass's own
  EXPECT_EQ(said(), 1);
}

TEST_F(ServiceWatchAgentTest, RewrittenFileKeepsLastStatusesAndANewIntervalCountsFromThatPass) {
  writeSettings(document(serviceXml("web.service")));
  setState("web.service", "active");
  service.start();
  nextPass();
  writeSettings(document(serviceXml("web.service") + serviceXml("new.service"), 60));
  setState("new.service", "inactive");
  setState("web.service", "inactive");
  auto before = clock.now();
  nextPass();
  EXPECT_EQ(clock.now() - before, seconds(10));  // this pass still came at the old interval
  ASSERT_EQ(mail.sent.size(), 1u);  // web.service kept RUNNING; new.service only recorded
  EXPECT_EQ(mail.sent[0].message.subject, "Disp web.service (web.service)");
  EXPECT_EQ(service.timer().deadline(), clock.now() + seconds(60));
}

TEST_F(ServiceWatchAgentTest, BrokenFileEndsThePassAndPollingGoesOnWithThePreviousCopy) {
  writeSettings(document(serviceXml("web.service")));
  setState("web.service", "active");
  service.start();
  nextPass();
  writeSettings("<detect><servicedetect>");
  setState("web.service", "inactive");
  EXPECT_THROW(nextPass(), std::exception);
  nextPass();  // same broken file is not tried again; the old copy still watches web.service
  EXPECT_EQ(mail.sent.size(), 1u);
}

// A missing settings file is said once per absence: again only after it existed in between.
TEST_F(ServiceWatchAgentTest, AMissingSettingsFileIsSaidOncePerAbsence) {
  writeSettings(document(serviceXml("web.service")));
  setState("web.service", "active");
  service.start();
  const std::filesystem::path file = dir / "Statwell.xml";
  const Entry missing{"Statwell", LogEntryType::Warning,
                      "The settings file " + file.string() +
                          " does not exist; the services last read from it are watched until it "
                          "is back"};
  const auto warnings = [&] {
    return std::count(systemLog.entries.begin(), systemLog.entries.end(), missing);
  };
  EXPECT_EQ(warnings(), 0);  // it existed at the start
  std::filesystem::remove(file);
  nextPass();
  nextPass();
  EXPECT_EQ(warnings(), 1);
  writeSettings(document(serviceXml("web.service")));
  nextPass();
  nextPass();
  EXPECT_EQ(warnings(), 1);
  std::filesystem::remove(file);
  nextPass();
  EXPECT_EQ(warnings(), 2);
}

TEST_F(ServiceWatchAgentTest, FileWithoutServicedetectFailsTheStart) {
  writeSettings("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<detect></detect>\n");
  EXPECT_THROW(service.start(), std::exception);
  EXPECT_FALSE(service.timer().enabled());
}

// An interval that cannot run (0 would stop every pass for good) is refused: at start the start
// fails naming it; later the agent says so once and keeps the interval it has.
TEST_F(ServiceWatchAgentTest, AnIntervalThatCannotRunIsRefusedAndTheLastWorkingOneKept) {
  writeSettings(document(serviceXml("web.service"), 0));
  try {
    service.start();
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid check interval: 0 seconds (allowed: 1 to 4294967)");
  }
  EXPECT_FALSE(service.timer().enabled());

  writeSettings(document(serviceXml("web.service"), 10));
  service.start();
  for (const int refused : {0, -5}) {
    SCOPED_TRACE(refused);
    systemLog.entries.clear();
    writeSettings(document(serviceXml("web.service"), refused));
    nextPass();
    nextPass();
    EXPECT_EQ(systemLog.entries,
              (std::vector<Entry>{{"Statwell", LogEntryType::Error,
                                   "Invalid check interval: " + std::to_string(refused) +
                                       " seconds (allowed: 1 to 4294967); the agent keeps "
                                       "checking every 10 seconds"}}));
    EXPECT_EQ(service.timer().deadline(), clock.now() + seconds(10));
  }
  writeSettings(document(serviceXml("web.service"), 20));
  nextPass();
  EXPECT_EQ(service.timer().deadline(), clock.now() + seconds(20));
}

// A reload request reads the file even when it looks unchanged, and refuses a bad interval too.
TEST_F(ServiceWatchAgentTest, AReloadReadsTheFileAgain) {
  writeSettings(document(serviceXml("web.service"), 10));
  service.start();
  const auto file = dir / "Statwell.xml";
  const auto stamp = std::filesystem::last_write_time(file);
  writeInPlace(file, document(serviceXml("web.service"), 20));  // same size
  std::filesystem::last_write_time(file, stamp);
  nextPass();
  EXPECT_EQ(service.timer().interval(), 10000u);  // the change went unseen
  service.reload();
  EXPECT_EQ(service.timer().interval(), 20000u);
}

// A reload must not move statuses between entries: "web.service" on two computers, and one
// entry listed twice, each keep their own.
TEST_F(ServiceWatchAgentTest, AReloadInventsNoChangeAndMissesNone) {
  const std::string twoComputers =
      documentOf(computerXml("host1", serviceXml("web.service")) +
                 computerXml("host2", serviceXml("web.service") + serviceXml("web.service")));
  writeSettings(twoComputers);
  setState("web.service", "active");
  services.set("host2", "web.service", UnitProperties{"loaded", "inactive", "running"});
  service.start();
  nextPass();
  writeSettings(twoComputers);  // rewritten unchanged: reloaded
  nextPass();
  EXPECT_TRUE(mail.sent.empty());

  setState("web.service", "inactive");
  services.set("host2", "web.service", UnitProperties{"loaded", "active", "running"});
  nextPass();
  services.set("host2", "web.service", UnitProperties{"loaded", "inactive", "running"});
  writeSettings(twoComputers);
  nextPass();
  nextPass();
  // host1 stopped once; host2's two entries each saw RUNNING and then STOPPED once.
  std::vector<std::string> subjects;
  for (const auto& sent : mail.sent) subjects.push_back(sent.message.body);
  EXPECT_EQ(subjects, (std::vector<std::string>{"RUNNING to STOPPED", "RUNNING to STOPPED",
                                                "RUNNING to STOPPED"}));
}

UnitProperties run(const char* active, const char* sub, const char* invocation,
                   std::uint32_t restarts = 0) {
  UnitProperties unit{"loaded", active, "running"};
  unit.subState = sub;
  unit.invocationId = invocation;
  unit.restarts = restarts;
  return unit;
}

// A unit that crashed and was restarted between two passes, or waits to be restarted, has been
// STOPPED; the alert says why.
TEST_F(ServiceWatchAgentTest, ARestartBetweenTwoPassesIsAStopAndAStart) {
  writeSettings(documentOf(computerXml("host1", reasonServiceXml("web.service"))));
  services.set("host1", "web.service", run("active", "running", "a1"));
  service.start();
  nextPass();

  struct Step {
    UnitProperties unit;
    std::vector<std::string> bodies;
  };
  UnitProperties waiting = run("activating", "auto-restart", "a2", 1);
  waiting.result = "exit-code";
  waiting.execMainCode = 1;
  waiting.execMainStatus = 1;
  UnitProperties killed = run("failed", "failed", "a4", 0);
  killed.result = "signal";
  killed.execMainCode = 2;
  killed.execMainStatus = 9;
  const std::vector<Step> steps = {
      {run("active", "running", "a1"), {}},
      // restarted by systemd in between
      {run("active", "running", "a2", 1),
       {"RUNNING to STOPPED: restarted by systemd after its process ended",
        "STOPPED to RUNNING: active (running)"}},
      // crashed, waiting for its restart
      {waiting, {"RUNNING to STOPPED: exited with status 1, to be restarted"}},
      {run("active", "running", "a3", 2), {"STOPPED to RUNNING: active (running)"}},
      // stopped and started by hand in between
      {run("active", "running", "a4", 0),
       {"RUNNING to STOPPED: stopped and started again", "STOPPED to RUNNING: active (running)"}},
      {killed, {"RUNNING to STOPPED: failed: signal KILL"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    mail.sent.clear();
    services.set("host1", "web.service", steps[i].unit);
    nextPass();
    std::vector<std::string> bodies;
    for (const auto& sent : mail.sent) bodies.push_back(sent.message.body);
    EXPECT_EQ(bodies, steps[i].bodies);
  }
}

// A crash restarted between two passes keeps how it ended, as systemd's journal tells it; a
// restart whose end is not told says what is known.
TEST_F(ServiceWatchAgentTest, ARestartBetweenTwoPassesKeepsHowTheRunEnded) {
  writeSettings(documentOf(computerXml("host1", reasonServiceXml("web.service"))));
  services.set("host1", "web.service", run("active", "running", "a1"));
  service.start();
  nextPass();
  UnitProperties segv{"loaded", "failed", ""};
  segv.result = "signal";
  segv.execMainCode = 2;
  segv.execMainStatus = 11;
  services.endedRuns[{"host1", "web.service", "a1"}] = segv;
  services.set("host1", "web.service", run("active", "running", "a2", 1));
  nextPass();
  ASSERT_EQ(mail.sent.size(), 2u);
  EXPECT_EQ(mail.sent[0].message.body,
            "RUNNING to STOPPED: failed: signal SEGV, restarted by systemd");
  // The run a2 ended without a trace: what is known is said.
  services.set("host1", "web.service", run("active", "running", "a3", 2));
  nextPass();
  ASSERT_EQ(mail.sent.size(), 4u);
  EXPECT_EQ(mail.sent[2].message.body,
            "RUNNING to STOPPED: restarted by systemd after its process ended");
}

// A service its computer does not know (a typo) is said once, and again only after it was found
// in between; an error the manager gives for a unit likewise.
TEST_F(ServiceWatchAgentTest, AnUnknownServiceAndAManagersErrorAreSaidOnce) {
  writeSettings(documentOf(computerXml("127.0.0.1", serviceXml("wbe.service"))));
  service.start();
  const UnitProperties notFound{"not-found", "inactive", "running"};
  const UnitProperties found{"loaded", "active", "running"};
  const std::string warning = "The service \"wbe.service\" was not found on 127.0.0.1";
  const std::string error =
      "The service manager of 127.0.0.1 answered with an error for wbe.service: "
      "FreezerState: Access denied";
  struct Step {
    std::optional<UnitProperties> unit;
    std::optional<std::string> unitError;
    std::vector<Entry> said;
  };
  const std::vector<Step> steps = {
      {notFound, std::nullopt, {{"Statwell", LogEntryType::Warning, warning}}},
      {notFound, std::nullopt, {}},
      {found, std::nullopt, {}},
      {notFound, std::nullopt, {{"Statwell", LogEntryType::Warning, warning}}},
      {std::nullopt, "FreezerState: Access denied", {{"Statwell", LogEntryType::Error, error}}},
      {std::nullopt, "FreezerState: Access denied", {}},
      {found, std::nullopt, {}},
      {found, "FreezerState: Access denied", {{"Statwell", LogEntryType::Error, error}}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].unit)
      services.set("127.0.0.1", "wbe.service", *steps[i].unit);
    else
      services.erase("127.0.0.1", "wbe.service");
    services.setUnitError("127.0.0.1", "wbe.service", steps[i].unitError);
    systemLog.entries.clear();
    nextPass();
    EXPECT_EQ(systemLog.entries, steps[i].said);
  }
}

// This machine's units are asked and alerted first, before any other computer is asked.
TEST_F(ServiceWatchAgentTest, ThisMachinesEntriesGoFirst) {
  writeSettings(documentOf(computerXml("far", serviceXml("a.service")) +
                           computerXml("", serviceXml("b.service"))));
  services.otherComputers = {"far"};
  services.set("far", "a.service", UnitProperties{"loaded", "active", "running"});
  services.set("", "b.service", UnitProperties{"loaded", "active", "running"});
  service.start();
  // No delivery beside the passes: one between reading the sent mails and the outbox would hide
  // a stored alert from the count below.
  service.sender().stop();
  nextPass();
  services.set("far", "a.service", UnitProperties{"loaded", "inactive", "running"});
  services.set("", "b.service", UnitProperties{"loaded", "inactive", "running"});
  // What was stored when each computer was asked (its states, then its reasons).
  std::vector<std::string> events;
  services.onQuestion = [&](const std::string& computer, const std::vector<std::string>&) {
    events.push_back("ask " + computer + " after " + std::to_string(stored()));
  };
  nextPass();
  // This machine's states, then its reasons; the other computer tells both at once.
  EXPECT_EQ(events, (std::vector<std::string>{"ask  after 0", "ask  after 0", "ask far after 1"}));
  ASSERT_EQ(mail.sent.size(), 2u);
  EXPECT_EQ(mail.sent[0].message.subject, "Disp b.service (b.service)");
  EXPECT_EQ(services.kept, (std::set<std::string>{"far", ""}));

  // A computer that left the file is let go.
  writeSettings(documentOf(computerXml("", serviceXml("b.service"))));
  nextPass();
  EXPECT_EQ(services.kept, (std::set<std::string>{""}));
}

// A computer that has not answered by the time the next pass is due keeps its entries as they
// were (nothing recorded, nothing said) while this machine's entries go on; its changes are
// mailed once it answers.
TEST_F(ServiceWatchAgentTest, ASlowComputersEntriesWaitForItsAnswer) {
  writeSettings(documentOf(computerXml("far", serviceXml("a.service")) +
                           computerXml("", serviceXml("b.service"))));
  services.otherComputers = {"far"};
  services.set("far", "a.service", UnitProperties{"loaded", "active", "running"});
  services.set("", "b.service", UnitProperties{"loaded", "active", "running"});
  service.start();
  nextPass();
  services.slowComputers = {"far"};
  services.set("far", "a.service", UnitProperties{"loaded", "inactive", "running"});
  services.setUnreachable("far", "no answer yet");
  services.set("", "b.service", UnitProperties{"loaded", "inactive", "running"});
  nextPass();
  ASSERT_EQ(mail.sent.size(), 1u);
  EXPECT_EQ(mail.sent[0].message.subject, "Disp b.service (b.service)");
  EXPECT_EQ(settingsFile.watchedServices()[0].lastStatus, "RUNNING");
  EXPECT_EQ(systemLog.entries.size(), 1u) << "only the start: nothing said of the slow computer";
  services.slowComputers.clear();
  services.setUnreachable("far", std::nullopt);
  nextPass();
  ASSERT_EQ(mail.sent.size(), 2u);
  EXPECT_EQ(mail.sent[1].message.subject, "Disp a.service (a.service)");
}

// A stop request gives the question up: the pass ends there, nothing is recorded or mailed.
TEST_F(ServiceWatchAgentTest, AnAbandonedQuestionEndsThePass) {
  writeSettings(document(serviceXml("web.service") + serviceXml("db.service")));
  setState("web.service", "active");
  setState("db.service", "active");
  service.start();
  nextPass();
  setState("web.service", "inactive");
  services.onQuestion = [](const std::string&, const std::vector<std::string>&) {
    throw qm::platform::QuestionAbandoned();
  };
  EXPECT_THROW(nextPass(), qm::platform::QuestionAbandoned);
  EXPECT_TRUE(mail.sent.empty());
  services.onQuestion = nullptr;
  nextPass();
  EXPECT_EQ(mail.sent.size(), 1u);  // RUNNING was kept: the stop is mailed now
}

// 300 units that stop together are all stored in the one pass that sees it, each asked for its
// state once and for its reason once; units that did not change cost no reason question.
TEST_F(ServiceWatchAgentTest, ManyUnitsThatStopTogetherAreAllStoredInOnePass) {
  constexpr int kUnits = 300;
  std::string services300;
  const auto name = [](int i) { return "u" + std::to_string(1000 + i) + ".service"; };
  for (int i = 0; i < kUnits; ++i) services300 += serviceXml(name(i));
  writeSettings(document(services300));
  for (int i = 0; i < kUnits; ++i) setState(name(i), "active");
  service.start();
  nextPass();
  services.queries = 0;
  nextPass();  // nothing changed
  EXPECT_EQ(services.queries, kUnits);
  EXPECT_EQ(services.reasonQueries, 0);
  EXPECT_EQ(services.hostNameQueries, 0);

  for (int i = 0; i < kUnits; ++i) setState(name(i), "inactive");
  services.queries = 0;
  nextPass();
  EXPECT_EQ(services.queries, 2 * kUnits);
  EXPECT_EQ(services.reasonQueries, kUnits);
  EXPECT_EQ(services.hostNameQueries, 1);  // one computer: its name asked once
  ASSERT_EQ(mail.sent.size(), static_cast<std::size_t>(kUnits));
  for (int i = 0; i < kUnits; ++i)
    EXPECT_EQ(mail.sent[static_cast<std::size_t>(i)].message.subject,
              "Disp " + name(i) + " (" + name(i) + ")");
  EXPECT_EQ(service.sender().waiting(), 0u);
  for (const auto& entry : settingsFile.watchedServices()) EXPECT_EQ(entry.lastStatus, "STOPPED");
}

// "[hostname]" is the name the computer gives for itself, "[time]" when the pass saw the change.
TEST_F(ServiceWatchAgentTest, AnAlertSaysWhereAndWhen) {
  const std::string where =
      R"(<service name="web.service" display="Web" mailaddress="ops@example.test" )"
      R"(subject="[hostname]: [servicename] [status]" body="[computername] [hostname] [time]">)"
      R"(<events SERVICE_STOPPED="True"></events></service>)";
  writeSettings(documentOf(computerXml("localhost", where) + computerXml("far", where)));
  services.otherComputers = {"far"};
  services.hostNames = {{"localhost", "db1.example.test"}};  // "far" does not say
  for (const char* computer : {"localhost", "far"})
    services.set(computer, "web.service", UnitProperties{"loaded", "active", "running"});
  ScopedTimeZone utc("UTC0");
  std::chrono::system_clock::time_point now{std::chrono::seconds(1797156668)};
  ServiceWatchAgent timed{
      {settingsFile, services, mail, systemLog, clock, dir.path(), [&] { return now; }}};
  timed.start();
  const auto pass = [&] {
    clock.set(*timed.timer().deadline());
    timed.timer().fireIfDue();
    timed.sender().deliverPending();
  };
  pass();
  for (const char* computer : {"localhost", "far"})
    services.set(computer, "web.service", UnitProperties{"loaded", "inactive", "running"});
  pass();
  ASSERT_EQ(mail.sent.size(), 2u);
  EXPECT_EQ(mail.sent[0].message.subject, "db1.example.test: web.service STOPPED");
  EXPECT_EQ(mail.sent[0].message.body, "localhost db1.example.test 2026-12-13 10:11:08+00:00");
  // A computer that does not give its name is named as the file names it.
  EXPECT_EQ(mail.sent[1].message.subject, "far: web.service STOPPED");
  timed.stop();
}

// A manager that does not tell in time how its changed units came to their states keeps them as
// they were; they are alerted, with their reasons, once it does.
TEST_F(ServiceWatchAgentTest, AChangeWhoseReasonIsLateIsAlertedWhenItComes) {
  writeSettings(documentOf(computerXml("far", reasonServiceXml("a.service"))));
  services.set("far", "a.service", run("active", "running", "r1"));
  service.start();
  nextPass();
  UnitProperties failed = run("failed", "failed", "r1");
  failed.result = "exit-code";
  failed.execMainCode = 1;
  failed.execMainStatus = 3;
  services.set("far", "a.service", failed);
  services.slowReasons = {"far"};
  nextPass();
  EXPECT_TRUE(mail.sent.empty());
  EXPECT_EQ(settingsFile.watchedServices()[0].lastStatus, "RUNNING");
  services.slowReasons.clear();
  nextPass();
  ASSERT_EQ(mail.sent.size(), 1u);
  EXPECT_EQ(mail.sent[0].message.body, "RUNNING to STOPPED: exited with status 3");
}

TEST_F(ServiceWatchAgentTest, StopWhoseLogLineFailsHasStillSwitchedTheTimerOff) {
  service.start();
  std::filesystem::remove(dir / "Log.txt");
  EXPECT_THROW(service.stop(), qm::IoError);
  EXPECT_FALSE(service.timer().deadline());
}

}  // namespace
}  // namespace statwell
