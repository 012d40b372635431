/*
 * Holds an optional deadline on the given clock; setInterval and setEnabled recompute it only when
 * their value changes, and fireIfDue moves it one interval past now before calling the handler.
 */
#include "common/PollTimer.h"

#include <utility>

namespace qm {

PollTimer::PollTimer(const platform::Clock& clock, std::function<void()> onTick)
    : clock_(clock), onTick_(std::move(onTick)) {}

void PollTimer::setInterval(std::uint32_t milliseconds) {
  if (milliseconds == interval_) return;
  interval_ = milliseconds;
  restart();
}

void PollTimer::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  restart();
}

void PollTimer::restart() {
  // An interval of 0 clears the deadline just as switching off does, so deadline() reports nullopt
  // and fireIfDue does nothing.
  if (enabled_ && interval_ > 0)
    deadline_ = clock_.now() + Duration(interval_);
  else
    deadline_.reset();
}

void PollTimer::fireIfDue() {
  if (!deadline_ || clock_.now() < *deadline_) return;
  // Set before the handler runs, so that a restart or stop inside the handler overrides it;
  // counting from now rather than from the old deadline means a late call ticks only once.
  deadline_ = clock_.now() + Duration(interval_);
  onTick_();
}

}  // namespace qm
