#include "platform/FileLock.h"

#include <system_error>
#include <thread>

#include "platform/windows/WinError.h"

namespace qm::platform {

struct FileLock::Held {
  UniqueHandle file;
};

namespace {

std::system_error lockError(DWORD error, const std::filesystem::path& file) {
  return std::system_error(static_cast<int>(error), windowsCategory(),
                           "Cannot lock the settings file \"" + file.string() + "\"");
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& lockFile, std::chrono::milliseconds bound) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  UniqueHandle file(::CreateFileW(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                  nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // A lock file that this account may only read is still locked through a read-only handle.
  if (!file && ::GetLastError() == ERROR_ACCESS_DENIED)
    file.reset(::CreateFileW(lockFile.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) throw lockError(::GetLastError(), lockFile);
  // LockFileEx can wait, but not for a bounded time: try, and try again in short steps.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  OVERLAPPED whole{};
  while (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                       MAXDWORD, &whole)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
      throw lockError(error, lockFile);
    if (std::chrono::steady_clock::now() >= deadline) throw lockError(WAIT_TIMEOUT, lockFile);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Closing the handle releases the lock.
  held_ = std::make_unique<Held>(Held{std::move(file)});
}

FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;

}  // namespace qm::platform
