#pragma once

#include <chrono>
#include <filesystem>

#include "platform/FileLock.h"

namespace qm {

// Writers of a settings file (the consoles, the event-watch agent) hold this lock while they read,
// change and replace the file. It is taken on "<file>.lock" beside it, not on the file itself:
// the atomic save replaces the file's inode, so a lock on the file would protect nothing. Readers
// take no lock.
inline constexpr std::chrono::milliseconds kSettingsLockBound{5000};

inline std::filesystem::path settingsLockPath(const std::filesystem::path& settingsFile) {
  std::filesystem::path lock = settingsFile;
  lock += ".lock";
  return lock;
}

inline platform::FileLock lockSettingsFile(const std::filesystem::path& settingsFile,
                                           std::chrono::milliseconds bound = kSettingsLockBound) {
  return platform::FileLock(settingsLockPath(settingsFile), bound);
}

}  // namespace qm
