#include "common/AgentHost.h"
#include "common/ErrorDetail.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "ScratchFolder.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeServiceLoop.h"
#include "platform/fake/FakeServiceRegistry.h"
#include "platform/fake/FakeSystemLog.h"

namespace qm {
namespace {

using platform::LogEntryType;
using Entry = fake::FakeSystemLog::Entry;

TEST(ParseSwitches, Table) {
  struct Case {
    std::vector<std::string> args;
    AgentCommand command;
    bool silent;
  };
  const Case cases[] = {
      {{}, AgentCommand::Run, false},
      {{"/INSTALL"}, AgentCommand::Install, false},
      {{"-install"}, AgentCommand::Install, false},
      {{"/InStAlL", "/silent"}, AgentCommand::Install, true},
      {{"-UNINSTALL"}, AgentCommand::Uninstall, false},
      {{"/uninstall", "-Silent"}, AgentCommand::Uninstall, true},
      {{"/UNINSTALL", "/INSTALL"}, AgentCommand::Install, false},
      {{"INSTALL"}, AgentCommand::Run, false},  // needs "/" or "-"
      {{"/INSTALLX"}, AgentCommand::Run, false},
      {{"--install"}, AgentCommand::Run, false},
      {{"/SILENT"}, AgentCommand::Run, true},
  };
  for (const auto& c : cases) {
    auto s = parseSwitches(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(s.command, c.command) << joined;
    EXPECT_EQ(s.silent, c.silent) << joined;
  }
}

// An agent whose handlers do what the test says and note what happened.
class ScriptedAgent : public AgentService {
 public:
  explicit ScriptedAgent(fake::FakeClock& clock) : timer_(clock, [this] { onTick(); }) {}
  void start() override {
    calls += "start;";
    if (startError) throw DetailedError(startError, errorDetail);
    timer_.setInterval(1000);
    timer_.setEnabled(true);
  }
  void stop() override {
    calls += "stop;";
    timer_.setEnabled(false);
    if (stopError) throw std::runtime_error(stopError);
  }
  PollTimer& timer() override { return timer_; }
  void onTick() {
    calls += "tick;";
    if (tickError) throw DetailedError(tickError, errorDetail);
  }

  std::string calls;
  const char* startError = nullptr;
  const char* stopError = nullptr;
  const char* tickError = nullptr;
  std::string errorDetail;  // of the start and tick errors

 private:
  PollTimer timer_;
};

struct AgentHostTest : ::testing::Test {
  ScratchFolder dir;
  fake::FakeClock clock;
  fake::FakeSystemLog systemLog;
  fake::FakeServiceRegistry registry;
  fake::FakeServiceLoop loop{clock};
  std::ostringstream out, err;
  ScriptedAgent agent{clock};
  platform::ServiceDefinition def{"Statwell", "Quorvex Monitor - Statwell"};

  int run(std::vector<std::string> args) {
    return runAgent(args, def, (dir / "StatwellAgent").string(),
                    {systemLog, registry, loop, out, err}, agent);
  }
};

TEST_F(AgentHostTest, InstallRegistersAndCreatesAnEmptyLogFile) {
  EXPECT_EQ(run({"/INSTALL"}), 0);
  EXPECT_EQ(registry.installed.at("Statwell"), (dir / "StatwellAgent").string());
  EXPECT_EQ(out.str(), "Service installed successfully\n");
  EXPECT_EQ(readBytes(dir / "Log.txt"), "");
  EXPECT_FALSE(loop.started);
}

TEST_F(AgentHostTest, InstallKeepsAnExistingLogFile) {
  writeInPlace(dir / "Log.txt", "old lines\r\n");
  EXPECT_EQ(run({"-install", "-silent"}), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(readBytes(dir / "Log.txt"), "old lines\r\n");
}

TEST_F(AgentHostTest, FailuresGoToStderrWithNonZeroExit) {
  registry.failWith = "Access denied";
  EXPECT_NE(run({"/INSTALL", "/SILENT"}), 0);
  EXPECT_EQ(err.str(),
            "Service \"Quorvex Monitor - Statwell\" failed to install with error: \"Access "
            "denied\"\n");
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
  loop.runTime = std::chrono::milliseconds(3500);
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(agent.calls, "start;tick;tick;tick;stop;");
  EXPECT_TRUE(systemLog.entries.empty());
}

TEST_F(AgentHostTest, FailedStartIsReportedAndNothingTicks) {
  agent.startError = "File not found";
  loop.runTime = std::chrono::milliseconds(5000);
  EXPECT_NE(run({}), 0);
  EXPECT_EQ(agent.calls, "start;");
  EXPECT_EQ(systemLog.entries, (std::vector<Entry>{{"Statwell", LogEntryType::Error,
                                                    "Service failed on start: File not found"}}));
}

TEST_F(AgentHostTest, ErrorsEscapingATickAreReportedUnderTheExecutableNameAndPollingGoesOn) {
  agent.tickError = "Parser error.";
  loop.runTime = std::chrono::milliseconds(2000);
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(agent.calls, "start;tick;tick;stop;");
  EXPECT_EQ(systemLog.entries,
            (std::vector<Entry>{{"StatwellAgent", LogEntryType::Error, "Parser error."},
                                {"StatwellAgent", LogEntryType::Error, "Parser error."}}));
}

// What an error's fixed text leaves out follows it as an entry of its own, from the same source.
TEST_F(AgentHostTest, AnErrorsDetailFollowsItsEntry) {
  agent.errorDetail = "file /opt/quorvex/Statwell.xml, line 3, column 15: Start-end tags mismatch";
  agent.tickError = "Parser error.";
  loop.runTime = std::chrono::milliseconds(1000);
  EXPECT_EQ(run({}), 0);
  const Entry detail{"StatwellAgent", LogEntryType::Error,
                     "File /opt/quorvex/Statwell.xml, line 3, column 15: Start-end tags mismatch"};
  EXPECT_EQ(systemLog.entries,
            (std::vector<Entry>{{"StatwellAgent", LogEntryType::Error, "Parser error."}, detail}));

  systemLog.entries.clear();
  agent.tickError = nullptr;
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
  EXPECT_NE(run({}), 0);
  EXPECT_FALSE(agent.timer().enabled());
  EXPECT_EQ(systemLog.entries, (std::vector<Entry>{{"Statwell", LogEntryType::Error,
                                                    "Service failed on stop: File not found"}}));
}

}  // namespace
}  // namespace qm
