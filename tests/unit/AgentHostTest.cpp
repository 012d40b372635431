/*
 * Checks runAgent from its switches through to its run: switch parsing, install and uninstall
 * through a fake registry, and the service loop with its ticks, reloads and stop. A fake clock
 * drives both the fake service loop and the scripted agent's poll timer. With a 1000-millisecond
 * interval, a loop run time of N milliseconds gives one tick per whole second. The scripted agent
 * records each handler it runs in one string and throws whatever the test sets. Results are read
 * from the exit code, the captured stdout and stderr, the fake system log and the fake registry.
 */
#include "common/AgentHost.h"
#include "common/ErrorDetail.h"
#include "common/Version.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "ScratchFolder.h"
#include "platform/ServiceControl.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeServiceLoop.h"
#include "platform/fake/FakeServiceRegistry.h"
#include "platform/fake/FakeSystemLog.h"

namespace qm {
namespace {

using platform::LogEntryType;
using Entry = fake::FakeSystemLog::Entry;

// Commands need one "/" or "-" and may use any letter case, while --help, -h and --version count
// only exactly as written. The first command given wins, a repeated one counts once, and two
// different ones are listed in conflicting in the order given. /SILENT alone leaves the command at
// Run.
TEST(ParseSwitches, Table) {
  struct Case {
    std::vector<std::string> args;
    AgentCommand command;
    bool silent;
    std::vector<std::string> unknown;
    // Defaulted so that cases without a conflict can leave the field out.
    std::vector<std::string> conflicting = {};
  };
  const Case cases[] = {
      {{}, AgentCommand::Run, false, {}},
      {{"/INSTALL"}, AgentCommand::Install, false, {}},
      {{"-install"}, AgentCommand::Install, false, {}},
      {{"/InStAlL", "/silent"}, AgentCommand::Install, true, {}},
      {{"-UNINSTALL"}, AgentCommand::Uninstall, false, {}},
      {{"/uninstall", "-Silent"}, AgentCommand::Uninstall, true, {}},
      {{"/UNINSTALL", "/INSTALL"}, AgentCommand::Uninstall, false, {}, {"/UNINSTALL", "/INSTALL"}},
      {{"/INSTALL", "-install", "/silent"}, AgentCommand::Install, true, {}},  // said twice: one
      {{"--help"}, AgentCommand::Help, false, {}},
      {{"-h", "/SILENT"}, AgentCommand::Help, true, {}},
      {{"--version"}, AgentCommand::Version, false, {}},
      {{"--version", "--help"}, AgentCommand::Version, false, {}, {"--version", "--help"}},
      {{"-H"}, AgentCommand::Run, false, {"-H"}},
      {{"/help"}, AgentCommand::Run, false, {"/help"}},
      {{"INSTALL"}, AgentCommand::Run, false, {"INSTALL"}},  // needs "/" or "-"
      {{"/INSTALLX"}, AgentCommand::Run, false, {"/INSTALLX"}},
      {{"--install"}, AgentCommand::Run, false, {"--install"}},
      {{"/SILENT"}, AgentCommand::Run, true, {}},
      {{"--help", "-x", "/INSTALL"}, AgentCommand::Help, false, {"-x"}, {"--help", "/INSTALL"}},
  };
  for (const auto& c : cases) {
    auto s = parseSwitches(c.args);
    std::string joined;
    // The joined arguments name the failing case in each message.
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(s.command, c.command) << joined;
    EXPECT_EQ(s.silent, c.silent) << joined;
    EXPECT_EQ(s.unknown, c.unknown) << joined;
    EXPECT_EQ(s.conflicting, c.conflicting) << joined;
  }
}

// An agent whose handlers do what the test says and note what happened.
class ScriptedAgent : public AgentService {
 public:
  // The timer runs onTick on the fake clock and stays off until start enables it.
  explicit ScriptedAgent(fake::FakeClock& clock) : timer_(clock, [this] { onTick(); }) {}
  void start() override {
    calls += "start;";
    // Thrown before the timer is enabled, so a failed start never ticks.
    if (startError) throw DetailedError(startError, errorDetail);
    timer_.setInterval(1000);
    timer_.setEnabled(true);
  }
  void reload() override {
    calls += "reload;";
    if (reloadError) throw std::runtime_error(reloadError);
  }
  void stop() override {
    calls += "stop;";
    // The timer is turned off before any stop error is thrown, so it is off even when stop fails.
    timer_.setEnabled(false);
    if (stopError) throw std::runtime_error(stopError);
  }
  PollTimer& timer() override { return timer_; }
  void onTick() {
    calls += "tick;";
    if (tickError) throw DetailedError(tickError, errorDetail);
    // Checked after tickError, so a tick is abandoned only when no tick error is set.
    if (abandonTick) throw platform::QuestionAbandoned();
  }

