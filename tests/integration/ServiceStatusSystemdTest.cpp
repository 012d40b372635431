// SystemdServiceControl and the status functions against a real systemd in a sandbox. Run by
// service_status_systemd.sh, which boots the sandbox and passes its PID in QM_SANDBOX_PID; the
// system bus is reached through DBUS_SYSTEM_BUS_ADDRESS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "SandboxCommands.h"
#include "common/ServiceStatus.h"
#include "platform/linux/SystemdServiceControl.h"

namespace qm {
namespace {

using qm::test::inSandbox;

// Writes through the sandbox's root as the host sees it, so systemd inside the sandbox notices the
// file only after a daemon-reload, which every caller runs after writing.
void writeUnitFile(const std::string& name, const std::string& text) {
  qm::test::writeSandboxFile("/etc/systemd/system/" + name, text);
}

// The buffer starts zeroed and gethostname is given one byte less than its size, so the last byte
// stays zero and the name read back always ends, even when it is cut short.
std::string hostName() {
  std::array<char, 256> host{};
  gethostname(host.data(), host.size() - 1);
  return host.data();
}

// gtest builds a new fixture, and so a new control, for each test, while the unit files and
// started units from SetUpTestSuite are shared by the whole suite.
struct ServiceStatusSystemd : ::testing::Test {
  qm::platform::SystemdServiceControl control;

  // Runs once before the suite. Files and alias links come first, then one daemon-reload so
  // systemd reads them, then the starts. qmit-stopped is never started. qmit-slowstart's
  // ExecStartPre holds it in activating for 600 seconds, and qmit-slowstop's ExecStop holds it in
  // deactivating, with TimeoutStopSec above that sleep so no stop timeout ends it sooner.
  static void SetUpTestSuite() {
    writeUnitFile("qmit-stopped.service", "[Service]\nExecStart=/bin/sleep 1000\n");
    writeUnitFile("qmit-slowstart.service",
                  "[Service]\nExecStartPre=/bin/sleep 600\nExecStart=/bin/sleep 1000\n");
    writeUnitFile("qmit-slowstop.service",
                  "[Service]\nExecStart=/bin/sleep 1000\nExecStop=/bin/sleep 600\n"
                  "TimeoutStopSec=900\n");
    writeUnitFile("qmit-gone.service", "[Service]\nExecStart=/bin/sleep 1000\n");
    // Aliases: a link in a unit folder under another name (as Debian's sshd.service names
    // ssh.service), one to a running and one to a stopped unit.
    writeUnitFile("qmit-aliased.service", "[Service]\nExecStart=/bin/sleep 1000\n");
    // ln runs inside the sandbox, so the relative target resolves next to the link in
    // /etc/systemd/system, making the link a second name of that unit.
    ASSERT_EQ(inSandbox({"ln", "-s", "qmit-aliased.service",
                         "/etc/systemd/system/qmit-alias-running.service"}),
              0);
    ASSERT_EQ(inSandbox({"ln", "-s", "qmit-stopped.service",
                         "/etc/systemd/system/qmit-alias-stopped.service"}),
              0);
    ASSERT_EQ(inSandbox({"systemctl", "daemon-reload"}), 0);
    ASSERT_EQ(inSandbox({"systemctl", "start", "qmit-aliased.service"}), 0);
    // systemd-run makes a transient unit, one with no file in /etc/systemd/system, that stays
    // running from here on.
    ASSERT_EQ(inSandbox({"systemd-run", "--quiet", "--unit=qmit-running.service", "sleep", "1000"}),
              0);
  }

