/*
 * Runs external commands on worker threads and reports their results on the runner's thread.
 * runAndWait either captures stderr or leaves the program running after the wait. start gives each
 * job a jthread that calls the run function, pauses, and then queues finished() unless a stop was
 * requested. Finished workers are removed on the next start, and the destructor stops and joins
 * the rest.
 */
#include "console/CommandRunner.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/linux/Spawn.h"

namespace qm::console {

int runAndWait(const std::vector<std::string>& argv, std::chrono::milliseconds waitTime,
               std::stop_token stop, std::string* errorOutput) {
  if (errorOutput) {
    try {
      // What the program writes to stdout is read and dropped; a window closing cuts the wait.
      platform::CaptureResult result =
          platform::spawnAndCapture(argv, waitTime, std::size_t{1} << 20, stop);
      *errorOutput = std::move(result.errorOutput);
      // No exit code means the program was still running when the wait ended, reported as
      // kStillActive.
      return result.exitCode ? *result.exitCode : kStillActive;
    } catch (const std::system_error& e) {
      *errorOutput = e.what();
      // A program that could not be started reports the system error's code, with its message as
      // the error text.
      return e.code().value();
    } catch (const std::exception& e) {
      *errorOutput = e.what();
      // Any other exception gives ENOENT, with its message as the error text.
      return ENOENT;
    }
  }
  try {
    std::optional<int> code = platform::spawnAndWaitLeavingRunning(argv, waitTime, stop);
    return code ? *code : kStillActive;
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}

CommandRunner::CommandRunner(Run run, QObject* parent) : QObject(parent), run_(std::move(run)) {}

CommandRunner::~CommandRunner() {
  // jthread's destructor asks each worker to stop and joins it.
  workers_.clear();
}

void CommandRunner::start(CommandJob job) {
  // Only workers that have set done are removed; joining them waits at most for the end of their
  // lambda.
  workers_.remove_if([](const std::unique_ptr<Worker>& w) { return w->done.load(); });
  auto worker = std::make_unique<Worker>();
  Worker* self = worker.get();
  // Copied, so the worker uses the pause unit in force when start was called.
  const std::chrono::milliseconds pauseUnit = pauseUnit_;
  self->thread = std::jthread([this, self, job = std::move(job), pauseUnit](std::stop_token stop) {
    std::string errors;
    const int result = run_(job.argv, job.waitTime, stop, job.collectErrors ? &errors : nullptr);
    if (job.pauseSeconds >= 0) {
      std::mutex m;
      std::condition_variable_any never;
      std::unique_lock lock(m);
      // The predicate never holds, so the wait ends only on timeout or a stop. For example,
      // pauseSeconds 0 waits one unit and 2 waits three.
      never.wait_for(lock, stop, pauseUnit * (job.pauseSeconds + 1), [] { return false; });
    }
    // After a stop, which happens in the destructor, nothing is posted to the runner.
    if (!stop.stop_requested()) {
      const QString name = job.name;
      const QString errorText = QString::fromStdString(errors).trimmed();
      // Queued onto the runner's thread, so finished() is emitted there and not on the worker.
      QMetaObject::invokeMethod(
          this, [this, name, result, errorText] { emit finished(name, result, errorText); },
          Qt::QueuedConnection);
    }
    self->done = true;
  });
  workers_.push_back(std::move(worker));
}

}  // namespace qm::console
