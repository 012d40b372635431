#include "platform/linux/SshJournalReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::platform {
namespace {

using ::testing::ElementsAre;

TEST(SshJournalReaderTest, FetchesAskJournalctlFromThePosition) {
  SshJournalReader reader({});
  reader.select({"SYSLOG_FACILITY=0", "_TRANSPORT=kernel"}, {"PRIORITY", "MESSAGE"});
  using Fetch = SshJournalReader::Fetch;
  Fetch forward;
  forward.since = 1700000000000001;
  Fetch backward;
  backward.backward = true;
  backward.afterCursor = "s=a;i=2";
  backward.batch = 500;
  Fetch beforeTime;
  beforeTime.backward = true;
  beforeTime.until = 5;
  beforeTime.batch = 1;
  EXPECT_THAT(
      reader.journalctlArguments(forward),
      ElementsAre("--output=export", "--quiet", "--no-pager", "--output-fields=PRIORITY,MESSAGE",
                  "--since=@1700000000.000001", "SYSLOG_FACILITY=0", "+", "_TRANSPORT=kernel"));
  EXPECT_THAT(reader.journalctlArguments(backward),
              ElementsAre("--output=export", "--quiet", "--no-pager",
                          "--output-fields=PRIORITY,MESSAGE", "--after-cursor=s=a;i=2", "--reverse",
                          "--lines=500", "SYSLOG_FACILITY=0", "+", "_TRANSPORT=kernel"));
  EXPECT_THAT(reader.journalctlArguments(beforeTime),
              ElementsAre("--output=export", "--quiet", "--no-pager",
                          "--output-fields=PRIORITY,MESSAGE", "--until=@0.000005", "--reverse",
                          "--lines=1", "SYSLOG_FACILITY=0", "+", "_TRANSPORT=kernel"));
  reader.select({}, {});
  EXPECT_THAT(reader.journalctlArguments(Fetch{}),
              ElementsAre("--output=export", "--quiet", "--no-pager"));
}

TEST(SshJournalReaderTest, AnOptionLikeAddressRunsNothing) {
  SshJournalReader reader({});
  try {
    reader.open("-oProxyCommand=touch /tmp/qm-should-not-exist");
    FAIL() << "no error";
  } catch (const JournalError& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("Invalid computer address"));
  }
  EXPECT_THROW(reader.next(), JournalError);
}

}  // namespace
}  // namespace qm::platform
