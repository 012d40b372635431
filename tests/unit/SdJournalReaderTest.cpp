/*
 * Tests SdJournalReader on real journal files that the journal_files helper writes into a scratch
 * folder. The fixture writes five entries and opens the reader; each test then selects matches and
 * returned fields, moves by time, tail or cursor, and reads with next or previous. Tests outside
 * the fixture check that remote computers are refused, that reading before opening throws, and how
 * account ids map to names. The fixture's tests are skipped when the helper reports its tool
 * missing.
 */
#include "platform/linux/SdJournalReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JournalFiles.h"
#include "ScratchFolder.h"
#include "logwell/JournalListing.h"

namespace qm::platform {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Entry times sit 250 ms past a whole second, e.g. 100 becomes 100250000 µs, so a seek to a whole
// second lands just before the entry of that second.
JournalEntry entry(std::uint64_t seconds, Fields fields) {
  return {seconds * 1000000U + 250000U, std::move(fields)};
}

// A small journal in a scratch folder: auth, user and kernel entries, one with odd bytes.
class SdJournalReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp also skips the test body that follows.
    if (!journal_files::available()) GTEST_SKIP() << "systemd-journal-remote is not installed";
    ASSERT_TRUE(journal_files::write(
        folder_.path(),
        {entry(100, {{"SYSLOG_FACILITY", "4"}, {"SYSLOG_IDENTIFIER", "sshd"}, {"MESSAGE", "a"}}),
         entry(101, {{"SYSLOG_FACILITY", "1"}, {"MESSAGE", "b"}}),
         entry(102, {{"_TRANSPORT", "kernel"}, {"MESSAGE", "c"}}),
         entry(103, {{"SYSLOG_FACILITY", "4"}, {"MESSAGE", std::string("line\r\nx\0y\xff", 10)}}),
         entry(104, {{"SYSLOG_FACILITY", "1"}, {"MESSAGE", "e"}})}));
    reader_.open("srv01");
  }

  std::vector<std::string> messagesForward() {
    std::vector<std::string> messages;
    while (auto e = reader_.next()) messages.emplace_back(e->field("MESSAGE").value_or("-"));
    return messages;
  }

  ScratchFolder folder_;
  SdJournalReader reader_{folder_.path()};
};

TEST_F(SdJournalReaderTest, ReadsInJournalOrderWithTheAskedFieldsOnly) {
  // An empty match list selects every entry, and only MESSAGE is returned, so fields holds exactly
  // one pair.
  reader_.select({}, {"MESSAGE"});
  const auto first = reader_.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->realtimeMicroseconds, 100250000U);
  EXPECT_EQ(first->fields, (Fields{{"MESSAGE", "a"}}));
  EXPECT_EQ(messagesForward(),
            (std::vector<std::string>{"b", "c", std::string("line\r\nx\0y\xff", 10), "e"}));
}

TEST_F(SdJournalReaderTest, MatchesOnDifferentFieldsAreAlternatives) {
  // Matches on different fields are joined as alternatives: the facility 4 entries a and the odd
  // one, plus the kernel entry c, in journal order.
  reader_.select({"SYSLOG_FACILITY=4", "_TRANSPORT=kernel"}, {"MESSAGE"});
  EXPECT_EQ(messagesForward(),
            (std::vector<std::string>{"a", "c", std::string("line\r\nx\0y\xff", 10)}));
}

TEST_F(SdJournalReaderTest, SeeksToATime) {
  reader_.select({}, {"MESSAGE"});
  // 102000000 is before entry 102 at 102250000, so reading starts at c; 200000000 is past every
  // entry, so nothing follows.
  reader_.seekRealtime(102000000U);
  EXPECT_EQ(messagesForward(),
            (std::vector<std::string>{"c", std::string("line\r\nx\0y\xff", 10), "e"}));
  reader_.seekRealtime(200000000U);
  EXPECT_EQ(messagesForward(), std::vector<std::string>{});
}

TEST_F(SdJournalReaderTest, TailThenPreviousGivesTheLastSelectedEntry) {
  reader_.select({"SYSLOG_FACILITY=4"}, {"MESSAGE", "SYSLOG_FACILITY"});
  // previous after the tail gives the last facility 4 entry, at second 103; facility 7 matches no
  // entry, so previous gives nothing.
  reader_.seekTail();
  const auto last = reader_.previous();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->realtimeMicroseconds, 103250000U);
  reader_.select({"SYSLOG_FACILITY=7"}, {"MESSAGE"});
  reader_.seekTail();
  EXPECT_FALSE(reader_.previous());
}

