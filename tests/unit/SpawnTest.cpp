#include "platform/linux/Spawn.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "ScratchFolder.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

using std::chrono::milliseconds;

// The value of one "Name:\tvalue" line of a /proc/<pid>/status text.
std::string statusField(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return "(missing)";
}

// Blocks SIGTERM and SIGINT and ignores SIGHUP, as an agent's event loop does, for one scope.
class AgentLikeSignals {
 public:
  AgentLikeSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &oldHup_);
  }
  ~AgentLikeSignals() {
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    sigaction(SIGHUP, &oldHup_, nullptr);
  }

 private:
  sigset_t oldMask_;
  struct sigaction oldHup_ {};
};

TEST(Spawn, AChildStartsWithNoBlockedOrIgnoredSignalInAProcessGroupOfItsOwn) {
  AgentLikeSignals agent;
  const CaptureResult r =
      spawnAndCapture({"cat", "/proc/self/status"}, milliseconds(20000), 1 << 20);
  ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_EQ(statusField(r.output, "SigBlk"), "0000000000000000");
  // Of the ignored set only the classic signals count: glibc keeps its own two real-time signals.
  const unsigned long long ignored = std::stoull(statusField(r.output, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << statusField(r.output, "SigIgn");

  const CaptureResult stat = spawnAndCapture({"cat", "/proc/self/stat"}, milliseconds(20000), 4096);
  ASSERT_EQ(stat.exitCode, 0);
  // "pid (comm) state ppid pgrp ...": the child leads its own group.
  std::istringstream fields(stat.output.substr(stat.output.rfind(')') + 2));
  std::string state, ppid, pgrp;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, stat.output.substr(0, stat.output.find(' ')));
  EXPECT_NE(pgrp, std::to_string(getpgrp()));
}

// Whether a process is gone (or a zombie waiting for a parent that is not ours to be).
bool ended(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(in, text)) return true;
  const auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST(Spawn, AChildKilledAtItsLimitTakesWhatItStartedAlong) {
  // The shell's own child keeps the output pipe open; only a kill of the whole group ends it.
  const CaptureResult r =
      spawnAndCapture({"sh", "-c", "sleep 60 & echo $!; wait"}, milliseconds(300), 4096);
  EXPECT_FALSE(r.exitCode.has_value());
  const std::string grandchild = r.output.substr(0, r.output.find('\n'));
  ASSERT_FALSE(grandchild.empty());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(ended(grandchild)) << "sleep " << grandchild << " outlived the kill";
}

TEST(Spawn, AStopEndsACapturedProgramAtOnce) {
  ScratchFolder folder;
  const std::string fifo = (folder / "started").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::stop_source stop;
  // The program says that it runs through the fifo; then the stop comes.
  std::jthread stopper([&] {
    std::ifstream started(fifo);
    std::string line;
    std::getline(started, line);
    stop.request_stop();
  });
  // Without the stop, the wait would last ten minutes.
  const CaptureResult r = spawnAndCapture({"sh", "-c", "echo $$ > " + fifo + "; sleep 600 & wait"},
                                          milliseconds(600000), 4096, stop.get_token());
  EXPECT_FALSE(r.exitCode.has_value());
  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(
      spawnAndCapture({"true"}, milliseconds(60000), 16, already.get_token()).exitCode.has_value());
}

// At the program's end every child still waited for goes, with what it started, also where no
// cgroup would end them.
TEST(Spawn, EndingChildGroupsEndsEveryWaitedChildAndWhatItStarted) {
  ScratchFolder folder;
  const std::string fifo = (folder / "started").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string grandchild;
  std::atomic<bool> returned = false;
  std::jthread ender([&] {
    std::ifstream started(fifo);
    std::getline(started, grandchild);
    // The child may say so before its wait has listed it: end until the wait returns.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!returned && std::chrono::steady_clock::now() < bound) {
      endChildGroups();
      std::this_thread::yield();
    }
  });
  // Without the end, the wait would last ten minutes.
  const SpawnResult r =
      spawnAndWait({"sh", "-c", "sleep 600 & echo $! > " + fifo + "; wait"}, milliseconds(600000));
  returned = true;
  ender.join();
  EXPECT_EQ(r.exitCode, 128 + SIGKILL);
  ASSERT_FALSE(grandchild.empty());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(ended(grandchild)) << "sleep " << grandchild << " outlived the end";
}

}  // namespace
}  // namespace qm::platform
