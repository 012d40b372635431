#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qm::console {

// The result of a command that was still running when the wait ended.
inline constexpr int kStillActive = 259;

// Starts the program of `argv` (an argument vector, never a shell command line; the first word is
// looked up on PATH) and waits for it at most `waitTime`, or until `stop` is requested. The result
// is its exit code; kStillActive when it was still running (it is left running); the errno when
// it could not be started. With `errorOutput`, what the program writes to stderr is collected
// there (a program still running at the end of the wait or at `stop` is then ended, since nobody
// would read what it writes later).
int runAndWait(const std::vector<std::string>& argv, std::chrono::milliseconds waitTime,
               std::stop_token stop = {}, std::string* errorOutput = nullptr);

// One command for the runner.
struct CommandJob {
  QString name;  // "Install", "Start"
  std::vector<std::string> argv;
  std::chrono::milliseconds waitTime{10000};
  int pauseSeconds = -1;       // n >= 0: pause n + 1 seconds after the command; below 0: none
  bool collectErrors = false;  // finished() then carries what the command wrote to stderr
};

// Runs each job on a worker thread of its own: the command, then the pause; then reports the job
// on the runner's thread with finished(). Workers are independent of one another. Destroying the
// runner cuts waits and pauses short and reports nothing more.
class CommandRunner : public QObject {
  Q_OBJECT
 public:
  using Run = std::function<int(const std::vector<std::string>&, std::chrono::milliseconds,
                                std::stop_token, std::string* errorOutput)>;

  explicit CommandRunner(Run run = runAndWait, QObject* parent = nullptr);
  ~CommandRunner() override;

  void start(CommandJob job);

  // The length of one pause second; tests shorten it.
  void setPauseUnit(std::chrono::milliseconds unit) { pauseUnit_ = unit; }

 signals:
  void finished(const QString& jobName, int resultCode, const QString& errorOutput);

 private:
  struct Worker {
    std::atomic<bool> done = false;
    std::jthread thread;
  };

  Run run_;
  std::chrono::milliseconds pauseUnit_{1000};
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace qm::console
