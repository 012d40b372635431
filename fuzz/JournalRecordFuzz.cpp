// Journal entries -> event-log records: the log is one of the logs, and its journal matches select
// the entry (as the journal reads matches, on the entry's own fields); category and time are in
// range, every text is valid UTF-8 that XML 1.0 can carry (so it can go into a settings file and a
// mail as it is), and the event name is "<category>: <source>  (<type>)" with the type that the
// entry's priority or audit transport gives.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "common/XmlWriter.h"
#include "logwell/EventRecord.h"

namespace {

constexpr std::array<const char*, 10> kFields = {
    "SYSLOG_FACILITY", "_TRANSPORT", "PRIORITY", "SYSLOG_IDENTIFIER", "_COMM",
    "_AUDIT_TYPE",     "MESSAGE_ID", "_UID",     "MESSAGE",           "OTHER"};

bool carriable(const std::string& text) { return qm::toXmlCharacters(text) == text; }

// The first value of a field, as the mapping reads it.
std::optional<std::string> firstValue(const qm::platform::JournalEntry& entry,
                                      std::string_view name) {
  for (const auto& [field, value] : entry.fields)
    if (field == name) return value;
  return std::nullopt;
}

// Whether journal matches select the entry as sd-journal applies them: any one of them suffices,
// a field that occurs more than once matches on any of its values, and no match selects all.
bool selects(const std::vector<std::string>& matches, const qm::platform::JournalEntry& entry) {
  if (matches.empty()) return true;
  for (const auto& [name, value] : entry.fields)
    if (std::find(matches.begin(), matches.end(), name + "=" + value) != matches.end()) return true;
  return false;
}

// The priority: the first PRIORITY, a decimal 0 ... 7 (leading zeros allowed); else 6.
std::uint32_t expectedCategory(const qm::platform::JournalEntry& entry) {
  const auto text = firstValue(entry, "PRIORITY");
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos)
    return 6;
  const std::size_t digit = std::min(text->find_first_not_of('0'), text->size() - 1);
  if (text->size() - digit != 1 || (*text)[digit] > '7') return 6;
  return static_cast<std::uint32_t>((*text)[digit] - '0');
}

// The type texts an entry may give: audit records succeed or fail by their message; the others
// go by the priority.
std::vector<std::string> expectedTypeTexts(const qm::platform::JournalEntry& entry) {
  if (firstValue(entry, "_TRANSPORT") == "audit") return {"Audit succes", "Audit failure"};
  const std::uint32_t category = expectedCategory(entry);
  if (category <= 3) return {"Error"};
  if (category == 4) return {"Warning"};
  return {"Information"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qm::fuzz::check;
  qm::fuzz::InputReader input(data, size);
  qm::platform::JournalEntry entry;
  for (int i = 0; i < 8; ++i)
    entry.realtimeMicroseconds = (entry.realtimeMicroseconds << 8) | input.byte();
  while (!input.empty()) {
    const std::string name = kFields[input.byte() % kFields.size()];
    entry.fields.emplace_back(name, std::string(input.text()));
  }

  const logwell::EventRecord record = logwell::eventRecordFrom(entry);
  const auto& logs = logwell::logNames();
  check(std::find(logs.begin(), logs.end(), record.log) != logs.end(), "the log is a log name",
        record.log);
  const auto matches = logwell::journalMatchesFor(record.log);
  check(matches && selects(*matches, entry), "the journal matches of the log select the entry",
        record.log);
  check(record.category <= 7, "the category is 0 ... 7", std::to_string(record.category));
  check(record.timeGenerated == static_cast<std::int64_t>(entry.realtimeMicroseconds / 1000000),
        "the time is the entry's in whole seconds", std::to_string(record.timeGenerated));
  for (const std::string* text : {&record.log, &record.source, &record.description})
    check(carriable(*text), "a record's texts are valid UTF-8 that XML can carry", *text);
  check(record.source.find_first_of("\t\r\n") == std::string::npos, "a source is one line",
        record.source);
  check(!record.source.empty(), "a record has a source", record.source);
  check(record.category == expectedCategory(entry), "the category is the entry's priority",
        std::to_string(record.category));
  const std::string name = logwell::eventName(record);
  bool built = false;
  for (const std::string& type : expectedTypeTexts(entry))
    built = built ||
            name == std::to_string(record.category) + ": " + record.source + "  (" + type + ")";
  check(built, "the event name is built from the entry's category, source and type", name);
  check(carriable(name), "an event name is valid UTF-8 that XML can carry", name);
  return 0;
}
