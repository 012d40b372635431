#include "common/AgentLogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace qm {
namespace {

std::string ioErrorText(int err) {
  switch (err) {
    case ENOENT:
      return "File not found";
    case EACCES:
    case EPERM:
    case EROFS:
      return "File access denied";
    default:
      return "I/O error " + std::to_string(err);
  }
}

class LogFd {
 public:
  explicit LogFd(int fd) : fd_(fd) {}
  ~LogFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogFd(const LogFd&) = delete;
  LogFd& operator=(const LogFd&) = delete;
  int get() const { return fd_; }
  void close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw IoError(errno);
  }

 private:
  int fd_;
};

// Other writers of the same file (the other agent) hold the lock only for one short line; wait a
// little for it instead of losing the line, but never for long.
void lockForWriting(int fd) {
  for (int attempt = 0;; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) throw IoError(errno);
    if (attempt == 200) throw IoError(EWOULDBLOCK);
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

IoError::IoError(int errorNumber)
    : std::runtime_error(ioErrorText(errorNumber)), errorNumber_(errorNumber) {}

void WriteLog(const std::filesystem::path& file, std::string_view text) {
  LogFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) throw IoError(errno);
  lockForWriting(fd.get());

  off_t size = lseek(fd.get(), 0, SEEK_END);
  if (size < 0) throw IoError(errno);
  off_t tailStart = std::max<off_t>(0, size - 128);
  char tail[128];
  ssize_t got = pread(fd.get(), tail, static_cast<size_t>(size - tailStart), tailStart);
  if (got < 0) throw IoError(errno);
  auto mark = std::find(tail, tail + got, '\x1a');
  off_t end = size;
  if (mark != tail + got) {
    end = tailStart + (mark - tail);
    if (ftruncate(fd.get(), end) != 0) throw IoError(errno);
  }
  if (lseek(fd.get(), end, SEEK_SET) < 0) throw IoError(errno);

  std::string line(text);
  line += "\r\n";
  writeAll(fd.get(), line);
  fd.close();
}

}  // namespace qm
