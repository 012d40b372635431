/*
 * Checks appendAgentLog, which adds one CRLF-ended line to an existing log file and first cuts the
 * file at an end-of-file mark (byte 0x1A) near its end. Also checks IoError, whose text is chosen
 * by errno and whose detail names the file.
 */
#include "common/AgentLogFile.h"

#include <gtest/gtest.h>

#include "ScratchFolder.h"

namespace qm {
namespace {

TEST(AgentLogFileTest, AppendsLinesWithCrLf) {
  ScratchFolder dir;
  writeInPlace(dir / "Log.txt", "");
  appendAgentLog(dir / "Log.txt", "10:00:00: Attempting to start service");
  appendAgentLog(dir / "Log.txt", "10:00:01: Service started");
  EXPECT_EQ(readBytes(dir / "Log.txt"),
            "10:00:00: Attempting to start service\r\n10:00:01: Service started\r\n");
}

TEST(AgentLogFileTest, EndOfFileMarkIsReplacedWhenWithinTheLast128Bytes) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::string longLine(200, 'x');
  // Worked example: 200 x's, the mark and 127 y's make 328 bytes with the mark 128 bytes from the
  // end, so the file is cut there. A mark followed by 128 bytes lies 129 bytes back and stays.
  const Case cases[] = {
      {"a\r\n\x1a", "a\r\nL\r\n"},                                      // mark as last byte
      {"a\r\n\x1a\x1a tail", "a\r\nL\r\n"},                             // cut at the first mark
      {longLine + "\x1a" + std::string(127, 'y'), longLine + "L\r\n"},  // mark 128 bytes from end
      {"\x1a" + std::string(128, 'y'), "\x1a" + std::string(128, 'y') + "L\r\n"},  // too far back
  };
  for (const auto& c : cases) {
    ScratchFolder dir;
    writeInPlace(dir / "Log.txt", c.before);
    appendAgentLog(dir / "Log.txt", "L");
    EXPECT_EQ(readBytes(dir / "Log.txt"), c.after) << "size " << c.before.size();
  }
}

TEST(AgentLogFileTest, NeverCreatesTheFile) {
  ScratchFolder dir;
  try {
    // A missing file is an error, never a cue to create the file.
    appendAgentLog(dir / "Log.txt", "x");
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "File not found");
    EXPECT_EQ(e.detail(), "file " + (dir / "Log.txt").string() + ": No such file or directory");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "Log.txt"));
}

TEST(AgentLogFileTest, ErrorTexts) {
  EXPECT_STREQ(IoError(ENOENT).what(), "File not found");
  EXPECT_STREQ(IoError(EACCES).what(), "File access denied");
  // Codes without a text of their own show as "I/O error" followed by the number.
  EXPECT_STREQ(IoError(EISDIR).what(), ("I/O error " + std::to_string(EISDIR)).c_str());
}

TEST(AgentLogFileTest, FailedWriteLeavesNothingOpenForTheNextCall) {
  ScratchFolder dir;
  std::filesystem::create_directory(dir / "Log.txt");  // opening a folder for writing fails
  EXPECT_THROW(appendAgentLog(dir / "Log.txt", "x"), IoError);
  // The folder is replaced by a file, and the next call must then succeed.
  std::filesystem::remove(dir / "Log.txt");
  writeInPlace(dir / "Log.txt", "");
  appendAgentLog(dir / "Log.txt", "x");
  EXPECT_EQ(readBytes(dir / "Log.txt"), "x\r\n");
}

}  // namespace
}  // namespace qm
