/*
 * Reads CLOCK_MONOTONIC and truncates seconds and nanoseconds to whole milliseconds.
 */
#include "platform/linux/MonotonicClock.h"

#include <time.h>

namespace qm::platform {

Clock::Duration MonotonicClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Duration(static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

}  // namespace qm::platform
