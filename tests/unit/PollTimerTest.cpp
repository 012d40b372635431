#include "common/PollTimer.h"

#include <gtest/gtest.h>

#include "platform/fake/FakeClock.h"

namespace qm {
namespace {

using std::chrono::milliseconds;

struct PollTimerTest : ::testing::Test {
  fake::FakeClock clock;
  int ticks = 0;
  PollTimer timer{clock, [this] { ++ticks; }};

  // Moves the clock in 1 ms steps up to `ms`, firing the timer wherever it is due.
  void runFor(int ms) {
    for (int i = 0; i < ms; ++i) {
      clock.advance(milliseconds(1));
      timer.fireIfDue();
    }
  }
};

TEST_F(PollTimerTest, FirstTickComesOneFullIntervalAfterEnabling) {
  timer.setInterval(300);
  timer.setEnabled(true);
  runFor(299);
  EXPECT_EQ(ticks, 0);
  runFor(1);
  EXPECT_EQ(ticks, 1);
  runFor(300);
  EXPECT_EQ(ticks, 2);
}

TEST_F(PollTimerTest, ChangedIntervalRestartsThePeriodUnchangedDoesNot) {
  timer.setInterval(100);
  timer.setEnabled(true);
  runFor(60);
  timer.setInterval(100);  // same value: the running period goes on
  runFor(40);
  EXPECT_EQ(ticks, 1);
  runFor(60);
  timer.setInterval(200);  // new value: counts from now
  runFor(199);
  EXPECT_EQ(ticks, 1);
  runFor(1);
  EXPECT_EQ(ticks, 2);
}

TEST_F(PollTimerTest, SwitchingOffAndOnRestartsThePeriod) {
  timer.setInterval(100);
  timer.setEnabled(true);
  runFor(90);
  timer.setEnabled(false);
  EXPECT_FALSE(timer.deadline());
  runFor(500);
  EXPECT_EQ(ticks, 0);
  timer.setEnabled(true);
  runFor(99);
  EXPECT_EQ(ticks, 0);
  runFor(1);
  EXPECT_EQ(ticks, 1);
}

TEST_F(PollTimerTest, IntervalZeroLeavesTheTimerOff) {
  timer.setInterval(0);
  timer.setEnabled(true);
  EXPECT_FALSE(timer.deadline());
  runFor(10000);
  EXPECT_EQ(ticks, 0);
}

TEST_F(PollTimerTest, RestartInsideTheHandlerCountsFromThatMoment) {
  // What an alert mail does: the timer is off while the mail is sent and on again after it.
  PollTimer t{clock, [&] {
                ++ticks;
                t.setEnabled(false);
                clock.advance(milliseconds(70));  // the send takes 70 ms
                t.setEnabled(true);
              }};
  t.setInterval(100);
  t.setEnabled(true);
  clock.advance(milliseconds(100));
  t.fireIfDue();
  ASSERT_EQ(ticks, 1);
  EXPECT_EQ(*t.deadline(), clock.now() + milliseconds(100));
}

}  // namespace
}  // namespace qm
