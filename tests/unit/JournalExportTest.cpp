/*
 * Checks parseJournalExport against journal export text built by hand. Two entries, one carrying
 * MESSAGE in the binary form with an embedded newline and NUL, are read field by field. Every
 * prefix of that stream is then parsed to show that only complete entries are returned and counted
 * in consumed. Malformed inputs must throw JournalError whose message is a fixed prefix followed
 * by the reason.
 */
#include "platform/linux/JournalExport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qm::platform {
namespace {

// Builds the binary form of a field: the name on its own line, the value's size as eight bytes
// with the least significant first, then the value and a newline. For a 3-byte value the size
// bytes are 3,0,0,0,0,0,0,0, so the field takes name length + 1 + 8 + 3 + 1 bytes.
std::string binaryField(const std::string& name, const std::string& value) {
  std::string out = name + "\n";
  std::uint64_t size = value.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  return out + value + "\n";
}

// MESSAGE holds a line break and a NUL, which only the binary form can carry; the explicit length
// 22 keeps the NUL and the bytes after it in the std::string.
const std::string kFirst =
    "__CURSOR=s=1;i=1\n__REALTIME_TIMESTAMP=1700000000123456\n__MONOTONIC_TIMESTAMP=5\n"
    "PRIORITY=3\nSYSLOG_IDENTIFIER=sshd\n" +
    binaryField("MESSAGE", std::string("line one\nline two\0tail", 22)) + "SYSLOG_FACILITY=4\n\n";
const std::string kSecond =
    "__CURSOR=s=1;i=2\n__REALTIME_TIMESTAMP=1700000001000000\nMESSAGE=a=b\n\n";

TEST(JournalExportTest, ReadsTextAndBinaryFieldsInOrder) {
  const ExportParse parsed = parseJournalExport(kFirst + kSecond);
  ASSERT_EQ(parsed.entries.size(), 2u);
  EXPECT_EQ(parsed.consumed, kFirst.size() + kSecond.size());
  const ExportedEntry& first = parsed.entries[0];
  EXPECT_EQ(first.cursor, "s=1;i=1");
  EXPECT_EQ(first.entry.realtimeMicroseconds, 1700000000123456u);
  ASSERT_EQ(first.entry.fields.size(), 4u);  // address fields ("__...") are not record fields
  EXPECT_EQ(first.entry.field("MESSAGE"), std::string_view("line one\nline two\0tail", 22));
  EXPECT_EQ(first.entry.field("SYSLOG_FACILITY"), "4");
  EXPECT_EQ(first.entry.fields[0].first, "PRIORITY");
  EXPECT_EQ(parsed.entries[1].entry.field("MESSAGE"), "a=b");  // the first "=" ends the name
}

TEST(JournalExportTest, AnEntryStillBeingWrittenIsLeftForLater) {
  const std::string all = kFirst + kSecond;
  for (std::size_t cut = 0; cut < all.size(); ++cut) {
    const ExportParse parsed = parseJournalExport(std::string_view(all).substr(0, cut));
    // A cut that stops anywhere before the end of kFirst's blank line yields nothing, and every
    // later cut yields exactly the first entry. kSecond is complete only at the full length, which
    // the loop never reaches.
    const std::size_t whole = cut >= kFirst.size() ? 1 : 0;
    EXPECT_EQ(parsed.entries.size(), whole) << cut;
    EXPECT_EQ(parsed.consumed, whole ? kFirst.size() : 0) << cut;
  }
}

TEST(JournalExportTest, MalformedTextIsAJournalError) {
  // binaryField("MESSAGE", "abc"): the name line (8 bytes), the size (8), the value (3), then the
  // newline that the parser checks for at offset 19.
  std::string unended = binaryField("MESSAGE", "abc");
  ASSERT_EQ(unended[19], '\n');
  // With the terminating newline overwritten, the byte after the value is no longer the newline
  // the parser requires there.
  unended[19] = 'x';
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"\n", "empty entry"},
      {"bad name=x\n\n", "bad field name"},
      {"__REALTIME_TIMESTAMP=soon\n\n", "bad __REALTIME_TIMESTAMP"},
      {unended + "\n", "binary field not ended by a newline"},
      {"MESSAGE\n\xff\xff\xff\xff\xff\xff\xff\x7f", "field too large"},  // a size no journal writes
  };
  for (const auto& [text, why] : cases) {
    try {
      parseJournalExport(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const JournalError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Malformed journal export: ") + why) << text;
    }
  }
}

}  // namespace
}  // namespace qm::platform
