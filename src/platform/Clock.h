#pragma once

#include <chrono>

namespace qm::platform {

// A monotonic clock; the agents' timers measure their periods with it.
class Clock {
 public:
  using Duration = std::chrono::milliseconds;
  virtual ~Clock() = default;
  virtual Duration now() const = 0;
};

}  // namespace qm::platform