  // Each handler appends its name and a semicolon, so the order of all calls is compared as one
  // string.
  std::string calls;
  const char* startError = nullptr;
  const char* stopError = nullptr;
  const char* tickError = nullptr;
  const char* reloadError = nullptr;
  bool abandonTick = false;
  std::string errorDetail;  // of the start and tick errors

 private:
  PollTimer timer_;
};

// Members are built in declaration order, so clock exists before loop and agent, which take it
// when they are built.
struct AgentHostTest : ::testing::Test {
  ScratchFolder dir;
  fake::FakeClock clock;
  fake::FakeSystemLog systemLog;
  fake::FakeServiceRegistry registry;
  fake::FakeServiceLoop loop{clock};
  std::ostringstream out, err;
  ScriptedAgent agent{clock};
  // The first name is the source of every log entry; the second, the display name, appears in
  // install and uninstall errors.
  platform::ServiceDefinition def{"Statwell", "Quorvex Monitor - Statwell"};

  // The agent's path lies in the scratch folder, so its log file and its lock file land there too.
  int run(std::vector<std::string> args) {
    return runAgent(args, def, (dir / "StatwellAgent").string(),
                    {systemLog, registry, loop, out, err}, agent);
  }
};

TEST_F(AgentHostTest, InstallRegistersAndCreatesAnEmptyLogFile) {
  // Install registers the path, prints success, creates an empty Log.txt beside the agent and
  // never starts the loop.
  EXPECT_EQ(run({"/INSTALL"}), 0);
  EXPECT_EQ(registry.installed.at("Statwell"), (dir / "StatwellAgent").string());
  EXPECT_EQ(out.str(), "Service installed successfully\n");
  EXPECT_EQ(readBytes(dir / "Log.txt"), "");
  EXPECT_FALSE(loop.started);
}

TEST_F(AgentHostTest, InstallKeepsAnExistingLogFile) {
  // The old content, CRLF included, must survive byte for byte, and -silent drops the success
  // message.
  writeInPlace(dir / "Log.txt", "old lines\r\n");
  EXPECT_EQ(run({"-install", "-silent"}), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(readBytes(dir / "Log.txt"), "old lines\r\n");
}

TEST_F(AgentHostTest, FailuresGoToStderrWithNonZeroExit) {
  // failWith stays set, so the uninstall below fails too. /SILENT does not hide errors, and each
  // error names the display name and quotes the registry's text.
  registry.failWith = "Access denied";
  EXPECT_NE(run({"/INSTALL", "/SILENT"}), 0);
  EXPECT_EQ(err.str(),
            "Service \"Quorvex Monitor - Statwell\" failed to install with error: \"Access "
            "denied\"\n");
  // Cleared so the second message is compared on its own.
  err.str("");
  EXPECT_NE(run({"/UNINSTALL"}), 0);
  EXPECT_EQ(err.str(),
            "Service \"Quorvex Monitor - Statwell\" failed to uninstall with error: \"Access "
            "denied\"\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(AgentHostTest, UninstallRemovesTheRegistration) {
  ASSERT_EQ(run({"/INSTALL", "/SILENT"}), 0);
  EXPECT_EQ(run({"/UNINSTALL"}), 0);
  EXPECT_TRUE(registry.installed.empty());
  EXPECT_EQ(out.str(), "Service uninstalled successfully\n");
}

TEST_F(AgentHostTest, RunsTicksUntilTheStopRequest) {
  // With 1000 ms between ticks, 3500 ms gives ticks at 1000, 2000 and 3000, three in all, and then
  // the stop.
  loop.runTime = std::chrono::milliseconds(3500);
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(agent.calls, "start;tick;tick;tick;stop;");
  EXPECT_TRUE(systemLog.entries.empty());
}

TEST_F(AgentHostTest, FailedStartIsReportedAndNothingTicks) {
  // A start failure gives a non-zero exit and one error entry with the "Service failed on start: "
  // prefix, and nothing ticks even though the loop runs for 5000 ms.
  agent.startError = "File not found";
  loop.runTime = std::chrono::milliseconds(5000);
  EXPECT_NE(run({}), 0);
  EXPECT_EQ(agent.calls, "start;");
  EXPECT_EQ(systemLog.entries, (std::vector<Entry>{{"Statwell", LogEntryType::Error,
                                                    "Service failed on start: File not found"}}));
}

// Everything the host reports goes under the service's name, the one journal identifier that
// `journalctl -t Statwell` shows.
TEST_F(AgentHostTest, ErrorsEscapingATickAreReportedUnderTheServiceNameAndPollingGoesOn) {
  // A tick error is logged with its own text and no prefix, and it does not end the run: 2000 ms
  // gives two ticks, two entries and exit 0.
  agent.tickError = "Parser error.";
  loop.runTime = std::chrono::milliseconds(2000);
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(agent.calls, "start;tick;tick;stop;");
  EXPECT_EQ(systemLog.entries,
            (std::vector<Entry>{{"Statwell", LogEntryType::Error, "Parser error."},
                                {"Statwell", LogEntryType::Error, "Parser error."}}));
}

TEST_F(AgentHostTest, ATickGivenUpForAStopIsNoError) {
  // A QuestionAbandoned thrown from a tick is neither logged nor counted as a failure.
  agent.abandonTick = true;
  loop.runTime = std::chrono::milliseconds(1000);
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(agent.calls, "start;tick;stop;");
  EXPECT_TRUE(systemLog.entries.empty());
}

TEST_F(AgentHostTest, AReloadRequestIsLoggedAndHandedToTheAgent) {
  loop.runTime = std::chrono::milliseconds(2000);
  // whileRunning runs after each tick here, so 2000 ms gives two reloads. Each reload is logged as
  // information before the agent's error, and a failed reload does not end the run.
  loop.whileRunning = [&] { loop.running->reload(); };
  agent.reloadError = "Parser error.";
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(agent.calls, "start;tick;reload;tick;reload;stop;");
  const Entry reloading{"Statwell", LogEntryType::Information, "Reloading the settings file"};
  const Entry failed{"Statwell", LogEntryType::Error, "Parser error."};
  EXPECT_EQ(systemLog.entries, (std::vector<Entry>{reloading, failed, reloading, failed}));
}

// An argument that is no switch must not start the agent as if systemd had.
TEST_F(AgentHostTest, AnUnknownSwitchPrintsTheUsageAndExitsWithTwo) {
  // /SILENT is added to each argument to show that it hides neither the error nor the usage;
  // "--HELP" is unknown because the help switches count only as written.
  for (const char* arg : {"-x", "/INSTALLX", "INSTALL", "--HELP"}) {
    SCOPED_TRACE(arg);
    err.str("");
    EXPECT_EQ(run({arg, "/SILENT"}), 2);
    EXPECT_EQ(err.str(),
              std::string("Unknown switch: ") + arg + "\n" + agentUsage("StatwellAgent", def));
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_FALSE(loop.started);
  EXPECT_TRUE(registry.installed.empty());
  // The usage must name each switch, the settings file and the log file.
  const std::string usage = agentUsage("StatwellAgent", def);
  for (const char* part : {"Usage: StatwellAgent [/INSTALL | /UNINSTALL] [/SILENT]", "/INSTALL",
                           "/UNINSTALL", "/SILENT", "Statwell.xml", "Log.txt"})
    EXPECT_NE(usage.find(part), std::string::npos) << part;
}

// --help and -h print the usage, --version the version; both end at once and well.
TEST_F(AgentHostTest, HelpAndVersionPrintAndExitWithZero) {
  // Both streams are cleared on each pass so that each run's output is compared on its own.
  for (const char* arg : {"--help", "-h"}) {
    SCOPED_TRACE(arg);
    out.str("");
    err.str("");
    EXPECT_EQ(run({arg}), 0);
    EXPECT_EQ(out.str(), agentUsage("StatwellAgent", def));
    EXPECT_EQ(err.str(), "");
  }
  out.str("");
  EXPECT_EQ(run({"--version"}), 0);
  // The version line is the program's file name, a space and versionText().
  EXPECT_EQ(out.str(), std::string("StatwellAgent ") + versionText() + "\n");
  EXPECT_FALSE(loop.started);
  EXPECT_TRUE(registry.installed.empty());
}

// Two commands together are refused before either is done.
TEST_F(AgentHostTest, ConflictingSwitchesAreRefused) {
  // Exit code 2, as for an unknown switch, with the switches named in the order given and nothing
  // installed or run.
  EXPECT_EQ(run({"/INSTALL", "/UNINSTALL"}), 2);
  EXPECT_EQ(err.str(), "Conflicting switches: /INSTALL and /UNINSTALL; give one of them\n" +
                           agentUsage("StatwellAgent", def));
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(loop.started);
  EXPECT_TRUE(registry.installed.empty());
}

// A second agent in the same folder would mail every alert twice: it says who runs and ends.
TEST_F(AgentHostTest, OnlyOneAgentRunsInAFolder) {
  loop.runTime = std::chrono::milliseconds(1000);
  int second = -1;
  std::ostringstream secondErr;
  fake::FakeServiceLoop secondLoop{clock};
  ScriptedAgent secondAgent{clock};
  // The second agent is started once, from inside the first one's running loop. It uses the same
  // folder and process but has its own loop and stderr.
  loop.whileRunning = [&] {
    if (second != -1) return;
    second = runAgent({}, def, (dir / "StatwellAgent").string(),
                      {systemLog, registry, secondLoop, out, secondErr}, secondAgent);
  };
  EXPECT_EQ(run({}), 0);
  // The second agent ends with 1 before its loop starts and writes the same message to stderr and
  // to the system log. The message names the folder, the holder's process ID (here this process's
  // own) and the lock file.
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(secondLoop.started);
  const std::string said = "Another agent already runs in " + dir.path().string() + " (process " +
                           std::to_string(::getpid()) + "); it holds " +
                           (dir / ".StatwellAgent.lock").string();
  EXPECT_EQ(secondErr.str(), said + "\n");
  EXPECT_EQ(systemLog.entries, (std::vector<Entry>{{"Statwell", LogEntryType::Error, said}}));
  // Once the first has ended, the next one runs.
  systemLog.entries.clear();
  EXPECT_EQ(run({}), 0);
  EXPECT_TRUE(systemLog.entries.empty());
}

// What an error's fixed text leaves out follows it as an entry of its own, from the same source.
TEST_F(AgentHostTest, AnErrorsDetailFollowsItsEntry) {
  // The detail begins in lower case and is logged with its first letter raised, as an entry of its
  // own right after the error.
  agent.errorDetail = "file /opt/quorvex/Statwell.xml, line 3, column 15: Start-end tags mismatch";
  agent.tickError = "Parser error.";
  loop.runTime = std::chrono::milliseconds(1000);
  EXPECT_EQ(run({}), 0);
  const Entry detail{"Statwell", LogEntryType::Error,
                     "File /opt/quorvex/Statwell.xml, line 3, column 15: Start-end tags mismatch"};
  EXPECT_EQ(systemLog.entries,
            (std::vector<Entry>{{"Statwell", LogEntryType::Error, "Parser error."}, detail}));

  systemLog.entries.clear();
  agent.tickError = nullptr;
  // For a start error, the detail follows the prefixed entry without a prefix of its own.
  agent.startError = "Parser error.";
  EXPECT_NE(run({}), 0);
  EXPECT_EQ(systemLog.entries,
            (std::vector<Entry>{
                {"Statwell", LogEntryType::Error, "Service failed on start: Parser error."},
                {"Statwell", LogEntryType::Error, detail.text}}));
}

TEST_F(AgentHostTest, FailedStopStillStopsAndSaysSo) {
  agent.stopError = "File not found";
  loop.runTime = std::chrono::milliseconds(1000);
  // A failing stop still makes the exit non-zero, leaves the timer off and logs an entry with the
  // "Service failed on stop: " prefix.
  EXPECT_NE(run({}), 0);
  EXPECT_FALSE(agent.timer().enabled());
  EXPECT_EQ(systemLog.entries, (std::vector<Entry>{{"Statwell", LogEntryType::Error,
                                                    "Service failed on stop: File not found"}}));
}

}  // namespace
}  // namespace qm
