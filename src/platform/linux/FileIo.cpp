#include "platform/FileIo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/linux/UniqueFd.h"

namespace qm::platform {

namespace {

[[noreturn]] void throwFileError(int error, const char* what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(),
                          std::string(what) + " \"" + path.string() + "\"");
}

// A file beside the target that takes the new content; removed again unless it was renamed.
class TempFile {
 public:
  TempFile(const std::filesystem::path& target, unsigned bits) : target_(target) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "." + string.
      std::string name = ".";
      name += target.filename().string();
      name += ".tmp-";
      name += std::to_string(random());
      path_ = folder / name;
      // Created without any permission, then given exactly `bits`: the umask has no say.
      int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0);
      if (fd >= 0) {
        fd_ = fd;
        if (::fchmod(fd_, bits & 07777) != 0) throwFileError(errno, "Cannot create file", target_);
        return;
      }
      if (errno != EEXIST) throwFileError(errno, "Cannot create file", target_);
    }
    throwFileError(EEXIST, "Cannot create file", target_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::filesystem::path& path() const { return path_; }

  void takeOwnerAndModeOf(const struct stat& old) {
    if (::geteuid() == 0 && ::fchown(fd_, old.st_uid, old.st_gid) != 0)
      throwFileError(errno, "Cannot create file", target_);
    // After the owner: a change of owner clears the set-user-ID bits.
    if (::fchmod(fd_, old.st_mode & 07777) != 0)
      throwFileError(errno, "Cannot create file", target_);
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        throwFileError(errno, "Cannot write file", target_);
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd_) != 0) throwFileError(errno, "Cannot write file", target_);
    if (::close(std::exchange(fd_, -1)) != 0) throwFileError(errno, "Cannot write file", target_);
  }

  // The temporary file now has another name; nothing is left to remove.
  void renamed() { path_.clear(); }

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// What stands at `path` now, links not followed; false when nothing does. A symbolic link is
// refused: replacing the link would silently undo whatever it was made for (a masked unit), and
// replacing its target would write where the link's maker, not we, decided.
bool existingEntry(const std::filesystem::path& path, struct stat& status) {
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return false;
    throwFileError(errno, "Cannot create file", path);
  }
  if (S_ISLNK(status.st_mode))
    throw std::runtime_error("Cannot create file \"" + path.string() +
                             "\": it is a symbolic link, which is never followed");
  return true;
}

void syncFolder(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Only makes the rename durable sooner; the rename itself has already happened.
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

std::optional<FileStamp> fileStamp(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throwFileError(errno, "Cannot open file", path);
  }
  FileStamp stamp;
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.size = status.st_size;
  stamp.modifiedSeconds = status.st_mtim.tv_sec;
  stamp.modifiedNanoseconds = status.st_mtim.tv_nsec;
  return stamp;
}

bool fileExists(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::string readFileBytes(const std::filesystem::path& path, std::size_t maxSize) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throwFileError(errno, "Cannot open file", path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throwFileError(errno, "Cannot read file", path);
  if (!S_ISREG(status.st_mode))
    throw std::runtime_error("Cannot read file \"" + path.string() + "\": not a regular file");
  const auto tooLarge = [&] {
    return std::runtime_error("Cannot read file \"" + path.string() + "\": larger than " +
                              std::to_string(maxSize) + " bytes");
  };
  if (static_cast<std::uint64_t>(status.st_size) > maxSize) throw tooLarge();
  std::string bytes;
  char buffer[65536];
  for (;;) {
    if (bytes.size() > maxSize) throw tooLarge();  // it grew while being read
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throwFileError(errno, "Cannot read file", path);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         NewFileMode mode) {
  struct stat old {};
  const bool exists = existingEntry(path, old);
  TempFile temp(path, mode.bits);
  if (exists && mode.keepExisting && S_ISREG(old.st_mode)) temp.takeOwnerAndModeOf(old);
  temp.write(bytes);
  // rename() replaces a link that appeared meanwhile by our file; it never writes through it.
  if (::rename(temp.path().c_str(), path.c_str()) != 0)
    throwFileError(errno, "Cannot create file", path);
  temp.renamed();
  syncFolder(path);
}

bool createFileIfMissing(const std::filesystem::path& path, std::string_view bytes, unsigned bits) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) return false;
  TempFile temp(path, bits);
  temp.write(bytes);
  // Another program may create the file meanwhile; its file wins and stays untouched.
  if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) throwFileError(errno, "Cannot create file", path);
    // The file system cannot rename without replacing; a hard link never replaces either.
    if (::link(temp.path().c_str(), path.c_str()) != 0) {
      if (errno == EEXIST) return false;
      throwFileError(errno, "Cannot create file", path);
    }
    // The temporary name is removed by `temp`; the link keeps the content.
    syncFolder(path);
    return true;
  }
  temp.renamed();
  syncFolder(path);
  return true;
}

void appendToFile(const std::filesystem::path& path, std::string_view bytes, char endMark) {
  const auto fail = [&](int error) {
    throw std::system_error(error, std::generic_category(),
                            "Cannot append to file \"" + path.string() + "\"");
  };
  // O_NOFOLLOW and the type check: whoever can write the folder must not be able to redirect the
  // append to another file, or make it wait on a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) fail(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) fail(errno);
  if (!S_ISREG(status.st_mode)) fail(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);

  // Other writers of the same file (the other agent) hold the lock only for one short line; wait a
  // little for it instead of losing the line, but never for long.
  for (int attempt = 0;; ++attempt) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) fail(errno);
    if (attempt == 200) fail(EWOULDBLOCK);
    timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }

  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0) fail(errno);
  const off_t tailStart = std::max<off_t>(0, size - 128);
  char tail[128];
  const ssize_t got = ::pread(fd.get(), tail, static_cast<size_t>(size - tailStart), tailStart);
  if (got < 0) fail(errno);
  const char* mark = std::find(tail, tail + got, endMark);
  off_t end = size;
  if (mark != tail + got) {
    end = tailStart + (mark - tail);
    if (::ftruncate(fd.get(), end) != 0) fail(errno);
  }
  if (::lseek(fd.get(), end, SEEK_SET) < 0) fail(errno);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd.release()) != 0) fail(errno);
}

struct LockFile {
  UniqueFd fd;
};

void LockFileRelease::operator()(LockFile* lock) const noexcept { delete lock; }

HeldLock holdLockFile(const std::filesystem::path& path) {
  const auto fail = [&](int error) {
    throw std::system_error(error, std::generic_category(),
                            "Cannot lock file \"" + path.string() + "\"");
  };
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640));
  if (!fd) fail(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) fail(errno);
  if (!S_ISREG(status.st_mode)) fail(EINVAL);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) fail(errno);
    char text[32] = {};
    const ssize_t got = ::pread(fd.get(), text, sizeof text - 1, 0);
    std::string holder = got > 0 ? std::string(text, static_cast<std::size_t>(got)) : "";
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    std::filesystem::path folder = path.parent_path();
    throw std::runtime_error("Another agent already runs in " + folder.string() +
                             (holder.empty() ? std::string() : " (process " + holder + ")") +
                             "; it holds " + path.string());
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0)
    fail(errno);
  return HeldLock(new LockFile{std::move(fd)});
}

}  // namespace qm::platform
