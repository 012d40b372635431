#pragma once

#include <functional>
#include <optional>

#include "platform/Clock.h"

namespace qm::platform {

// The main loop of an agent that runs as a service: it calls the start handler, tells the service
// manager the service is ready, runs `due` whenever the deadline that `nextDeadline` names has
// come, `reload` on a reload request, and calls the stop handler on a stop request. Every handler
// runs on the calling thread, one at a time, so a stop never runs inside a pass.
class ServiceLoop {
 public:
  struct Handlers {
    std::function<void()> start;  // throws when the service could not start
    std::function<void()> stop;   // throws when the stop could not be completed cleanly
    // On the loop's clock; nullopt when nothing is due. Read again after every handler.
    std::function<std::optional<Clock::Duration>()> nextDeadline;
    std::function<void()> due;
    // A request to read the settings again (SIGHUP); must handle its own exceptions.
    std::function<void()> reload;
  };

  virtual ~ServiceLoop() = default;

  // Returns after the stop handler ran. Exceptions of `start` and `stop` reach the caller
  // (after the loop has wound down); exceptions of `due` must be handled by `due` itself.
  virtual void run(const Handlers& handlers) = 0;
};

}  // namespace qm::platform
