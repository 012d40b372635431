#include "platform/BootClock.h"

#include <windows.h>

namespace qm::platform {

// Windows names no boot: without an id, an alert's age falls back to the wall clock. The tick count
// runs on through sleep, as CLOCK_BOOTTIME does.
BootInstant bootInstant() { return {std::string(), std::chrono::milliseconds(::GetTickCount64())}; }

}  // namespace qm::platform
