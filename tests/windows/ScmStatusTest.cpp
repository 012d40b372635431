/*
 * Tests how a raw ScmStatus, given positionally as state, process id, Win32 exit code and
 * service-specific exit code, becomes the common UnitProperties, and how those turn into status
 * names, numbers and reasons. It also checks the run identifier taken from the process id and the
 * mapping between unit names and SCM service names.
 */
#include "platform/windows/ScmStatus.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "common/ServiceStatus.h"

namespace qm::platform {
namespace {

// The SCM's seven states are the seven status names, one to one, whatever else the status says.
TEST(ScmStatusTest, EachStateIsItsStatusName) {
  // 0 and 8 lie outside the SCM's range of 1 to 7 and must both come out as UNKNOWN.
  const struct {
    std::uint32_t state;
    const char* name;
  } cases[] = {{SERVICE_STOPPED, "STOPPED"},
               {SERVICE_START_PENDING, "START/PENDING"},
               {SERVICE_STOP_PENDING, "STOP/PENDING"},
               {SERVICE_RUNNING, "RUNNING"},
               {SERVICE_CONTINUE_PENDING, "CONTINUE/PENDING"},
               {SERVICE_PAUSE_PENDING, "PAUSE/PENDING"},
               {SERVICE_PAUSED, "PAUSED"},
               {0, "UNKNOWN"},
               {8, "UNKNOWN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each state is tried with and without a process id to show the id never changes the name.
    for (const std::uint32_t pid : {0u, 4242u}) {
      const UnitProperties unit = scmUnitProperties({c.state, pid, 0, 0});
      EXPECT_EQ(stateName(stateNumber(unit)), c.name);
      // SERVICE_STOPPED to SERVICE_PAUSED are 1 to 7, so for real states the status number is the
      // SCM constant itself.
      if (c.state >= 1 && c.state <= 7) {
        EXPECT_EQ(stateNumber(unit), static_cast<int>(c.state));
      }
    }
  }
  EXPECT_EQ(stateName(stateNumber(missingService())), "UNKNOWN");
  EXPECT_EQ(stateReason(missingService()), "not found");
}

// The process id is what tells two runs apart: a new one between two passes is a restart.
TEST(ScmStatusTest, TheProcessIdIdentifiesTheRun) {
  EXPECT_EQ(scmUnitProperties({SERVICE_RUNNING, 4242, 0, 0}).invocationId, "4242");
  // A stopped service has process id 0, which gives an empty invocation id rather than "0".
  EXPECT_EQ(scmUnitProperties({SERVICE_STOPPED, 0, 0, 0}).invocationId, "");
}

TEST(ScmStatusTest, AStopSaysHowTheServiceEnded) {
  const struct {
    ScmStatus status;
    const char* reason;
  } cases[] = {
      {{SERVICE_STOPPED, 0, 0, 0}, "stopped by request"},
      {{SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 3}, "exited with status 3"},
      {{SERVICE_STOPPED, 0, ERROR_EXCEPTION_IN_SERVICE, 0}, "exited with status 1064"},
      {{SERVICE_RUNNING, 17, 0, 0}, "active (running)"},
      {{SERVICE_PAUSED, 17, 0, 0}, "active (paused)"},
  };
  for (const auto& c : cases) EXPECT_EQ(stateReason(scmUnitProperties(c.status)), c.reason);
}

TEST(ScmStatusTest, AUnitNameIsTheServiceName) {
  // Whatever unitNameFor adds is stripped again; a bare name, and even ".service" alone, passes
  // through unchanged.
  EXPECT_EQ(scmServiceName(unitNameFor("Spooler")), "Spooler");
  EXPECT_EQ(scmServiceName("Spooler"), "Spooler");
  EXPECT_EQ(scmServiceName(".service"), ".service");
}

}  // namespace
}  // namespace qm::platform
