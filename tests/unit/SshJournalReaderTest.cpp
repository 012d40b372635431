/*
 * Tests a reader of another computer's journal that runs journalctl through ssh. The first test
 * checks the journalctl argument list built from a Fetch after select chose matches and fields.
 * The second checks that an address starting with a dash is refused and that next then throws. The
 * third puts a fake ssh and journalctl on PATH, reads 1050 entries in batches, and checks their
 * order, the final cursor, the cursor each fetch passes, and a seek after a cursor.
 */
#include "platform/linux/SshJournalReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ScratchFolder.h"

namespace qm::platform {
namespace {

using ::testing::ElementsAre;

TEST(SshJournalReaderTest, FetchesAskJournalctlFromThePosition) {
  SshJournalReader reader({});
  // Separate matches are joined with "+" in the arguments, and the chosen fields become one
  // comma-separated --output-fields value.
  reader.select({"SYSLOG_FACILITY=0", "_TRANSPORT=kernel"}, {"PRIORITY", "MESSAGE"});
  using Fetch = SshJournalReader::Fetch;
  Fetch forward;
  // since counts microseconds: 1700000000000001 becomes "--since=@1700000000.000001".
  forward.since = 1700000000000001;
  Fetch backward;
  backward.backward = true;
  backward.afterCursor = "s=a;i=2";
  backward.batch = 500;
  Fetch beforeTime;
  beforeTime.backward = true;
  // An until of 5 microseconds becomes "--until=@0.000005".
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
  // With no matches and no fields, only the three fixed options remain.
  reader.select({}, {});
  EXPECT_THAT(reader.journalctlArguments(Fetch{}),
              ElementsAre("--output=export", "--quiet", "--no-pager"));
}

TEST(SshJournalReaderTest, AnOptionLikeAddressRunsNothing) {
  SshJournalReader reader({});
  try {
    // ssh could read an address that begins with "-" as an option, so open throws before anything
    // runs.
    reader.open("-oProxyCommand=touch /tmp/qm-should-not-exist");
    FAIL() << "no error";
  } catch (const JournalError& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("Invalid computer address"));
  }
  // After the failed open, next throws as well instead of returning no entry.
  EXPECT_THROW(reader.next(), JournalError);
}

// Another computer's journal of many entries, through a stand-in ssh on PATH that runs the command
// here, where a stand-in journalctl writes the export of `count` entries after the cursor it is
// given and notes each call.
class StandInJournal {
 public:
  explicit StandInJournal(int count) : oldPath_(getenv("PATH") ? getenv("PATH") : "") {
    // The fake ssh skips its arguments up to "--", drops that and the next one, and runs the rest
    // here as a shell command.
    write("ssh",
          "#!/bin/sh\n"
          "while [ \"$#\" -gt 0 ] && [ \"$1\" != \"--\" ]; do shift; done\n"
          "shift 2\n"
          "exec sh -c \"$*\"\n");
    // The fake journalctl logs each call, exits with no output on --lines=0, and otherwise starts
    // one past an --after-cursor number or at a --cursor number. It writes export records "s=i"
    // with message "record i" up to count.
    write("journalctl",
          "#!/usr/bin/python3\n"
          "import sys\n"
          "args = sys.argv[1:]\n"
          "with open('" +
              (folder_ / "calls").string() +
              "', 'a') as calls:\n"
              "    calls.write(' '.join(args) + '\\n')\n"
              "if '--lines=0' in args: sys.exit(0)\n"
              "start = 0\n"
              "for a in args:\n"
              "    if a.startswith('--after-cursor=s='): start = int(a[17:]) + 1\n"
              "    if a.startswith('--cursor=s='): start = int(a[11:])\n"
              "out = sys.stdout.buffer\n"
              "for i in range(start, " +
              std::to_string(count) +
              "):\n"
              "    out.write(b'__CURSOR=s=%d\\n__REALTIME_TIMESTAMP=%d\\nMESSAGE=record %d\\n\\n'"
              " % (i, 1700000000000000 + i, i))\n");
    // Putting the folder first on PATH makes both fakes win over any real programs, and the
    // destructor puts the old PATH back.
    setenv("PATH", (folder_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  ~StandInJournal() { setenv("PATH", oldPath_.c_str(), 1); }

  // The journalctl calls that fetched entries.
  std::vector<std::string> fetches() const {
    std::vector<std::string> result;
    std::ifstream calls(folder_ / "calls");
    for (std::string line; std::getline(calls, line);)
      if (line.find("--lines=0") == std::string::npos) result.push_back(line);
    return result;
  }

 private:
  void write(const char* name, const std::string& text) {
    std::ofstream(folder_ / name) << text;
    chmod((folder_ / name).c_str(), 0755);
  }

  ScratchFolder folder_;
  std::string oldPath_;
};

TEST(SshJournalReaderTest, ABacklogComesInBatchesParsedAsTheyArriveAndNothingIsLost) {
  StandInJournal journal(1050);
  // With batches of 100 and 1050 entries, ten full fetches cover s=0 to s=999 and an eleventh
  // brings s=1000 to s=1049.
  SshJournalReader reader({}, std::chrono::seconds(60), {}, {}, 100);
  reader.open("far.example.test");
  reader.select({}, {"MESSAGE"});
  int count = 0;
  while (const auto entry = reader.next()) {
    ASSERT_EQ(entry->field("MESSAGE"), "record " + std::to_string(count));
    ++count;
  }
  EXPECT_EQ(count, 1050);
  // The cursor is that of the last entry read.
  EXPECT_EQ(reader.cursor(), "s=1049");
  // Eleven batches of at most 100 entries, each after the last entry of the one before.
  const auto fetches = journal.fetches();
  ASSERT_EQ(fetches.size(), 11U);
  // The first fetch names no cursor, so it starts at entry 0.
  EXPECT_THAT(fetches[0], ::testing::Not(::testing::HasSubstr("cursor")));
  // The second fetch starts after s=99, the last entry of the first batch.
  EXPECT_THAT(fetches[1], ::testing::HasSubstr("--after-cursor=s=99"));
  EXPECT_THAT(fetches[10], ::testing::HasSubstr("--after-cursor=s=999"));

  // From a cursor on, a batch at a time too.
  ASSERT_TRUE(reader.seekAfterCursor("s=500"));
  // A seek after s=500 makes record 501 come next, so the loop goes on from 502 to 1049.
  EXPECT_EQ(reader.next()->field("MESSAGE"), "record 501");
  count = 502;
  while (const auto entry = reader.next())
    ASSERT_EQ(entry->field("MESSAGE"), "record " + std::to_string(count++));
  EXPECT_EQ(count, 1050);
}

}  // namespace
}  // namespace qm::platform
