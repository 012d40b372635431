#pragma once

#include <algorithm>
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
    const platform::LogField marker{"MESSAGE_ID", setAsideMessageId};
    const bool aside = !setAsideMessageId.empty() &&
                       std::find(fields.begin(), fields.end(), marker) != fields.end();
    (aside ? setAside : entries).push_back({std::string(source), type, std::string(text), fields});
  }

  // Entries with this MESSAGE_ID go to `setAside` instead (a test of a watch sets aside the
  // sender's history lines of delivered mails to look at the watch's own entries).
  std::string setAsideMessageId;
  std::vector<Entry> setAside;

  std::vector<Entry> entries;
};

}  // namespace qm::fake
