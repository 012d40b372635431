#include "platform/linux/SdEventServiceLoop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <vector>

namespace qm::platform {
namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The real loop on this process: a stop signal that arrives while a handler runs is visible on
// the stop-request descriptor during that handler, and handled by the loop right after it.
TEST(SdEventServiceLoopTest, AStopRequestDuringAHandlerIsVisibleAndThenHandled) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SdEventServiceLoop loop;
    std::vector<std::string> events;
    bool due = true;
    ServiceLoop::Handlers handlers;
    handlers.start = [&] { events.push_back("start"); };
    handlers.nextDeadline = [&]() -> std::optional<Clock::Duration> {
      if (!due) return std::nullopt;
      return std::chrono::milliseconds(0);
    };
    handlers.due = [&] {
      due = false;
      events.push_back(readable(loop.stopRequestDescriptor()) ? "readable" : "quiet");
      ::kill(::getpid(), signal);
      events.push_back(readable(loop.stopRequestDescriptor()) ? "readable" : "quiet");
    };
    handlers.stop = [&] { events.push_back("stop"); };
    loop.run(handlers);
    EXPECT_EQ(events, (std::vector<std::string>{"start", "quiet", "readable", "stop"})) << signal;
    EXPECT_FALSE(readable(loop.stopRequestDescriptor())) << "the loop took the request";
  }
}

}  // namespace
}  // namespace qm::platform
