// The Win32 forms of the file operations the agent relies on: atomic replacement, creation that
// never overwrites, the log append, the agent's lock file, the settings lock and the outbox.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <system_error>

#include "ScratchFolder.h"
#include "platform/FileIo.h"
#include "platform/FileLock.h"
#include "platform/QueueFolder.h"

namespace qm::platform {
namespace {

TEST(WindowsFileIoTest, AnAtomicWriteReplacesTheFileAndLeavesNothingElse) {
  ScratchFolder dir;
  // writeFileAtomically, readFileBytes, fileStamp and names() are the code under test and the
  // helpers that inspect its results.
  const auto file = dir / "Statwell.xml";
  writeFileAtomically(file, "one");
  const auto first = fileStamp(file);
  writeFileAtomically(file, "second");
  EXPECT_EQ(readFileBytes(file), "second");
  // Only the target name remains, so the write leaves no temporary file behind.
  EXPECT_EQ(dir.names(), (std::set<std::string>{"Statwell.xml"}));
  // A replacement is another file: its identity changes even when size and time would not tell.
  const auto second = fileStamp(file);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->inode, second->inode);
  // A file that does not exist gives an empty stamp rather than an error.
  EXPECT_FALSE(fileStamp(dir / "missing.xml"));
}

TEST(WindowsFileIoTest, CreateIfMissingNeverOverwrites) {
  ScratchFolder dir;
  // It returns true only when it created the file; the second call leaves "new" in place.
  EXPECT_TRUE(createFileIfMissing(dir / "Log.txt", "new"));
  EXPECT_FALSE(createFileIfMissing(dir / "Log.txt", "other"));
  EXPECT_EQ(readFileBytes(dir / "Log.txt"), "new");
  EXPECT_EQ(dir.names(), (std::set<std::string>{"Log.txt"}));
}

TEST(WindowsFileIoTest, AnAppendCutsTheFileAtTheEndMark) {
  ScratchFolder dir;
  const auto file = dir / "Log.txt";
  writeFileAtomically(file, "first\r\n\x1a");
  // The trailing '\x1a' mark is cut off before the append and is not written again, so the result
  // ends with the new text.
  appendToFile(file, "second\r\n", '\x1a');
  EXPECT_EQ(readFileBytes(file), "first\r\nsecond\r\n");
  try {
    appendToFile(dir / "missing.txt", "x", '\x1a');
    ADD_FAILURE() << "appended to a missing file";
  } catch (const std::system_error& e) {
    // An append never creates a missing file; it reports ENOENT instead.
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(WindowsFileIoTest, ASecondHolderOfTheAgentsLockIsToldWhoHoldsIt) {
  ScratchFolder dir;
  const auto lock = dir / ".StatwellAgent.exe.lock";
  HeldLock held = holdLockFile(lock);
  try {
    holdLockFile(lock);
    ADD_FAILURE() << "locked twice";
  } catch (const std::runtime_error& e) {
    // The holder here is this same process, so the message carries the current process id, the
    // folder and the lock path.
    EXPECT_EQ(std::string(e.what()), "Another agent already runs in " + dir.path().string() +
                                         " (process " + std::to_string(::GetCurrentProcessId()) +
                                         "); it holds " + lock.string());
  }
  // Releasing the held lock lets the next holdLockFile succeed.
  held.reset();
  EXPECT_NO_THROW(holdLockFile(lock));
}

TEST(WindowsFileLockTest, AHeldLockIsWaitedForWithinTheBound) {
  ScratchFolder dir;
  const auto lockFile = dir / "Statwell.xml.lock";
  std::optional<FileLock> held(std::in_place, lockFile, std::chrono::milliseconds(100));
  try {
    // The second locker waits its 50 ms bound and then fails with errc::timed_out.
    FileLock second(lockFile, std::chrono::milliseconds(50));
    ADD_FAILURE() << "locked twice";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::timed_out);
  }
  held.reset();
  EXPECT_NO_THROW(FileLock(lockFile, std::chrono::milliseconds(50)));
}

TEST(WindowsQueueFolderTest, KeepsWholeFilesInNameOrder) {
  ScratchFolder dir;
  const auto path = dir / "Statwell.outbox";
  {
    QueueFolder folder(path);
    folder.write("2.mail", "two");
    folder.write("1.mail", "one");
    folder.write("3.other", "x");
    folder.write("1.mail", "one again");
  }
  // A ".tmp-" leftover imitates a write cut short; opening the folder again must remove it, which
  // the last check confirms.
  writeFileAtomically(path / ".tmp-4.mail", "left by a crash");
  QueueFolder folder(path);
  // Only names with the ".mail" suffix, in name order; "3.other" is excluded, and "1.mail" has 9
  // bytes from its rewrite as "one again".
  const auto files = folder.files(".mail");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "1.mail");
  EXPECT_EQ(files[0].size, 9u);
  EXPECT_EQ(files[1].name, "2.mail");
  EXPECT_EQ(folder.read("1.mail", 100), "one again");
  // A read limit smaller than the 9-byte file throws rather than truncating.
  EXPECT_THROW(folder.read("1.mail", 3), std::system_error);
  folder.rename("2.mail", "2.sent");
  folder.remove("1.mail");
  folder.remove("1.mail");  // gone already: no error
  EXPECT_TRUE(folder.files(".mail").empty());
  EXPECT_EQ(folder.read("2.sent", 100), "two");
  // A name that climbs out of the folder is rejected.
  EXPECT_THROW(folder.write("..\\escape", "x"), std::system_error);
  EXPECT_FALSE(fileExists(path / ".tmp-4.mail"));
}

}  // namespace
}  // namespace qm::platform
