#include "logwell/JournalListing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/FakeJournalReader.h"

namespace logwell {
namespace {

using qm::platform::JournalEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

JournalEntry record(int facility, int priority, std::string identifier) {
  return {0,
          {{"_TRANSPORT", "syslog"},
           {"SYSLOG_FACILITY", std::to_string(facility)},
           {"PRIORITY", std::to_string(priority)},
           {"SYSLOG_IDENTIFIER", std::move(identifier)}}};
}

class JournalListingTest : public ::testing::Test {
 protected:
  qm::fake::FakeJournalReader journal_;
};

TEST_F(JournalListingTest, LogsAreTheFacilitiesThatHoldRecordsInFacilityOrder) {
  journal_.journals["srv01"] = {
      record(16, 6, "app"), record(4, 3, "sshd"), record(3, 6, "cron"),
      JournalEntry{0, {{"_TRANSPORT", "kernel"}, {"MESSAGE", "k"}}},
      JournalEntry{0, {{"_TRANSPORT", "journal"}, {"MESSAGE", "native"}}}};
  EXPECT_THAT(listLogs(journal_, "srv01"), ElementsAre("kern", "user", "daemon", "auth", "local0"));
  EXPECT_FALSE(journal_.isOpen());
}

TEST_F(JournalListingTest, AnEmptyJournalHasNoLogs) {
  EXPECT_THAT(listLogs(journal_, "srv01"), IsEmpty());
}

TEST_F(JournalListingTest, AComputerThatCannotBeReadGivesTheReadersError) {
  journal_.failing["srv-off"] = "113: No route to host";
  EXPECT_THROW(listLogs(journal_, "srv-off"), qm::platform::JournalError);
  EXPECT_THROW(listEventNames(journal_, "srv-off", "auth"), qm::platform::JournalError);
}

TEST_F(JournalListingTest, EventNamesInOrderOfFirstAppearanceWithoutCaseDuplicates) {
  journal_.journals["srv01"] = {record(4, 3, "sshd"), record(3, 3, "cron"), record(4, 6, "sshd"),
                                record(4, 3, "SSHD"), record(4, 3, "sshd"), record(4, 3, "sshd "),
                                record(4, 4, "sudo")};
  EXPECT_THAT(listEventNames(journal_, "srv01", "auth"),
              ElementsAre("3: sshd  (Error)", "6: sshd  (Information)", "3: sshd   (Error)",
                          "4: sudo  (Warning)"));
  EXPECT_FALSE(journal_.isOpen());
}

TEST_F(JournalListingTest, ANameThatIsNoLogIsAnError) {
  EXPECT_THROW(listEventNames(journal_, "srv01", "Application"), qm::platform::JournalError);
}

TEST_F(JournalListingTest, ProgressCanEndTheListingEarly) {
  auto& entries = journal_.journals["srv01"];
  for (int i = 0; i < 10000; ++i) entries.push_back(record(4, 3, "a" + std::to_string(i)));
  std::vector<std::size_t> reported;
  const auto names = listEventNames(journal_, "srv01", "auth", [&](std::size_t read) {
    reported.push_back(read);
    return false;
  });
  // Asked often, so that a cancelled listing ends soon.
  EXPECT_THAT(reported, ElementsAre(64U));
  EXPECT_EQ(names.size(), 63U);
}

TEST_F(JournalListingTest, ProgressCanEndTheListOfLogsEarly) {
  // Records of one log only. The journal skips them for a log whose match they do not carry, but
  // the "user" log's match takes every record, each of which is read and found to be another's.
  auto& entries = journal_.journals["srv01"];
  for (int i = 0; i < 10000; ++i) entries.push_back(record(4, 3, "sshd"));
  std::size_t asked = 0;
  listLogs(journal_, "srv01", [&](std::size_t) {
    ++asked;
    return false;
  });
  EXPECT_EQ(asked, 1U);
  // The "kern" log's pass, then a few of the "user" log's: not the 10000 records again.
  EXPECT_LT(journal_.entriesRead, 10000U + 1000U);
}

}  // namespace
}  // namespace logwell
