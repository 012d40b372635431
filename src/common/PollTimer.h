#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/Clock.h"

namespace qm {

// The polling timer of an agent. It keeps the behaviour administrators know from the agents:
// a changed interval restarts the period and an unchanged one does not; switching the timer off
// and on restarts the period; interval 0 leaves it off. It owns no thread: the agent's main loop
// asks for `deadline()` and calls `fireIfDue()`.
class PollTimer {
 public:
  using Duration = platform::Clock::Duration;

  PollTimer(const platform::Clock& clock, std::function<void()> onTick);

  void setInterval(std::uint32_t milliseconds);
  std::uint32_t interval() const { return interval_; }

  void setEnabled(bool enabled);
  bool enabled() const { return enabled_; }

  // When the next tick is due on the clock; nullopt while the timer is off.
  std::optional<Duration> deadline() const { return deadline_; }

  // Runs the tick handler once if its time has come. The next period counts from now, unless the
  // handler itself restarted or stopped the timer.
  void fireIfDue();

 private:
  void restart();

  const platform::Clock& clock_;
  std::function<void()> onTick_;
  std::uint32_t interval_ = 1000;
  bool enabled_ = false;
  std::optional<Duration> deadline_;
};

}  // namespace qm
