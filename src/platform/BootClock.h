#pragma once

#include <chrono>
#include <string>

namespace qm::platform {

// Where the machine stands in its current boot: which boot it is, and how long it has run since
// (time asleep included). Unlike the wall clock, this never steps while the boot lasts.
struct BootInstant {
  std::string bootId;  // empty when the system does not tell
  std::chrono::milliseconds sinceBoot{0};
};

// The Linux form: /proc/sys/kernel/random/boot_id and CLOCK_BOOTTIME.
BootInstant bootInstant();

}  // namespace qm::platform
