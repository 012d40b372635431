/*
 * Checks how a journal entry becomes an event record. eventRecordFrom picks the log from the
 * syslog facility or the transport, the category and type from the priority, the source from the
 * identifier or command, and the id from the audit type or message id. It also cleans the text.
 * eventName builds the watched event's name from a record's parts. journalMatchesFor gives the
 * journal matches for a log name, and the last tests check that those matches never hide an entry
 * that maps to that log.
 */
#include "logwell/EventRecord.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <utility>
#include <vector>

#include "platform/fake/FakeJournalReader.h"

namespace logwell {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One entry's fields and realtime in microseconds, and the record it must give.
struct MappingCase {
  const char* name;
  Fields fields;
  std::uint64_t realtime;
  EventRecord expected;
};

// The fields go in positional order: log, seconds, category, type, source, id, uid and
// description.
EventRecord record(std::string log, std::int64_t time, std::uint32_t category, EventType type,
                   std::string source, std::uint32_t id, std::optional<std::uint32_t> uid,
                   std::string description) {
  return {std::move(log), time, category, type, std::move(source), id, uid, std::move(description)};
}

class EventRecordMappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(EventRecordMappingTest, MapsTheFields) {
  // The fake journal entry carries its realtime in microseconds and its fields in journal order,
  // repeats included.
  const qm::platform::JournalEntry entry{GetParam().realtime, GetParam().fields};
  EXPECT_EQ(eventRecordFrom(entry), GetParam().expected);
}

// When nothing overrides them, the defaults are: log "user", category 6 (Information), source
// "journal", id 0 and no uid. The realtime is truncated to whole seconds, so 1'700'000'000'999'999
// gives 1'700'000'000 and 5'000'000 gives 5.
INSTANTIATE_TEST_SUITE_P(
    Entries, EventRecordMappingTest,
    ::testing::Values(
        MappingCase{"SyslogError",
                    {{"SYSLOG_FACILITY", "4"},
                     {"_TRANSPORT", "syslog"},
                     {"PRIORITY", "3"},
                     {"SYSLOG_IDENTIFIER", "sshd"},
                     {"_COMM", "sshd-session"},
                     {"_UID", "0"},
                     {"MESSAGE", "Failed password for root"}},
                    1'700'000'000'999'999,
                    record("auth", 1'700'000'000, 3, EventType::Error, "sshd", 0, 0,
                           "Failed password for root")},
        MappingCase{"NoFieldsAtAll",
                    {},
                    5'000'000,
                    record("user", 5, 6, EventType::Information, "journal", 0, std::nullopt, "")},
        MappingCase{"KernelWithoutFacility",
                    {{"_TRANSPORT", "kernel"}, {"PRIORITY", "4"}, {"MESSAGE", "oops"}},
                    0,
                    record("kern", 0, 4, EventType::Warning, "journal", 0, std::nullopt, "oops")},
        MappingCase{"NativeWithoutFacilityIsUser",
                    {{"_TRANSPORT", "journal"}, {"PRIORITY", "5"}, {"_COMM", "backup"}},
                    0,
                    record("user", 0, 5, EventType::Information, "backup", 0, std::nullopt, "")},
        MappingCase{"FacilityOutOfRangeFallsBackToTransport",
                    {{"SYSLOG_FACILITY", "24"}, {"_TRANSPORT", "syslog"}},
                    0,
                    record("user", 0, 6, EventType::Information, "journal", 0, std::nullopt, "")},
        MappingCase{"FacilityWithALeadingZeroIsNoFacility",
                    {{"SYSLOG_FACILITY", "04"}, {"_TRANSPORT", "journal"}},
                    0,
                    record("user", 0, 6, EventType::Information, "journal", 0, std::nullopt, "")},
        MappingCase{"LocalFacility",
                    {{"SYSLOG_FACILITY", "23"}, {"PRIORITY", "0"}, {"SYSLOG_IDENTIFIER", "app"}},
                    0,
                    record("local7", 0, 0, EventType::Error, "app", 0, std::nullopt, "")},
        MappingCase{"AuditSuccess",
                    {{"_TRANSPORT", "audit"},
                     {"_AUDIT_TYPE", "1112"},
                     {"MESSAGE", "USER_LOGIN pid=7 msg='op=login acct=\"root\" res=success'"}},
                    0,
                    record("auth", 0, 6, EventType::AuditSucces, "journal", 1112, std::nullopt,
                           "USER_LOGIN pid=7 msg='op=login acct=\"root\" res=success'")},
        MappingCase{"AuditFailure",
                    {{"_TRANSPORT", "audit"},
                     {"_AUDIT_TYPE", "1100"},
                     {"PRIORITY", "3"},
                     {"MESSAGE", "USER_AUTH msg='op=PAM:authentication res=failed'"}},
                    0,
                    record("auth", 0, 3, EventType::AuditFailure, "journal", 1100, std::nullopt,
                           "USER_AUTH msg='op=PAM:authentication res=failed'")},
        MappingCase{"AuditFailedOnlyAsAWord",
                    {{"_TRANSPORT", "audit"}, {"MESSAGE", "xres=failed res=failedly"}},
                    0,
                    record("auth", 0, 6, EventType::AuditSucces, "journal", 0, std::nullopt,
                           "xres=failed res=failedly")},
        MappingCase{
            "MessageIdGivesTheIdentifier",
            {{"MESSAGE_ID", "39f53479d3a045ac8e11786248231fbf"}, {"PRIORITY", "6"}},
            0,
            record("user", 0, 6, EventType::Information, "journal", 0x39f53479, std::nullopt, "")},
        MappingCase{
            "LargeIdentifierStaysUnsigned",
            {{"MESSAGE_ID", "fc2e22bc6ee647b6b90729ab34a250b1"}},
            0,
            record("user", 0, 6, EventType::Information, "journal", 4230881980U, std::nullopt, "")},
        MappingCase{"MessageIdThatIsNotHex",
                    {{"MESSAGE_ID", "zz2e22bc"}},
                    0,
                    record("user", 0, 6, EventType::Information, "journal", 0, std::nullopt, "")},
        MappingCase{"ShortMessageId",
                    {{"MESSAGE_ID", "abc"}},
                    0,
                    record("user", 0, 6, EventType::Information, "journal", 0, std::nullopt, "")},
        MappingCase{"InvalidPriorityReadsAsAbsent",
                    {{"PRIORITY", "9"}},
                    0,
                    record("user", 0, 6, EventType::Information, "journal", 0, std::nullopt, "")},
        MappingCase{"UnknownUidIsKept",
                    {{"_UID", "4242"}},
                    0,
                    record("user", 0, 6, EventType::Information, "journal", 0, 4242, "")},
        MappingCase{"UidThatIsNoNumber",
                    {{"_UID", "root"}},
                    0,
                    record("user", 0, 6, EventType::Information, "journal", 0, std::nullopt, "")},
        MappingCase{"EmptyIdentifierFallsBackToCommand",
                    {{"SYSLOG_IDENTIFIER", ""}, {"_COMM", "cron"}},
                    0,
                    record("user", 0, 6, EventType::Information, "cron", 0, std::nullopt, "")},
        MappingCase{
            "FirstOfRepeatedFieldCounts",
            {{"MESSAGE", "one"}, {"MESSAGE", "two"}},
            0,
            record("user", 0, 6, EventType::Information, "journal", 0, std::nullopt, "one")},
        MappingCase{"ControlCharactersAndInvalidUtf8",
                    {{"SYSLOG_IDENTIFIER", "ev\til\x01\xff"},
                     {"MESSAGE", "a\tb\r\nc\x1b[0m\xc3\x28 \xc3\xa9 \xc2\x85"}},
                    0,
                    record("user", 0, 6, EventType::Information,
                           "ev\xEF\xBF\xBDil\xEF\xBF\xBD\xEF\xBF\xBD", 0, std::nullopt,
                           "a\tb\r\nc\xEF\xBF\xBD[0m\xEF\xBF\xBD( \xc3\xa9 \xEF\xBF\xBD")}),
    [](const auto& info) { return std::string(info.param.name); });

// The parts a watched event's name is made of, and the name they must give.
struct NameCase {
  const char* name;
  std::uint32_t category;
  std::string source;
  EventType type;
  std::string expected;
};

class EventNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(EventNameTest, BuildsTheName) {
  EXPECT_EQ(eventName(GetParam().category, GetParam().source, GetParam().type),
            GetParam().expected);
}

// The name is the category, a colon and a blank, the source, then two blanks and the type text in
// brackets. The source's own blanks are kept as they are. The audit types print as "Audit succes"
// and "Audit failure".
INSTANTIATE_TEST_SUITE_P(
    Names, EventNameTest,
    ::testing::Values(
        NameCase{"SshdError", 3, "sshd", EventType::Error, "3: sshd  (Error)"},
        NameCase{"SourceWithBlanks", 100, "Application Error", EventType::Error,
                 "100: Application Error  (Error)"},
        NameCase{"Succes", 0, "x", EventType::Succes, "0: x  (Succes)"},
        NameCase{"Warning", 4, "kernel", EventType::Warning, "4: kernel  (Warning)"},
        NameCase{"Information", 6, "cron", EventType::Information, "6: cron  (Information)"},
        NameCase{"AuditSucces", 6, "journal", EventType::AuditSucces, "6: journal  (Audit succes)"},
        NameCase{"AuditFailure", 3, "journal", EventType::AuditFailure,
                 "3: journal  (Audit failure)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A log with two ways in gets both matches, a facility and a transport. "user" gets none, which
// selects the whole journal, since entries of many transports can map to it. Names outside the
// list, and wrong letter case, give nullopt.
TEST(JournalMatchesTest, SelectAtLeastEveryEntryOfTheLog) {
  EXPECT_EQ(journalMatchesFor("auth"),
            (std::vector<std::string>{"SYSLOG_FACILITY=4", "_TRANSPORT=audit"}));
  EXPECT_EQ(journalMatchesFor("kern"),
            (std::vector<std::string>{"SYSLOG_FACILITY=0", "_TRANSPORT=kernel"}));
  EXPECT_EQ(journalMatchesFor("local0"), (std::vector<std::string>{"SYSLOG_FACILITY=16"}));
  EXPECT_EQ(journalMatchesFor("user"), std::vector<std::string>{});
  EXPECT_EQ(journalMatchesFor("Application"), std::nullopt);
  EXPECT_EQ(journalMatchesFor("AUTH"), std::nullopt);
}

// Whether journal matches select the entry as sd-journal applies them: any one of them suffices,
// a field that occurs more than once matches on any of its values, and no match selects all.
bool selects(const std::vector<std::string>& matches, const qm::platform::JournalEntry& entry) {
  // Without any match sd-journal returns every entry, so an empty list selects.
  if (matches.empty()) return true;
  // Each field is tested on its own as "name=value", so a repeated field matches on any one of its
  // values.
  for (const auto& [name, value] : entry.fields)
    if (std::find(matches.begin(), matches.end(), name + "=" + value) != matches.end()) return true;
  return false;
}

// Each entry is mapped to its log, and that log's matches must select it again; a failure would
// mean the journal filter hides records of the log. The fixed entries cover the edge cases:
// facilities out of range, not numeric, or with a leading zero or sign, and a facility given
// twice.
TEST(JournalMatchesTest, TheMatchesOfARecordsLogSelectItsEntry) {
  std::vector<Fields> entries = {
      {{"_TRANSPORT", "kernel"}},
      {{"_TRANSPORT", "audit"}, {"MESSAGE", "res=failed"}},
      {{"_TRANSPORT", "syslog"}},
      {{"_TRANSPORT", "journal"}},
      {{"SYSLOG_FACILITY", "24"}, {"_TRANSPORT", "kernel"}},
      {{"SYSLOG_FACILITY", "x"}, {"_TRANSPORT", "audit"}},
      {{"SYSLOG_FACILITY", "04"}, {"_TRANSPORT", "syslog"}},
      {{"SYSLOG_FACILITY", "+4"}, {"_TRANSPORT", "syslog"}},
      {{"SYSLOG_FACILITY", "4"}, {"SYSLOG_FACILITY", "9"}, {"_TRANSPORT", "stdout"}},
  };
  // Every facility number is paired with the syslog and kernel transports, so each log's facility
  // match is checked against both.
  for (std::size_t number = 0; number < logNames().size(); ++number) {
    entries.push_back({{"SYSLOG_FACILITY", std::to_string(number)}, {"_TRANSPORT", "syslog"}});
    entries.push_back({{"SYSLOG_FACILITY", std::to_string(number)}, {"_TRANSPORT", "kernel"}});
  }
  for (const Fields& fields : entries) {
    const qm::platform::JournalEntry entry{0, fields};
    const std::string log = eventRecordFrom(entry).log;
    const auto matches = journalMatchesFor(log);
    // Every log that eventRecordFrom can give must have matches; nullopt would mean no log name to
    // read it under.
    ASSERT_TRUE(matches.has_value()) << log;
    std::string shown;
    for (const auto& [name, value] : fields) shown += name + "=" + value + " ";
    EXPECT_TRUE(selects(*matches, entry)) << log << " does not select " << shown;
  }
}

// Facility n must map to logNames()[n], so logNames lists the logs in facility order from 0.
TEST(JournalMatchesTest, EveryLogNameMapsBackToItself) {
  for (std::size_t number = 0; number < logNames().size(); ++number) {
    const qm::platform::JournalEntry entry{
        0, {{"SYSLOG_FACILITY", std::to_string(number)}, {"_TRANSPORT", "syslog"}}};
    EXPECT_EQ(eventRecordFrom(entry).log, logNames()[number]);
  }
}

}  // namespace
}  // namespace logwell
