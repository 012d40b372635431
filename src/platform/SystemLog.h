#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

enum class LogEntryType { Information, Warning, Error };

// A structured field of a journal entry beside its text: an upper-case name as the journal takes
// it (letters, digits and "_", not starting with "_") and its value.
struct LogField {
  std::string name;
  std::string value;
  bool operator==(const LogField&) const = default;
};

// The system log that an agent reports its own start, stop and failures to.
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // Never throws: a log that cannot be written must not take the agent down with it.
  virtual void write(std::string_view source, LogEntryType type,
                     std::string_view text) noexcept = 0;
  // The same with structured fields, which a log that cannot keep them drops.
  virtual void write(std::string_view source, LogEntryType type, std::string_view text,
                     const std::vector<LogField>& fields) noexcept {
    (void)fields;
    write(source, type, text);
  }
};

}  // namespace qm::platform
