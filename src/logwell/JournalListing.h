#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/JournalReader.h"

// What the console offers to pick from: the logs of a computer and the event names of a log, read
// with the record mapping the agent uses, so a picked name is one the agent builds.

namespace logwell {

// Called now and then with the number of records read so far; returning false ends the listing
// early with what was found until then.
using ListingProgress = std::function<bool(std::size_t recordsRead)>;

// The logs (syslog facilities) of the computer's journal that hold at least one record, in
// facility order. `progress` as below. Throws qm::platform::JournalError.
std::vector<std::string> listLogs(qm::platform::JournalReader& journal, const std::string& computer,
                                  const ListingProgress& progress = {});

// The distinct event names of the log, oldest first in order of first appearance; a name that
// differs from an earlier one only in letter case is left out. Throws JournalError, also for a
// name that is no log.
std::vector<std::string> listEventNames(qm::platform::JournalReader& journal,
                                        const std::string& computer, const std::string& log,
                                        const ListingProgress& progress = {});

}  // namespace logwell
