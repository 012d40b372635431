/*
 * Tests how systemd unit properties map to state numbers: the load, active, freezer and sub
 * states, plus how the main process ended. Numbers 1 to 7 name states, while -1 and 0 are both
 * UNKNOWN. It also tests the reason given for a state, how the ".service" suffix is added, and the
 * lookups through a service control. In queryServiceState, unitNameFor completes the name, the
 * fake control is asked for that computer's unit, and stateNumber maps the answer. isRunning and
 * queryServiceStates are checked against the same states.
 */
#include "common/ServiceStatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/FakeServiceControl.h"

namespace qm {
namespace {

using qm::platform::UnitProperties;

// The braces fill the load, active and freezer states in that order. For example, {"loaded",
// "active", "frozen"} maps to 7.
struct MappingCase {
  UnitProperties unit;
  int number;
  const char* name;
};

// A service whose process ended and that systemd is about to start again runs nothing: it is
// stopped, not starting.
TEST(StateNumberTest, AServiceWaitingToBeRestartedIsStopped) {
  // The unit stays activating and only the sub state changes: auto-restart gives 1, while
  // start-pre, start and an empty sub state give 2.
  UnitProperties unit{"loaded", "activating", "running"};
  struct Case {
    const char* subState;
    int number;
  };
  const Case cases[] = {{"auto-restart", 1}, {"start-pre", 2}, {"start", 2}, {"", 2}};
  for (const Case& c : cases) {
    unit.subState = c.subState;
    EXPECT_EQ(stateNumber(unit), c.number) << c.subState;
  }
}

TEST(StateReasonTest, TellsACrashFromAStop) {
  struct Case {
    UnitProperties unit;
    const char* reason;
  };
  // Builds a loaded unit whose main process ended. The code chooses how status is read: 1 reads it
  // as an exit status, while 2 and 3 read it as a signal number, and 3 adds "(core dumped)".
  const auto ended = [](const char* active, const char* sub, const char* result, int code,
                        int status) {
    UnitProperties unit{"loaded", active, "running"};
    unit.subState = sub;
    unit.result = result;
    unit.execMainCode = code;
    unit.execMainStatus = status;
    return unit;
  };
  // A failed result names the signal for signal or core-dump results, and names the result word
  // otherwise (timeout, oom-kill). A success with code 1 reports the exit status; code 2 or 0
  // reads as "stopped by request". Auto-restart appends ", to be restarted". Other units give
  // "active state (sub state)", or the active state alone when no sub state is set. A not-found
  // unit always reads "not found".
  const Case cases[] = {
      {ended("failed", "failed", "exit-code", 1, 1), "exited with status 1"},
      {ended("failed", "failed", "signal", 2, 9), "failed: signal KILL"},
      {ended("failed", "failed", "core-dump", 3, 11), "failed: signal SEGV (core dumped)"},
      {ended("failed", "failed", "timeout", 2, 15), "failed: timeout"},
      {ended("failed", "failed", "oom-kill", 2, 9), "failed: oom-kill"},
      {ended("inactive", "dead", "success", 2, 15), "stopped by request"},
      {ended("inactive", "dead", "success", 1, 0), "exited with status 0"},
      {ended("inactive", "dead", "success", 0, 0), "stopped by request"},  // unloaded since
      {ended("activating", "auto-restart", "exit-code", 1, 3),
       "exited with status 3, to be restarted"},
      {ended("activating", "auto-restart", "signal", 2, 6), "failed: signal ABRT, to be restarted"},
      {ended("active", "running", "success", 0, 0), "active (running)"},
      {ended("deactivating", "stop-sigterm", "success", 0, 0), "deactivating (stop-sigterm)"},
      {UnitProperties{"not-found", "inactive", "running"}, "not found"},
      {UnitProperties{"loaded", "active", "running"}, "active"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stateReason(c.unit), c.reason) << c.unit.activeState << "/" << c.unit.result;
}

TEST(StateNumberTest, MapsUnitPropertiesToStateNumberAndName) {
  // The freezer decides first (frozen 7, freezing 6, thawing 5), then the active state. Not-found
  // gives -1 unless the unit still runs (active or deactivating); then it maps as a loaded unit
  // would, freezer included. Maintenance and empty states give 0.
  const std::vector<MappingCase> cases = {
      // the active states of a loaded, unfrozen unit
      {{"loaded", "active", "running"}, 4, "RUNNING"},
      {{"loaded", "reloading", "running"}, 4, "RUNNING"},
      {{"loaded", "deactivating", "running"}, 3, "STOP/PENDING"},
      {{"loaded", "activating", "running"}, 2, "START/PENDING"},
      {{"loaded", "inactive", "running"}, 1, "STOPPED"},
      {{"loaded", "failed", "running"}, 1, "STOPPED"},
      {{"loaded", "maintenance", "running"}, 0, "UNKNOWN"},
      {{"loaded", "", ""}, 0, "UNKNOWN"},
      // the freezer wins over the active state
      {{"loaded", "active", "frozen"}, 7, "PAUSED"},
      {{"loaded", "active", "freezing"}, 6, "PAUSE/PENDING"},
      {{"loaded", "active", "thawing"}, 5, "CONTINUE/PENDING"},
      {{"loaded", "reloading", "frozen"}, 7, "PAUSED"},
      {{"loaded", "deactivating", "thawing"}, 5, "CONTINUE/PENDING"},
      {{"loaded", "inactive", "frozen"}, 7, "PAUSED"},
      // other load states keep the active state: a masked or broken unit is simply stopped
      {{"masked", "inactive", "running"}, 1, "STOPPED"},
      {{"error", "inactive", "running"}, 1, "STOPPED"},
      {{"bad-setting", "failed", "running"}, 1, "STOPPED"},
      // a unit the manager does not know
      {{"not-found", "inactive", "running"}, -1, "UNKNOWN"},
      {{"not-found", "failed", "running"}, -1, "UNKNOWN"},
      {{"not-found", "maintenance", "running"}, -1, "UNKNOWN"},
      {{"not-found", "inactive", "frozen"}, -1, "UNKNOWN"},
      // ...whose file was removed while it kept running
      {{"not-found", "active", "running"}, 4, "RUNNING"},
      {{"not-found", "deactivating", "running"}, 3, "STOP/PENDING"},
      {{"not-found", "active", "frozen"}, 7, "PAUSED"},
      // systemd before 246 has no freezer: not frozen
      {{"loaded", "active", ""}, 4, "RUNNING"},
      {{"loaded", "inactive", ""}, 1, "STOPPED"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message, since the loop's expectations alone would not show
    // which case failed.
    SCOPED_TRACE(c.unit.loadState + "/" + c.unit.activeState + "/" + c.unit.freezerState);
    const int number = stateNumber(c.unit);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(stateName(number), c.name);
  }
}

// What each systemd version says of a service that runs, is paused with its slice, is being
// refreshed: the newer words read as the older ones do.
TEST(StateNumberTest, ReadsTheWordsOfEverySystemdVersion) {
  struct VersionCase {
    const char* version;
    UnitProperties unit;
    const char* name;
  };
  // Newer words map like the old ones: refreshing like reloading, and the "-by-parent" freezer
  // states like plain freezing and frozen. So refreshing with frozen-by-parent is 7, because the
  // freezer wins.
  const std::vector<VersionCase> cases = {
      {"before 246 (no freezer)", {"loaded", "active", ""}, "RUNNING"},
      {"246", {"loaded", "active", "running"}, "RUNNING"},
      {"246", {"loaded", "active", "freezing"}, "PAUSE/PENDING"},
      {"246", {"loaded", "active", "frozen"}, "PAUSED"},
      {"246", {"loaded", "active", "thawing"}, "CONTINUE/PENDING"},
      {"252", {"loaded", "reloading", "running"}, "RUNNING"},
      {"254", {"loaded", "refreshing", "running"}, "RUNNING"},
      {"256", {"loaded", "active", "freezing-by-parent"}, "PAUSE/PENDING"},
      {"256", {"loaded", "active", "frozen-by-parent"}, "PAUSED"},
      {"256", {"loaded", "refreshing", "frozen-by-parent"}, "PAUSED"},
      {"256", {"not-found", "inactive", "frozen-by-parent"}, "UNKNOWN"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stateName(stateNumber(c.unit)), c.name)
        << "systemd " << c.version << ": " << c.unit.activeState << "/" << c.unit.freezerState;
}

TEST(StateNameTest, NamesEveryStateNumber) {
  // Only 1 to 7 have names of their own. Every other number, including both -1 and 0, is UNKNOWN,
  // so the two unknown results differ only in their number.
  const std::vector<std::pair<int, const char*>> cases = {
      {1, "STOPPED"},          {2, "START/PENDING"}, {3, "STOP/PENDING"}, {4, "RUNNING"},
      {5, "CONTINUE/PENDING"}, {6, "PAUSE/PENDING"}, {7, "PAUSED"},       {-1, "UNKNOWN"},
      {0, "UNKNOWN"},          {8, "UNKNOWN"},       {-2, "UNKNOWN"},     {1000, "UNKNOWN"},
  };
  for (const auto& [number, name] : cases) EXPECT_EQ(stateName(number), name) << number;
}

TEST(UnitNameForTest, AddsServiceSuffixOnlyToBareNames) {
  // A name that ends in one of the listed lower-case unit suffixes after a non-empty stem is kept
  // as it is; anything else gets ".service". For example, ".service" has an empty stem and becomes
  // ".service.service", while "cron.Service" fails on letter case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cron", "cron.service"},
      {"cron.service", "cron.service"},
      {"getty@tty1", "getty@tty1.service"},
      {"getty@tty1.service", "getty@tty1.service"},
      {"dbus.socket", "dbus.socket"},
      {"dev-sda1.device", "dev-sda1.device"},
      {"home.mount", "home.mount"},
      {"proc-sys-fs-binfmt_misc.automount", "proc-sys-fs-binfmt_misc.automount"},
      {"swapfile.swap", "swapfile.swap"},
      {"multi-user.target", "multi-user.target"},
      {"cups.path", "cups.path"},
      {"apt-daily.timer", "apt-daily.timer"},
      {"system.slice", "system.slice"},
      {"session-1.scope", "session-1.scope"},
      // a dot that is no unit suffix, and suffixes in the wrong place or letter case
      {"my.app", "my.app.service"},
      {"service", "service.service"},
      {".service", ".service.service"},
      {"cron.Service", "cron.Service.service"},
      {"timer.d", "timer.d.service"},
  };
  for (const auto& [service, unit] : cases) EXPECT_EQ(unitNameFor(service), unit) << service;
}

struct ServiceStatusTest : ::testing::Test {
  qm::fake::FakeServiceControl control;
};

TEST_F(ServiceStatusTest, AsksForTheUnitOfTheServiceOnTheGivenComputer) {
  // The fake is keyed by computer and full unit name, so the same unit can have different states
  // on "" and on srv1.
  control.set("", "cron.service", {"loaded", "active", "running"});
  control.set("srv1", "cron.service", {"loaded", "inactive", "running"});
  control.set("", "dbus.socket", {"loaded", "active", "frozen"});

  EXPECT_EQ(queryServiceState(control, "", "cron"), 4);
  EXPECT_EQ(queryServiceState(control, "", "cron.service"), 4);
  EXPECT_EQ(queryServiceState(control, "srv1", "cron"), 1);
  EXPECT_EQ(queryServiceState(control, "", "dbus.socket"), 7);
  // Four calls make four questions: no answer is reused between calls, even when one unit is asked
  // for as cron and as cron.service.
  EXPECT_EQ(control.queries, 4);
}

TEST_F(ServiceStatusTest, EveryFailureIsMinusOneAndUnknown) {
  control.set("", "gone.service", {"not-found", "inactive", "running"});
  control.set("", "cron.service", {"loaded", "active", "running"});

  // not-found, never heard of, wrong computer, display name instead of the key name
  for (const auto& [computer, service] : std::vector<std::pair<std::string, std::string>>{
           {"", "gone"}, {"", "nothing"}, {"srv9", "cron"}, {"", "Regular background jobs"}}) {
    // Lookups go by unit name only, so the display name "Regular background jobs" becomes "Regular
    // background jobs.service" and finds nothing.
    const int state = queryServiceState(control, computer, service);
    EXPECT_EQ(state, -1) << computer << "/" << service;
    EXPECT_EQ(stateName(state), "UNKNOWN");
    // isRunning is false in every case that gives -1.
    EXPECT_FALSE(isRunning(control, computer, service));
  }
}

TEST_F(ServiceStatusTest, RunningOnlyWhenTheStateIsRunning) {
  // Only state 4 counts as running. Reloading maps to 4 and counts, while an active but frozen
  // unit maps to 7 and does not.
  const std::vector<std::pair<UnitProperties, bool>> cases = {
      {{"loaded", "active", "running"}, true},    {{"loaded", "reloading", "running"}, true},
      {{"loaded", "active", "frozen"}, false},    {{"loaded", "activating", "running"}, false},
      {{"loaded", "inactive", "running"}, false}, {{"not-found", "inactive", "running"}, false},
  };
  for (const auto& [unit, running] : cases) {
    control.set("", "x.service", unit);
    EXPECT_EQ(isRunning(control, "", "x"), running) << unit.activeState << unit.freezerState;
  }
}

TEST_F(ServiceStatusTest, ManyServicesAtOnceAnswerInTheOrderAsked) {
  control.set("", "a.service", {"loaded", "active", "running"});
  control.set("", "b.service", {"loaded", "inactive", "running"});
  control.set("", "c.socket", {"loaded", "active", "frozen"});

  // One result comes back per name, in the order asked. A repeated unit (a, a.service) is answered
  // each time, and a missing one gives -1 without stopping the rest.
  EXPECT_EQ(queryServiceStates(control, "", {"c.socket", "missing", "a", "b", "a.service"}),
            (std::vector<int>{7, -1, 4, 1, 4}));
  // An empty list asks nothing and gives an empty vector.
  EXPECT_TRUE(queryServiceStates(control, "", {}).empty());
}

}  // namespace
}  // namespace qm
