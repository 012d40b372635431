#include "common/TimeFormat.h"

namespace qm {

std::string longTimeText(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, "%X", &local);
  return std::string(buf, n);
}

}  // namespace qm
