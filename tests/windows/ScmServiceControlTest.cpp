#include "platform/windows/ScmServiceControl.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ScmTestService.h"
#include "common/ServiceStatus.h"
#include "platform/windows/ScmServiceEnumerator.h"

namespace qm::platform {
namespace {

std::string status(ScmServiceControl& control, const std::string& service) {
  const auto unit = control.unitProperties("", unitNameFor(service));
  control.endPass();
  return unit ? stateName(stateNumber(*unit)) : "(no answer)";
}

// A real service through the SCM: its states, and a new process id for each run, which is what
// the agent tells a restart between two passes by.
TEST(ScmServiceControlTest, FollowsAServiceThroughItsRuns) {
  ScmTestService service;
  ScmServiceControl control;
  EXPECT_EQ(status(control, service.name()), "STOPPED");

  service.start();
  const auto running = control.unitProperties("", unitNameFor(service.name()));
  ASSERT_TRUE(running);
  EXPECT_EQ(stateName(stateNumber(*running)), "RUNNING");
  EXPECT_EQ(running->invocationId, std::to_string(service.processId()));

  service.stop();
  const auto stopped = control.unitProperties("", unitNameFor(service.name()));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stateName(stateNumber(*stopped)), "STOPPED");
  EXPECT_EQ(stateReason(*stopped), "stopped by request");

  service.start();
  const auto again = control.unitProperties("", unitNameFor(service.name()));
  ASSERT_TRUE(again);
  EXPECT_EQ(stateName(stateNumber(*again)), "RUNNING");
  EXPECT_NE(again->invocationId, running->invocationId);
  EXPECT_FALSE(control.unreachableReason(""));
  EXPECT_FALSE(control.unitError("", unitNameFor(service.name())));
}

TEST(ScmServiceControlTest, AServiceTheManagerDoesNotKnowIsUnknown) {
  ScmServiceControl control;
  const auto unit = control.unitProperties("", "QmNoSuchService.service");
  ASSERT_TRUE(unit);
  EXPECT_EQ(stateName(stateNumber(*unit)), "UNKNOWN");
  EXPECT_EQ(unit->loadState, "not-found");
}

// Other computers are asked on threads of their own. Wine answers for any computer name with its
// own services, which lets the way through those threads be followed here.
TEST(ScmServiceControlTest, OtherComputersAreAnsweredAlongsideThisOne) {
  ScmTestService service;
  service.start();
  ScmServiceControl control;
  const std::string unit = unitNameFor(service.name());
  const auto answers = control.unitPropertiesOfComputersWithin(
      {{"", {unit, "QmNoSuchService.service"}}, {"other-computer", {unit}}},
      std::chrono::seconds(20));
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0] && answers[1]);
  ASSERT_EQ(answers[0]->size(), 2u);
  ASSERT_TRUE((*answers[0])[0] && (*answers[0])[1] && (*answers[1])[0]);
  EXPECT_EQ(stateName(stateNumber(*(*answers[0])[0])), "RUNNING");
  EXPECT_EQ((*answers[0])[1]->loadState, "not-found");
  EXPECT_EQ((*(*answers[1])[0]).invocationId, std::to_string(service.processId()));
  EXPECT_FALSE(control.unreachableReason("other-computer"));
}

// A stop request ends the wait for other computers: nothing is answered, nothing reported.
TEST(ScmServiceControlTest, AStopRequestAbandonsTheWaitForOtherComputers) {
  UniqueHandle stop(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
  ScmServiceControl control;
  control.abandonWhenSet(stop.get());
  EXPECT_THROW(control.unitPropertiesOfComputersWithin({{"other-computer", {"Spooler.service"}}},
                                                       std::chrono::seconds(20)),
               QuestionAbandoned);
}

// Another computer's SCM cannot be tested here: Wine ignores the computer name and answers with
// its own services.

TEST(ScmServiceEnumeratorTest, ListsTheServicesWithTheirDisplayNamesAndStates) {
  ScmTestService service;
  ScmServiceEnumerator enumerator;
  const auto units = enumerator.serviceUnits("");
  const auto find = [&](const std::vector<ListedUnit>& list) {
    return std::find_if(list.begin(), list.end(),
                        [&](const ListedUnit& u) { return u.name == service.name(); });
  };
  auto found = find(units);
  ASSERT_NE(found, units.end());
  EXPECT_EQ(*found, (ListedUnit{service.name(), "Quorvex test service", "inactive"}));
  service.start();
  const auto after = enumerator.serviceUnits("");
  found = find(after);
  ASSERT_NE(found, after.end());
  EXPECT_EQ(found->activeState, "active");
}

}  // namespace
}  // namespace qm::platform
