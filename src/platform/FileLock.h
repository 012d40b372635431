#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

namespace qm::platform {

// An exclusive advisory lock on a lock file, held until the object is destroyed. The lock file is
// created when missing and left in place. Errors are std::system_error naming the file; a lock
// that another holder keeps longer than `bound` gives errc::timed_out.
class FileLock {
 public:
  FileLock(const std::filesystem::path& lockFile, std::chrono::milliseconds bound);
  ~FileLock();
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

}  // namespace qm::platform