TEST_F(SdJournalReaderTest, ListsTheLogsAndEventNamesOfRealJournalFiles) {
  // The listing functions get the closed reader and the computer name; the auth entry without
  // SYSLOG_IDENTIFIER is expected under "journal".
  reader_.close();
  EXPECT_EQ(logwell::listLogs(reader_, "srv01"),
            (std::vector<std::string>{"kern", "user", "auth"}));
  EXPECT_EQ(logwell::listEventNames(reader_, "srv01", "auth"),
            (std::vector<std::string>{"6: sshd  (Information)", "6: journal  (Information)"}));
}

TEST(SdJournalReaderLocalTest, RemoteComputersAreRefusedWithAClearText) {
  SdJournalReader reader;
  try {
    reader.open("srv01.example");
    FAIL() << "opened a remote journal";
  } catch (const JournalError& e) {
    EXPECT_STREQ(e.what(),
                 "The journal of the computer \"srv01.example\" cannot be read here: another "
                 "computer's journal is read over SSH");
  }
  // The empty name and the loopback names, in any letter case, count as this computer.
  for (const char* local : {"", "localhost", "LOCALHOST", "127.0.0.1", "::1"})
    EXPECT_TRUE(SdJournalReader::isLocalComputer(local)) << local;
}

TEST(SdJournalReaderLocalTest, ReadingWithoutOpeningIsAnError) {
  SdJournalReader reader;
  EXPECT_THROW(reader.next(), JournalError);
}

TEST(SdJournalReaderLocalTest, AccountNamesOfThisMachine) {
  SdJournalReader reader;
  EXPECT_EQ(reader.accountName(0), "root");
  // 0 is root, and an id with no account gives nullopt rather than a number as text.
  EXPECT_EQ(reader.accountName(4'000'000'000U), std::nullopt);
}

// A position is a cursor: reading goes on just after it, with or without matches; a cursor of
// another journal names nothing here.
TEST_F(SdJournalReaderTest, ReadingGoesOnAfterACursor) {
  reader_.select({"SYSLOG_FACILITY=4"}, {"MESSAGE"});
  // Before the first step there is no position, so the cursor is empty.
  EXPECT_EQ(reader_.cursor(), "");
  ASSERT_TRUE(reader_.next());
  const std::string first = reader_.cursor();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(reader_.next());
  const std::string last = reader_.cursor();
  EXPECT_FALSE(reader_.next()) << "only two auth entries";
  EXPECT_EQ(reader_.cursor(), last) << "a step that finds nothing keeps the position";

  // Resuming after entry a with the facility 4 match gives only the odd message, the one other
  // match.
  ASSERT_TRUE(reader_.seekAfterCursor(first));
  EXPECT_EQ(messagesForward(), (std::vector<std::string>{std::string("line\r\nx\0y\xff", 10)}));
  ASSERT_TRUE(reader_.seekAfterCursor(last));
  EXPECT_EQ(reader_.cursor(), last);
  EXPECT_EQ(messagesForward(), std::vector<std::string>{});

  // With the match cleared, the same cursor resumes at b, the entry right after a in the whole
  // journal.
  reader_.select({}, {"MESSAGE"});
  ASSERT_TRUE(reader_.seekAfterCursor(first));
  EXPECT_EQ(messagesForward(),
            (std::vector<std::string>{"b", "c", std::string("line\r\nx\0y\xff", 10), "e"}));

  std::string gone = first;
  const auto at = gone.find("i=");
  ASSERT_NE(at, std::string::npos);
  // Swapping the character after "i=" between 'e' and 'f' gives a cursor well formed but naming no
  // journal here, which must be refused like plain text.
  gone.replace(at + 2, 1, gone[at + 2] == 'f' ? "e" : "f");
  EXPECT_FALSE(reader_.seekAfterCursor(gone));
  EXPECT_FALSE(reader_.seekAfterCursor("not a cursor"));
}

}  // namespace
}  // namespace qm::platform
