/*
 * Tests ServiceList, which asks a service enumerator for one computer's units and exposes them by
 * index as ServiceInfo rows. FakeServiceEnumerator supplies the units and records each computer it
 * was asked about.
 */
#include "statwell/console/ServiceList.h"

#include <gtest/gtest.h>

#include "platform/fake/FakeServiceEnumerator.h"

namespace statwell {
namespace {

struct StateCase {
  const char* activeState;
  const char* shown;
};

class ServiceListState : public testing::TestWithParam<StateCase> {};

// The generator names each instance after its active state. Of the values listed, only inactive
// and failed show as INACTIVE; every other state shows as ACTIVE.
INSTANTIATE_TEST_SUITE_P(
    ServiceList, ServiceListState,
    testing::Values(StateCase{"active", "ACTIVE"}, StateCase{"reloading", "ACTIVE"},
                    StateCase{"activating", "ACTIVE"}, StateCase{"deactivating", "ACTIVE"},
                    StateCase{"maintenance", "ACTIVE"}, StateCase{"inactive", "INACTIVE"},
                    StateCase{"failed", "INACTIVE"}),
    [](const auto& info) { return std::string(info.param.activeState); });

TEST_P(ServiceListState, EveryServiceIsOwnAndActiveUnlessStopped) {
  qm::fake::FakeServiceEnumerator units;
  units.set("host", {{"x.service", "X daemon", GetParam().activeState}});
  ServiceList list(units, "host");
  ASSERT_EQ(list.count(), 1);
  // The type column reads "OWN" for every state tried.
  EXPECT_EQ(*list.service(0), (ServiceInfo{"x.service", "X daemon", "OWN", GetParam().shown}));
}

TEST(ServiceList, KeepsTheEnumerationsOrderAndEveryService) {
  qm::fake::FakeServiceEnumerator units;
  std::vector<qm::platform::ListedUnit> many;
  // Far more than one result area of 4048 bytes would have held.
  for (int i = 0; i < 500; ++i)
    many.push_back({"unit" + std::to_string(i) + ".service",
                    std::string(60, 'd') + std::to_string(i), i % 2 ? "active" : "inactive"});
  units.set("127.0.0.1", many);
  ServiceList list(units, "127.0.0.1");
  ASSERT_EQ(list.count(), 500);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(list.service(i)->serviceName, many[i].name);
  // One recorded question across the count and 500 lookups shows the list is filled once, not
  // asked again for each index.
  EXPECT_EQ(units.asked, std::vector<std::string>{"127.0.0.1"});
}

TEST(ServiceList, AnUnaskableComputerListsNothingAndIndexesOutsideGiveNone) {
  qm::fake::FakeServiceEnumerator units;
  ServiceList list(units, "unreachable");
  EXPECT_EQ(list.count(), 0);
  // service returns a pointer that is null for any index outside 0 to count minus 1, including
  // negative ones. A computer the fake does not know gives zero rows, not an error.
  EXPECT_EQ(list.service(-1), nullptr);
  EXPECT_EQ(list.service(0), nullptr);
}

TEST(ServiceList, EntryTextNamesDisplayTypeAndState) {
  // The text is the display name followed by type and state in parentheses; the unit name is left
  // out.
  EXPECT_EQ(entryText({"ws.service", "Workstation", "OWN", "ACTIVE"}), "Workstation (OWN, ACTIVE)");
}

}  // namespace
}  // namespace statwell
