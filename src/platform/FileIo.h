#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Whole-file reads and writes for the settings files. Errors are std::system_error whose text
// names the file and carries the system's reason, e.g.
//   Cannot create file "/opt/qm/Statwell.xml": Permission denied

namespace qm::platform {

// What identifies one version of a file: a rewrite in place changes the modification time (kept to
// the nanosecond) or the size, a replacement by rename changes the inode. All zero means "none".
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;

  bool isZero() const { return *this == FileStamp{}; }
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path` (symbolic links followed); nullopt when there is no file.
std::optional<FileStamp> fileStamp(const std::filesystem::path& path);

// Whether anything exists at `path` (symbolic links followed).
bool fileExists(const std::filesystem::path& path);

// The whole content of a regular file. Anything else (a FIFO, a device, a folder) and a file larger
// than `maxSize` are refused with a std::runtime_error naming the file, so that a reader never
// blocks or runs out of memory on what someone put in place of a settings file.
inline constexpr std::size_t kMaxSettingsFileSize = 64 * 1024 * 1024;
std::string readFileBytes(const std::filesystem::path& path,
                          std::size_t maxSize = kMaxSettingsFileSize);

// The permission bits of a file a write creates, applied whatever the process's umask is, and
// whether a file that is replaced keeps its own bits (and owner, when we are root) instead.
struct NewFileMode {
  unsigned bits = 0640;
  bool keepExisting = true;
};

// Replaces the file's content as one step: the bytes go to a temporary file beside it, which is
// then renamed over the old one. Readers see either the old or the new file, never a truncated
// one. On failure the old file is left as it was and the temporary file is removed. A symbolic
// link in the file's place is refused, never followed: a link to /dev/null (a masked unit) or to
// another user's file must not have its target replaced.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         NewFileMode mode = {});

// Creates the file with the given content unless something already exists at `path` (a symbolic
// link counts, also one that leads nowhere); the content appears at once and whole, with `bits`
// as its permission bits. Returns false when something was already there (it is left untouched).
bool createFileIfMissing(const std::filesystem::path& path, std::string_view bytes,
                         unsigned bits = 0640);

// Appends `bytes` to the existing regular file at `path` under an exclusive advisory lock, waited
// for at most about two seconds. When `endMark` occurs within the file's last 128 bytes, the file
// is cut there first, with whatever follows it. Never creates the file and never follows a symbolic
// link. Errors are std::system_error whose code is the system's error number.
void appendToFile(const std::filesystem::path& path, std::string_view bytes, char endMark);

// An exclusive lock on a file, held until the object is destroyed.
struct LockFile;
struct LockFileRelease {
  void operator()(LockFile* lock) const noexcept;
};
using HeldLock = std::unique_ptr<LockFile, LockFileRelease>;

// Takes the lock on the file at `path` (created 0640 when missing, never through a symbolic link)
// and writes this process's id into it. When another process holds it, throws std::runtime_error
// that names the folder and the holder's process id, without waiting.
HeldLock holdLockFile(const std::filesystem::path& path);

}  // namespace qm::platform
