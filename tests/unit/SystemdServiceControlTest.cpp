/*
 * Tests SystemdServiceControl in three areas: which computer names it counts as this machine, what
 * its questions return when the system bus cannot be reached, and how it answers for a computer
 * whose asking thread cannot start. The NoSystemBus fixture points DBUS_SYSTEM_BUS_ADDRESS at a
 * socket path that does not exist for each of its tests and puts the old value back afterwards.
 * The thread test passes a thread starter that throws, and counts how often it is called.
 */
#include "platform/linux/SystemdServiceControl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qm::platform {
namespace {

std::string hostName() {
  std::array<char, 256> host{};
  // Passing one byte less than the zero-filled array leaves its last byte as a terminator, even
  // when the name is cut short.
  gethostname(host.data(), host.size() - 1);
  return host.data();
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Local names: the empty name, the exact loopback addresses, localhost in any case, and this
// host's name in any case, each with or without two leading backslashes.
TEST(SystemdServiceControlTest, KnowsWhichNamesMeanThisMachine) {
  for (const std::string& local :
       {std::string(), std::string("127.0.0.1"), std::string("::1"), std::string("localhost"),
        std::string("LocalHost"), std::string("\\\\localhost"), std::string("\\\\"), hostName(),
        upper(hostName()), "\\\\" + hostName()})
    EXPECT_TRUE(SystemdServiceControl::isLocalComputer(local)) << local;
  // Near misses must stay remote: another loopback address, a longer name, a leading blank, or a
  // single backslash.
  for (const std::string& remote :
       {std::string("srv1"), std::string("10.0.0.7"), std::string("127.0.0.2"),
        std::string("\\\\srv1"), std::string("localhost.example"), hostName() + "x",
        std::string(" localhost"), std::string("\\localhost")})
    EXPECT_FALSE(SystemdServiceControl::isLocalComputer(remote)) << remote;
}

// Points the system bus at a socket that does not exist, for the test's duration.
struct NoSystemBus : ::testing::Test {
  std::optional<std::string> saved;
  void SetUp() override {
    // An unset variable leaves saved empty, so TearDown can tell unset apart from set-to-empty.
    if (const char* v = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved = v;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qm/system_bus_socket", 1);
  }
  void TearDown() override {
    if (saved)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
    else
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
};

TEST_F(NoSystemBus, UnitsThatCannotBeAskedGiveNothing) {
  SystemdServiceControl control;
  EXPECT_EQ(control.unitProperties("", "cron.service"), std::nullopt);
  EXPECT_EQ(control.unitProperties("srv1", "cron.service"), std::nullopt);
  // Without a bus, each requested unit still gets its own slot, in request order, holding no
  // answer.
  const auto many = control.unitPropertiesOf("localhost", {"a.service", "b.service", "c.socket"});
  ASSERT_EQ(many.size(), 3u);
  for (const auto& unit : many) EXPECT_EQ(unit, std::nullopt);
  EXPECT_TRUE(control.unitPropertiesOf("", {}).empty());
  // Ending a pass clears nothing that would make the next question succeed.
  control.endPass();
  EXPECT_EQ(control.unitProperties("", "cron.service"), std::nullopt);
}

// A computer whose question cannot get a thread (process or task limit, memory) answers at once
// without states and says why, and is asked again, on a new thread, at the next question.
TEST(SystemdServiceControlTest, AComputerWhoseThreadCannotStartIsUnreachableAndAskedAgain) {
  int starts = 0;
  // The third argument starts each asking thread; this one throws the EAGAIN system_error that
  // thread creation can raise.
  SystemdServiceControl control(std::chrono::seconds(1), {}, [&](std::function<void()>) {
    ++starts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  // Asking twice shows that a failed start is not remembered: the second question calls the
  // starter again.
  for (int question = 1; question <= 2; ++question) {
    SCOPED_TRACE(question);
    const auto answers = control.unitPropertiesOfComputersWithin(
        {{"srv1", {"a.service", "b.service"}}}, std::chrono::milliseconds(200));
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0]) << "answered, without states";
    // Two units asked, so two empty states, one per unit.
    EXPECT_EQ(*answers[0], (std::vector<std::optional<UnitProperties>>(2)));
    EXPECT_EQ(control.unreachableReason("srv1"),
              "cannot start a thread to ask it: Resource temporarily unavailable");
    EXPECT_EQ(starts, question);
  }
}

}  // namespace
}  // namespace qm::platform
