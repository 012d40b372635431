#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/linux/UniqueFd.h"

namespace qm::platform {

struct FileLock::Held {
  UniqueFd fd;
};

namespace {

std::system_error lockError(int err, const std::filesystem::path& file) {
  return std::system_error(err, std::generic_category(),
                           "Cannot lock the settings file \"" + file.string() + "\"");
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& lockFile, std::chrono::milliseconds bound) {
  // Opened for writing: NFS emulates flock with byte-range locks, which refuse an exclusive lock
  // on a descriptor that is open for reading only. A lock file that another account created and
  // that this one may only read is still locked through a read-only descriptor (enough locally).
  UniqueFd fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd && (errno == EACCES || errno == EROFS))
    fd = UniqueFd(::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw lockError(errno, lockFile);
  // flock has no time-out of its own: try, and try again in short steps until the bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw lockError(errno, lockFile);
    if (std::chrono::steady_clock::now() >= deadline) throw lockError(ETIMEDOUT, lockFile);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  held_ = std::make_unique<Held>(Held{std::move(fd)});
}

FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;

}  // namespace qm::platform
