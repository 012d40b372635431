#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/linux/UniqueFd.h"

namespace qm::platform {

struct FileLock::Held {
  UniqueFd fd;
};

namespace {

std::system_error lockError(int err, const std::filesystem::path& file,
                            const std::string& holder = {}) {
  return std::system_error(err, std::generic_category(),
                           "Cannot lock the settings file \"" + file.string() + "\"" + holder);
}

// ", held by process 1234 (StatwellConsole)" for the process that holds a lock on the open file,
// as /proc/locks tells; empty when it does not say.
std::string lockHolder(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {};
  std::ifstream locks("/proc/locks");
  std::string line;
  char inode[64];
  std::snprintf(inode, sizeof inode, ":%lu", static_cast<unsigned long>(info.st_ino));
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, advisory, mode, pid, place;
    if (!(fields >> id >> kind)) continue;
    if (kind == "->") fields >> kind;  // a waiter, listed under the holder
    if (!(fields >> advisory >> mode >> pid >> place)) continue;
    if (line.find("->") != std::string::npos) continue;
    // "major:minor:inode"
    if (place.size() < std::strlen(inode) ||
        place.compare(place.size() - std::strlen(inode), std::string::npos, inode) != 0)
      continue;
    std::string name;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::getline(comm, name);
    return ", held by process " + pid + (name.empty() ? std::string() : " (" + name + ")");
  }
  return {};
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
    if (std::chrono::steady_clock::now() >= deadline)
      throw lockError(ETIMEDOUT, lockFile, lockHolder(fd.get()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  held_ = std::make_unique<Held>(Held{std::move(fd)});
}

FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;

}  // namespace qm::platform
