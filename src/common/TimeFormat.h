#pragma once

#include <ctime>
#include <string>

namespace qm {

// The time of day in the long time format of the process's LC_TIME locale (strftime's %X).
std::string longTimeText(std::time_t time);

}  // namespace qm
