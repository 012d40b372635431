#pragma once

#include <string>
#include <vector>

#include "platform/SystemLog.h"

namespace qm::fake {

class FakeSystemLog : public platform::SystemLog {
 public:
  struct Entry {
    std::string source;
    platform::LogEntryType type;
    std::string text;
    std::vector<platform::LogField> fields = {};
    bool operator==(const Entry&) const = default;
  };

  void write(std::string_view source, platform::LogEntryType type,
             std::string_view text) noexcept override {
    entries.push_back({std::string(source), type, std::string(text)});
  }
  void write(std::string_view source, platform::LogEntryType type, std::string_view text,
             const std::vector<platform::LogField>& fields) noexcept override {
    entries.push_back({std::string(source), type, std::string(text), fields});
  }

  std::vector<Entry> entries;
};

}  // namespace qm::fake
