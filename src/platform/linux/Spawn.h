#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

struct SpawnResult {
  std::optional<int> exitCode;  // nullopt: still running when the wait ended (it was killed)
  std::string errorOutput;      // what the program wrote to stderr
};

// Runs a program with an argument vector (never through a shell) and waits for it at most
// `limit`; a program still running then is killed. Throws std::runtime_error when it cannot be
// started at all.
SpawnResult spawnAndWait(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

struct CaptureResult {
  std::optional<int> exitCode;  // nullopt: killed at the limit, or its output passed maxOutput
  std::string output;           // stdout
  std::string errorOutput;      // stderr (at most 64 KiB)
};

// Runs a program like spawnAndWait and also collects what it writes to stdout, at most
// `maxOutput` bytes: a program that writes more is killed, and so is one still running when `stop`
// is requested (at once, whatever the limit).
CaptureResult spawnAndCapture(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                              std::size_t maxOutput, std::stop_token stop = {});

struct StreamResult {
  std::optional<int> exitCode;  // nullopt: killed at the limit, at a stop, or when told to end
  bool ended = false;           // `onOutput` asked for no more: the program was ended there
  std::optional<int> signal;    // the signal that ended it, when one did (and not we)
  std::string errorOutput;      // stderr (at most 64 KiB)
};

// Runs a program like spawnAndCapture, handing its stdout to `onOutput` as it arrives instead of
// collecting it. When `onOutput` returns false the program is killed (with what it started) and
// the result says `ended`.
StreamResult spawnAndStream(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                            const std::function<bool(std::string_view)>& onOutput,
                            std::stop_token stop = {});

// Runs a program with an argument vector (never through a shell), its output going where ours
// goes (nowhere when `quiet`), and waits for it at most `limit` or until `stop` is requested. A
// program still running then is left running and reaped by a background thread once it ends.
// Returns the exit code (128 + the signal number for a program ended by a signal), or nullopt when
// it was still running. Throws std::system_error with the errno when it cannot be started.
std::optional<int> spawnAndWaitLeavingRunning(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds limit,
                                              std::stop_token stop = {}, bool quiet = false);

// Kills the process groups of every child that spawnAndWait or spawnAndCapture is waiting for, so
// that nothing they started outlives a program that ends (outside systemd, no cgroup does it);
// their waits then end as for a killed child. Never throws.
void endChildGroups() noexcept;

}  // namespace qm::platform
