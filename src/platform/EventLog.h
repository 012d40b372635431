#pragma once

#include <string_view>

namespace qm::platform {

enum class EventType { Information, Error };

// The system log that an agent reports its own start, stop and failures to.
class EventLog {
 public:
  virtual ~EventLog() = default;
  // Never throws: a log that cannot be written must not take the agent down with it.
  virtual void write(std::string_view source, EventType type, std::string_view text) noexcept = 0;
};

}  // namespace qm::platform