  // Polls until the state becomes `expected` or a bound of questions is used up; systemd moves
  // on its own time, so there is no fixed moment to look.
  int awaitState(const std::string& service, int expected) {
    // Starting at kStateUnknown makes the loop ask at least once, unless kStateUnknown itself is
    // expected, in which case the method returns at once without asking.
    int state = kStateUnknown;
    // The last state seen is returned even when the 20000 questions run out, so a failing
    // EXPECT_EQ shows where systemd stood. endPass after each question closes that pass, so each
    // loop asks as a fresh pass.
    for (int i = 0; i < 20000 && state != expected; ++i) {
      state = queryServiceState(control, "", service);
      control.endPass();
    }
    return state;
  }
};

// The empty name, localhost, both loopback addresses and this machine's host name must all reach
// the local manager, with and without the .service suffix.
TEST_F(ServiceStatusSystemd, RunningUnitIsRunningOnEverySpellingOfThisMachine) {
  for (const std::string& computer : {std::string(), std::string("localhost"),
                                      std::string("127.0.0.1"), std::string("::1"), hostName()}) {
    EXPECT_EQ(queryServiceState(control, computer, "qmit-running.service"), 4) << computer;
    EXPECT_EQ(queryServiceState(control, computer, "qmit-running"), 4) << computer;
    EXPECT_TRUE(isRunning(control, computer, "qmit-running")) << computer;
  }
  // unitProperties returns the unit's properties as systemd reports them, or nothing; stateReason
  // here joins activeState and subState as "active (running)".
  const auto unit = control.unitProperties("", "qmit-running.service");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->loadState, "loaded");
  EXPECT_EQ(unit->activeState, "active");
  EXPECT_EQ(unit->freezerState, "running");
  EXPECT_EQ(unit->subState, "running");
  EXPECT_THAT(unit->invocationId, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(unit->result, "success");
  EXPECT_EQ(unit->restarts, 0u);
  EXPECT_EQ(stateReason(*unit), "active (running)");
}

// What tells a crash from a stop, and a restart between two questions from no change at all.
TEST_F(ServiceStatusSystemd, ACrashAndARestartCanBeToldApart) {
  // The command exits with 3, and Restart=on-failure waits RestartSec=600 before trying again,
  // which holds the unit in auto-restart long enough to be looked at.
  writeUnitFile("qmit-crashing.service",
                "[Service]\nExecStart=/bin/sh -c 'exit 3'\nRestart=on-failure\nRestartSec=600\n");
  ASSERT_EQ(inSandbox({"systemctl", "daemon-reload"}), 0);
  // --no-block returns as soon as the job is queued; awaitState then waits for the crash to show.
  ASSERT_EQ(inSandbox({"systemctl", "start", "--no-block", "qmit-crashing.service"}), 0);
  // Ended with status 3 and waiting to be started again: stopped, not starting.
  EXPECT_EQ(awaitState("qmit-crashing", kStateStopped), kStateStopped);
  auto crashed = control.unitProperties("", "qmit-crashing.service");
  ASSERT_TRUE(crashed);
  EXPECT_EQ(crashed->subState, "auto-restart");
  EXPECT_EQ(stateReason(*crashed), "exited with status 3, to be restarted");
  // Stopping cancels the pending restart, so nothing of this unit runs on while the rest of the
  // suite goes on.
  ASSERT_EQ(inSandbox({"systemctl", "stop", "qmit-crashing.service"}), 0);

  // Taken before anything is killed or restarted, to show at the end that qmit-running kept the
  // same invocation.
  const auto before = control.unitProperties("", "qmit-running.service");
  ASSERT_EQ(inSandbox({"systemctl", "kill", "--signal=KILL", "qmit-aliased.service"}), 0);
  EXPECT_EQ(awaitState("qmit-aliased", kStateStopped), kStateStopped);
  const auto killed = control.unitProperties("", "qmit-aliased.service");
  ASSERT_TRUE(killed);
  EXPECT_EQ(stateReason(*killed), "failed: signal KILL");
  // Every run of a unit gets a new invocation ID, so comparing IDs reveals a restart between two
  // questions even when both questions see the unit running.
  const std::string firstRun = killed->invocationId;
  ASSERT_EQ(inSandbox({"systemctl", "restart", "qmit-aliased.service"}), 0);
  ASSERT_EQ(inSandbox({"systemctl", "restart", "qmit-aliased.service"}), 0);
  const auto again = control.unitProperties("", "qmit-aliased.service");
  ASSERT_TRUE(again);
  EXPECT_EQ(stateNumber(*again), kStateRunning);
  EXPECT_NE(again->invocationId, firstRun);
  // A stop that was asked for gives a reason distinct from the signal reason above.
  ASSERT_EQ(inSandbox({"systemctl", "stop", "qmit-aliased.service"}), 0);
  const auto stopped = control.unitProperties("", "qmit-aliased.service");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stateReason(*stopped), "stopped by request");
  // Started again because other tests of the suite expect qmit-aliased, and its alias, to be
  // running.
  ASSERT_EQ(inSandbox({"systemctl", "start", "qmit-aliased.service"}), 0);
  // An untouched unit keeps its run.
  EXPECT_EQ(control.unitProperties("", "qmit-running.service")->invocationId, before->invocationId);
}

TEST_F(ServiceStatusSystemd, StoppedUnitWithUnitFileIsLoadedOnDemand) {
  // Never started, so systemd knows this unit only from its file and loads it when asked; state 1
  // is shown as STOPPED.
  const int state = queryServiceState(control, "", "qmit-stopped");
  EXPECT_EQ(state, 1);
  EXPECT_EQ(stateName(state), "STOPPED");
  EXPECT_FALSE(isRunning(control, "", "qmit-stopped"));
}

TEST_F(ServiceStatusSystemd, FrozenUnitIsPausedAndRunsAgainWhenThawed) {
  ASSERT_EQ(inSandbox({"systemd-run", "--quiet", "--unit=qmit-frozen.service", "sleep", "1000"}),
            0);
  // A frozen unit keeps its processes but none of them runs, which gives state 7, PAUSED, and
  // counts as not running.
  ASSERT_EQ(inSandbox({"systemctl", "freeze", "qmit-frozen.service"}), 0);
  const int state = queryServiceState(control, "", "qmit-frozen");
  EXPECT_EQ(state, 7);
  EXPECT_EQ(stateName(state), "PAUSED");
  EXPECT_FALSE(isRunning(control, "", "qmit-frozen"));
  ASSERT_EQ(inSandbox({"systemctl", "thaw", "qmit-frozen.service"}), 0);
  // Polled, because the state after a thaw is reported on systemd's own time.
  EXPECT_EQ(awaitState("qmit-frozen", 4), 4);
}

TEST_F(ServiceStatusSystemd, PendingStatesAreSeenWhileSystemdIsInThem) {
  // A plain start would wait out the 600-second ExecStartPre; while that sleep runs, the state is
  // 2.
  ASSERT_EQ(inSandbox({"systemctl", "start", "--no-block", "qmit-slowstart.service"}), 0);
  EXPECT_EQ(awaitState("qmit-slowstart", 2), 2);
  // Killing ends the sleeps so that no unit stays in a pending state for the tests that follow.
  ASSERT_EQ(inSandbox({"systemctl", "kill", "--signal=KILL", "qmit-slowstart.service"}), 0);

  // A plain start returns once the main sleep runs; the --no-block stop then leaves ExecStop
  // sleeping, which is state 3.
  ASSERT_EQ(inSandbox({"systemctl", "start", "qmit-slowstop.service"}), 0);
  ASSERT_EQ(inSandbox({"systemctl", "stop", "--no-block", "qmit-slowstop.service"}), 0);
  EXPECT_EQ(awaitState("qmit-slowstop", 3), 3);
  ASSERT_EQ(inSandbox({"systemctl", "kill", "--signal=KILL", "qmit-slowstop.service"}), 0);
}

TEST_F(ServiceStatusSystemd, UnitWhoseFileWasRemovedKeepsItsRealStateUntilItStops) {
  // Removing a running unit's file and reloading leaves the unit loaded with LoadState not-found.
  // Its state stays 4 until it is stopped; after that, systemd has nothing left to report and the
  // answer is -1.
  ASSERT_EQ(inSandbox({"systemctl", "start", "qmit-gone.service"}), 0);
  ASSERT_EQ(inSandbox({"rm", "/etc/systemd/system/qmit-gone.service"}), 0);
  ASSERT_EQ(inSandbox({"systemctl", "daemon-reload"}), 0);
  const auto unit = control.unitProperties("", "qmit-gone.service");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->loadState, "not-found");
  EXPECT_EQ(queryServiceState(control, "", "qmit-gone"), 4);
  ASSERT_EQ(inSandbox({"systemctl", "stop", "qmit-gone.service"}), 0);
  EXPECT_EQ(queryServiceState(control, "", "qmit-gone"), -1);
}

