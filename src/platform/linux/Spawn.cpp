#include "platform/linux/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/linux/MonotonicClock.h"
#include "platform/linux/UniqueFd.h"

extern char** environ;

namespace qm::platform {
namespace {

long long monotonicMs() { return MonotonicClock().now().count(); }

int exitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What every child starts with: no blocked signal and every disposition at its default (an agent
// blocks SIGTERM and SIGINT for its event loop, and a child that kept that mask would outlive a
// stop), in a process group of its own, so that a kill reaches what the child started too.
class ChildAttributes {
 public:
  ChildAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~ChildAttributes() { posix_spawnattr_destroy(&attr_); }
  ChildAttributes(const ChildAttributes&) = delete;
  ChildAttributes& operator=(const ChildAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The process groups of the children whose wait is under way, for endChildGroups.
std::mutex gGroupsMutex;
std::set<pid_t> gGroups;

// Keeps a child's group listed while its wait is under way. The list is held from before the
// spawn (`listing`) until the child is on it, so that no end misses a child just started.
class ListedGroup {
 public:
  ListedGroup(pid_t pid, std::unique_lock<std::mutex> listing) : pid_(pid) {
    gGroups.insert(pid_);
    listing.unlock();
  }
  ~ListedGroup() {
    const std::lock_guard lock(gGroupsMutex);
    gGroups.erase(pid_);
  }
  ListedGroup(const ListedGroup&) = delete;
  ListedGroup& operator=(const ListedGroup&) = delete;

 private:
  pid_t pid_;
};

// Kills a child that is still running together with its process group, and reaps it.
void killAndReap(pid_t pid, int& status) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

StreamResult spawnAndStream(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                            const std::function<bool(std::string_view)>& onOutput,
                            std::stop_token stop) {
  if (argv.empty()) throw std::runtime_error("No program to run");
  if (stop.stop_requested()) return {};
  int outFds[2];
  int errFds[2];
  if (pipe2(outFds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  UniqueFd outRead(outFds[0]), outWrite(outFds[1]);
  if (pipe2(errFds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  UniqueFd errRead(errFds[0]), errWrite(errFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  std::unique_lock listing(gGroupsMutex);
  const int r =
      posix_spawnp(&pid, args[0], &actions, ChildAttributes().get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) throw std::runtime_error(argv[0] + ": " + std::strerror(r));
  const ListedGroup listed(pid, std::move(listing));
  outWrite.reset();
  errWrite.reset();

  // A stop request wakes the waits through this descriptor.
  UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  std::stop_callback onStop(stop, [&wake] {
    std::uint64_t one = 1;
    if (!wake) return;
    ssize_t written = ::write(wake.get(), &one, sizeof one);
    (void)written;  // a full counter wakes the wait just as well
  });
  StreamResult result;
  bool killed = false;
  const long long end = monotonicMs() + limit.count();
  while (outRead || errRead) {
    const long long left = end - monotonicMs();
    if (left <= 0 || stop.stop_requested()) {
      killed = true;
      break;
    }
    pollfd p[3] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int n = poll(p, 3, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      UniqueFd& fd = i == 0 ? outRead : errRead;
      const ssize_t got = read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fd.reset();
      } else if (i == 0) {
        if (!result.ended && !onOutput(std::string_view(buf, static_cast<size_t>(got))))
          result.ended = true;
      } else if (result.errorOutput.size() < 65536) {
        result.errorOutput.append(buf, static_cast<size_t>(got));
      }
    }
    if (result.ended) {
      killed = true;
      break;
    }
  }
  int status = 0;
  if (killed) {
    killAndReap(pid, status);
    return result;
  }
  // Both pipes are closed: the program has ended or is about to.
  UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return result;
    const long long left = end - monotonicMs();
    if (left <= 0 || !process || stop.stop_requested()) {
      killAndReap(pid, status);
      return result;
    }
    pollfd p[2] = {{process.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    poll(p, 2, static_cast<int>(left));
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

CaptureResult spawnAndCapture(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                              std::size_t maxOutput, std::stop_token stop) {
  CaptureResult result;
  const StreamResult streamed = spawnAndStream(
      argv, limit,
      [&](std::string_view chunk) {
        result.output.append(chunk);
        return result.output.size() <= maxOutput;
      },
      std::move(stop));
  result.exitCode = streamed.exitCode;
  result.errorOutput = streamed.errorOutput;
  return result;
}

SpawnResult spawnAndWait(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) throw std::runtime_error("No program to run");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  std::unique_lock listing(gGroupsMutex);
  int r = posix_spawnp(&pid, args[0], &actions, ChildAttributes().get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) throw std::runtime_error(argv[0] + ": " + std::strerror(r));
  const ListedGroup listed(pid, std::move(listing));
  writeEnd.reset();

  SpawnResult result;
  const long long end = monotonicMs() + limit.count();
  bool open = true;
  while (open) {
    long long left = end - monotonicMs();
    if (left <= 0) break;
    pollfd p{readEnd.get(), POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[4096];
    ssize_t got = read(readEnd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      open = false;
    } else if (result.errorOutput.size() < 65536) {
      result.errorOutput.append(buf, static_cast<size_t>(got));
    }
  }
  // stderr is closed (or the limit passed): the program has ended or is about to; wait for it
  // within what is left of the limit.
  int status = 0;
  UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return result;
    long long left = end - monotonicMs();
    if (left <= 0 || process.get() < 0) {
      killAndReap(pid, status);
      return result;
    }
    pollfd p{process.get(), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  result.exitCode = exitCodeOf(status);
  return result;
}

std::optional<int> spawnAndWaitLeavingRunning(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds limit, std::stop_token stop,
                                              bool quiet) {
  if (argv.empty()) throw std::system_error(ENOENT, std::generic_category(), "No program to run");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, args[0], &actions, ChildAttributes().get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) throw std::system_error(r, std::generic_category(), argv[0]);

  // A stop request wakes the wait through this descriptor.
  UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  std::stop_callback onStop(stop, [&wake] {
    std::uint64_t one = 1;
    if (!wake) return;
    ssize_t written = ::write(wake.get(), &one, sizeof one);
    (void)written;  // a full counter wakes the wait just as well
  });
  UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  const long long end = monotonicMs() + limit.count();
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) return exitCodeOf(status);
    if (w < 0 && errno != EINTR) return std::nullopt;
    long long left = end - monotonicMs();
    if (left <= 0 || stop.stop_requested()) break;
    pollfd p[2] = {{process.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // Without a pidfd, look again every 50 ms.
    poll(p, 2, process ? static_cast<int>(left) : static_cast<int>(std::min(left, 50LL)));
  }
  // The reaper takes no signal meant for the process: a stop request that it took would end the
  // program at once, without its stop.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread([pid] {
    int ignored = 0;
    while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return std::nullopt;
}

void endChildGroups() noexcept {
  const std::lock_guard lock(gGroupsMutex);
  for (const pid_t group : gGroups) kill(-group, SIGKILL);
}

}  // namespace qm::platform
