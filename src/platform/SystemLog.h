#pragma once

#include <string_view>

namespace qm::platform {

enum class LogEntryType { Information, Warning, Error };

// The system log that an agent reports its own start, stop and failures to.
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // Never throws: a log that cannot be written must not take the agent down with it.
  virtual void write(std::string_view source, LogEntryType type,
                     std::string_view text) noexcept = 0;
};

}  // namespace qm::platform
