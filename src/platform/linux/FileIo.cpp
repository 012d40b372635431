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
  explicit TempFile(const std::filesystem::path& target) : target_(target) {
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
      // 0666 lets the umask decide, as for any newly created file.
      int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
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

// A symbolic link stays a link: the file it points to is the one replaced.
std::filesystem::path resolveLink(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) return path;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return error ? path : resolved;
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

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path target = resolveLink(path);
  TempFile temp(target);
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) {
    temp.takeOwnerAndModeOf(old);
  } else if (errno != ENOENT) {
    throwFileError(errno, "Cannot create file", target);
  }
  temp.write(bytes);
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    throwFileError(errno, "Cannot create file", target);
  temp.renamed();
  syncFolder(target);
}

bool createFileIfMissing(const std::filesystem::path& path, std::string_view bytes) {
  if (fileExists(path)) return false;
  const std::filesystem::path target = resolveLink(path);
  TempFile temp(target);
  temp.write(bytes);
  // Another program may create the file meanwhile; its file wins and stays untouched.
  if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) throwFileError(errno, "Cannot create file", target);
    // The file system cannot rename without replacing; a hard link never replaces either.
    if (::link(temp.path().c_str(), target.c_str()) != 0) {
      if (errno == EEXIST) return false;
      throwFileError(errno, "Cannot create file", target);
    }
    // The temporary name is removed by `temp`; the link keeps the content.
    syncFolder(target);
    return true;
  }
  temp.renamed();
  syncFolder(target);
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

}  // namespace qm::platform
