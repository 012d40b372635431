#include "platform/BootClock.h"

#include <time.h>

#include <fstream>

namespace qm::platform {

BootInstant bootInstant() {
  // Read once: it does not change while the process lives.
  static const std::string bootId = [] {
    std::string id;
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::getline(file, id);
    return id;
  }();
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return {bootId, std::chrono::milliseconds(static_cast<long long>(ts.tv_sec) * 1000 +
                                            ts.tv_nsec / 1000000)};
}

}  // namespace qm::platform