TEST_F(ServiceStatusSystemd, WhatCannotBeAskedIsUnknown) {
  struct Case {
    std::string computer;
    std::string service;
  };
  for (const auto& [computer, service] :
       std::vector<Case>{{"", "qmit-missing"},           // no such unit: LoadState not-found
                         {"", "bad name!"},              // systemd rejects the name
                         {"", "qmit-running.servicex"},  // a wrong suffix is part of the name
                         // addresses refused before anything runs (other computers are
                         // reached over SSH; test_remote.py asks them in namespaces of its own)
                         {"-oProxyCommand=true", "qmit-running"},
                         {"srv 1", "qmit-running"}}) {
    // Every case, whether refused for its address or for its name, answers -1, which stateName
    // shows as UNKNOWN.
    const int state = queryServiceState(control, computer, service);
    EXPECT_EQ(state, -1) << computer << "/" << service;
    EXPECT_EQ(stateName(state), "UNKNOWN");
  }
}

TEST_F(ServiceStatusSystemd, ManyAtOnceAgreeWithOneByOne) {
  std::vector<std::string> services = {"qmit-running", "qmit-missing", "bad name!",
                                       "qmit-stopped.service"};
  // Odd i adds qmit-running and even i adds qmit-stopped, so the list holds 204 names, most of
  // them repeats.
  for (int i = 0; i < 200; ++i) services.push_back(i % 2 ? "qmit-running" : "qmit-stopped");
  std::vector<int> oneByOne;
  for (const auto& s : services) oneByOne.push_back(queryServiceState(control, "", s));
  // The batch query must give, entry by entry and in order, what asking one at a time gave.
  EXPECT_EQ(queryServiceStates(control, "", services), oneByOne);
  EXPECT_EQ((std::vector<int>(oneByOne.begin(), oneByOne.begin() + 4)),
            (std::vector<int>{4, -1, -1, 1}));
  // For a computer that is not reached here, the batch still answers once per name: 204 entries of
  // -1.
  EXPECT_EQ(queryServiceStates(control, "srv1", services), std::vector<int>(services.size(), -1));
}

