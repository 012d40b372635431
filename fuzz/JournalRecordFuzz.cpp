// Journal entries -> event-log records: the log is one of the logs (and its journal matches select
// it), category and time are in range, every text is valid UTF-8 that XML 1.0 can carry (so it can
// go into a settings file and a mail as it is), and the event name is built from the record.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "common/XmlWriter.h"
#include "logwell/EventRecord.h"

namespace {

constexpr std::array<const char*, 10> kFields = {
    "SYSLOG_FACILITY", "_TRANSPORT", "PRIORITY", "SYSLOG_IDENTIFIER", "_COMM",
    "_AUDIT_TYPE",     "MESSAGE_ID", "_UID",     "MESSAGE",           "OTHER"};

bool carriable(const std::string& text) { return qm::toXmlCharacters(text) == text; }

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
  check(logwell::journalMatchesFor(record.log).has_value(), "every log has journal matches",
        record.log);
  check(record.category <= 7, "the category is 0 ... 7", std::to_string(record.category));
  check(record.timeGenerated == static_cast<std::int64_t>(entry.realtimeMicroseconds / 1000000),
        "the time is the entry's in whole seconds", std::to_string(record.timeGenerated));
  for (const std::string* text : {&record.log, &record.source, &record.description})
    check(carriable(*text), "a record's texts are valid UTF-8 that XML can carry", *text);
  check(record.source.find_first_of("\t\r\n") == std::string::npos, "a source is one line",
        record.source);
  check(!record.source.empty(), "a record has a source", record.source);
  const std::string name = logwell::eventName(record);
  check(name == logwell::eventName(record.category, record.source, record.type) &&
            name.starts_with(std::to_string(record.category) + ": " + record.source + "  ("),
        "the event name is built from the record", name);
  check(carriable(name), "an event name is valid UTF-8 that XML can carry", name);
  return 0;
}
