/*
 * Tests for the file lock and the settings-file lock helper. Each test uses a fresh scratch folder
 * and a zero-millisecond wait, so a contended lock fails at once with std::system_error instead of
 * waiting. The tests check that the lock file stays after release, that a lock excludes others
 * until its owner is destroyed, that moving keeps it held, and that errors name the holder's
 * process id or the path that could not be created.
 */
#include <unistd.h>

#include "platform/FileLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <system_error>

#include "ScratchFolder.h"
#include "common/SettingsFileLock.h"

namespace qm::platform {
namespace {

using std::chrono::milliseconds;

TEST(FileLockTest, CreatesTheLockFileBesideTheSettingsFileAndLeavesIt) {
  ScratchFolder folder;
  { const auto lock = lockSettingsFile(folder / "Logwell.xml"); }
  EXPECT_EQ(folder.names(), std::set<std::string>{"Logwell.xml.lock"});
}

TEST(FileLockTest, AHeldLockRefusesAnotherUntilReleased) {
  ScratchFolder folder;
  // Holding the lock in an optional lets reset release it partway through, after which a new lock
  // succeeds.
  std::optional<FileLock> held(std::in_place, folder / "x.lock", milliseconds(0));
  EXPECT_THROW(FileLock(folder / "x.lock", milliseconds(0)), std::system_error);
  held.reset();
  EXPECT_NO_THROW(FileLock(folder / "x.lock", milliseconds(0)));
}

TEST(FileLockTest, ALockThatStaysHeldNamesItsHolder) {
  ScratchFolder folder;
  FileLock held(folder / "x.lock", milliseconds(0));
  try {
    FileLock(folder / "x.lock", milliseconds(0));
    FAIL() << "locked twice";
  } catch (const std::system_error& e) {
    // The holder is this same process, so the message must carry this process's id; a second lock
    // attempt from the same process is refused as well.
    EXPECT_NE(std::string(e.what()).find("held by process " + std::to_string(::getpid())),
              std::string::npos)
        << e.what();
  }
}

TEST(FileLockTest, AMovedLockIsStillHeld) {
  ScratchFolder folder;
  FileLock first(folder / "x.lock", milliseconds(0));
  // While both objects exist, the lock stays held after the move, so a third attempt is still
  // refused.
  FileLock moved = std::move(first);
  EXPECT_THROW(FileLock(folder / "x.lock", milliseconds(0)), std::system_error);
}

TEST(FileLockTest, ALockFileThatCannotBeCreatedNamesIt) {
  ScratchFolder folder;
  try {
    FileLock(folder / "missing" / "x.lock", milliseconds(0));
    FAIL() << "locked in a missing folder";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find("missing/x.lock"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qm::platform
