/*
 * Reads the system's millisecond tick count since start as the clock's duration.
 */
#include "platform/windows/TickClock.h"

#include <windows.h>

namespace qm::platform {

Clock::Duration TickClock::now() const {
  return Duration(static_cast<long long>(::GetTickCount64()));
}

}  // namespace qm::platform
