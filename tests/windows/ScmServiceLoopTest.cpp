#include "platform/windows/ScmServiceLoop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm::platform {
namespace {

bool readable(int socket) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(socket), &set);
  timeval none{0, 0};
  return ::select(0, &set, nullptr, nullptr, &none) == 1;
}

// In a console, not started by the SCM: the loop runs the handlers in order on the
// calling thread, a reload request before the next pass, and ends at a stop request.
TEST(ScmServiceLoopTest, RunsTheHandlersOnTheCallingThreadUntilAStopRequest) {
  ScmServiceLoop loop("QmLoopTest", ScmServiceLoop::Host::Console);
  TickClock clock;
  const auto caller = std::this_thread::get_id();
  std::vector<std::string> calls;
  const auto note = [&](const char* what) {
    EXPECT_EQ(std::this_thread::get_id(), caller) << what;
    calls.push_back(what);
  };
  int passes = 0;
  ServiceLoop::Handlers handlers;
  handlers.start = [&] { note("start"); };
  handlers.stop = [&] { note("stop"); };
  handlers.nextDeadline = [&]() -> std::optional<Clock::Duration> { return clock.now(); };
  handlers.due = [&] {
    note("due");
    if (++passes == 1) loop.requestReload();
    if (passes == 2) loop.requestStop();
  };
  handlers.reload = [&] { note("reload"); };
  EXPECT_FALSE(readable(loop.stopRequestSocket()));
  loop.run(handlers);
  EXPECT_FALSE(loop.startedByScm());
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "due", "reload", "due", "stop"}));
  // What a mail in progress waits on.
  EXPECT_TRUE(readable(loop.stopRequestSocket()));
}

// Nothing due: the loop waits without end, and a stop from another thread ends the wait.
TEST(ScmServiceLoopTest, AStopFromAnotherThreadEndsAnIdleWait) {
  ScmServiceLoop loop("QmLoopTest", ScmServiceLoop::Host::Console);
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, stopped = false;
  ServiceLoop::Handlers handlers;
  handlers.start = [&] {
    const std::lock_guard lock(mutex);
    started = true;
    changed.notify_all();
  };
  handlers.stop = [&] { stopped = true; };
  handlers.nextDeadline = [] { return std::optional<Clock::Duration>(); };
  handlers.due = [] { ADD_FAILURE() << "nothing was due"; };
  handlers.reload = [] {};
  std::thread stopper([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started; });
    loop.requestStop();
  });
  loop.run(handlers);
  stopper.join();
  EXPECT_TRUE(stopped);
}

TEST(ScmServiceLoopTest, AFailedStartReachesTheCallerWithoutAStop) {
  ScmServiceLoop loop("QmLoopTest", ScmServiceLoop::Host::Console);
  bool stopped = false;
  ServiceLoop::Handlers handlers;
  handlers.start = [] { throw std::runtime_error("no settings"); };
  handlers.stop = [&] { stopped = true; };
  handlers.nextDeadline = [] { return std::optional<Clock::Duration>(); };
  handlers.due = [] {};
  handlers.reload = [] {};
  EXPECT_THROW(loop.run(handlers), std::runtime_error);
  EXPECT_FALSE(stopped);
}

}  // namespace
}  // namespace qm::platform
