/*
 * Records each write as an entry appended to `entries` in call order, copying source and text so a
 * test can compare whole entries after the views are gone.
 */
#pragma once

#include <string>
#include <vector>

#include "platform/EventLog.h"

namespace qm::fake {

class FakeEventLog : public platform::EventLog {
 public:
  struct Entry {
    std::string source;
    platform::EventType type;
    std::string text;
    bool operator==(const Entry&) const = default;
  };

  void write(std::string_view source, platform::EventType type,
             std::string_view text) noexcept override {
    entries.push_back({std::string(source), type, std::string(text)});
  }

  std::vector<Entry> entries;
};

}  // namespace qm::fake