TEST_F(ServiceStatusSystemd, AliasesReadTheRealUnitsStateAloneAndAmongOthers) {
  struct Case {
    std::string what;
    std::vector<std::string> services;
    std::vector<int> states;
  };
  const std::vector<Case> cases = {
      {"alone", {"qmit-alias-running"}, {4}},
      {"among others", {"qmit-running", "qmit-alias-running", "qmit-missing"}, {4, 4, -1}},
      {"with its real name", {"qmit-aliased", "qmit-alias-running.service"}, {4, 4}},
      {"two aliases and a bad name",
       {"qmit-alias-stopped", "bad name!", "qmit-alias-running", "qmit-stopped"},
       {1, -1, 4, 1}},
  };
  // Each case is asked one at a time and then as a batch, with endPass between cases so that each
  // case begins a pass of its own.
  for (const auto& [what, services, states] : cases) {
    std::vector<int> oneByOne;
    for (const auto& s : services) oneByOne.push_back(queryServiceState(control, "", s));
    EXPECT_EQ(oneByOne, states) << what;
    EXPECT_EQ(queryServiceStates(control, "", services), states) << what;
    control.endPass();
  }
}

TEST_F(ServiceStatusSystemd, SaysWhyTheManagerCannotBeReachedUntilItAnswers) {
  // Kept so that the real bus address can be put back after the cases change it.
  const std::string realBus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A bus of its own in the sandbox, on which the system's systemd is not (what the bus says when
  // asked for it depends on its configuration).
  ASSERT_EQ(inSandbox({"sh", "-c",
                       "dbus-daemon --session --fork --address=unix:path=/run/qmit-empty-bus "
                       "--print-pid >/run/qmit-empty-bus.pid"}),
            0);
  // The empty bus's socket is reached from the host through the sandbox's root under /proc.
  const std::string emptyBus =
      "unix:path=" + qm::test::inSandboxPath("/run/qmit-empty-bus").string();
  struct Case {
    std::string what;
    std::string address;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"no bus", "unix:path=/nonexistent/qmit-bus",
       "cannot connect to the system bus: No such file or directory"},
      {"systemd answers", realBus, std::nullopt},
      {"a bus without systemd", emptyBus, "systemd does not answer on the system bus: "},
  };
  // Nothing has been asked yet, so there is no reason to give.
  EXPECT_EQ(control.unreachableReason(""), std::nullopt) << "not asked yet";
  for (const auto& [what, address, reason] : cases) {
    SCOPED_TRACE(what);
    // setenv changes the address for this process; the endPass at the end of each case lets the
    // next case's question connect again under the new address.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    const std::vector<std::string> services = {"qmit-running", "qmit-stopped"};
    // When a reason is expected, every answer is -1; when systemd answers, qmit-running is 4 and
    // qmit-stopped is 1.
    const std::vector<int> states = reason ? std::vector<int>{-1, -1} : std::vector<int>{4, 1};
    EXPECT_EQ(queryServiceState(control, "", services[0]), states[0]);
    const auto said = control.unreachableReason("");
    EXPECT_EQ(said.has_value(), reason.has_value());
    if (said && reason) {
      EXPECT_THAT(*said, ::testing::StartsWith(*reason));
    }
    // localhost is the same manager as the empty name and shares its reason, while srv1 was never
    // asked and has none.
    EXPECT_EQ(control.unreachableReason("localhost"), said) << "the same manager";
    EXPECT_EQ(control.unreachableReason("srv1"), std::nullopt) << "another computer";
    control.endPass();
    // The batch query must record the same reason as the single question did.
    EXPECT_EQ(queryServiceStates(control, "", services), states);
    EXPECT_EQ(control.unreachableReason(""), said) << "many at once";
    control.endPass();
  }
  // Puts the real address back and stops the extra daemon; the kill's exit code is not checked.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", realBus.c_str(), 1);
  inSandbox({"sh", "-c", "kill $(cat /run/qmit-empty-bus.pid)"});
}

TEST_F(ServiceStatusSystemd, ConnectsAgainAfterThePassEnded) {
  // Calling endPass twice in a row must do no harm, and the question after it connects again.
  EXPECT_EQ(queryServiceState(control, "", "qmit-running"), 4);
  control.endPass();
  EXPECT_EQ(queryServiceState(control, "", "qmit-running"), 4);
  control.endPass();
  control.endPass();
  EXPECT_EQ(queryServiceState(control, "", "qmit-stopped"), 1);
}

}  // namespace
}  // namespace qm
