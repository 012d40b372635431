#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <QEventLoop>

namespace qm::console {

// Worker threads that are joined once they have ended, and all at the owner's end.
class Workers {
 public:
  ~Workers() { workers_.clear(); }
  void start(std::function<void()> body);

 private:
  struct Worker {
    std::atomic<bool> ended = false;
    std::jthread thread;
  };
  std::list<std::unique_ptr<Worker>> workers_;
};

// Runs the slow part of a command (a name look-up, a ping, a listing over SSH or D-Bus) on a
// worker thread while the caller waits in a local event loop: the windows keep painting and
// taking input, and a busy cursor shows. cancel() ends the wait at once; the abandoned worker
// runs to its own bound in the background and its result is dropped. Works run one at a time,
// in order (the platform objects they use are not shared between threads), and the destructor
// waits for the last one.
class OffThreadWork : public QObject {
  Q_OBJECT
 public:
  explicit OffThreadWork(QObject* parent = nullptr);
  ~OffThreadWork() override;

  // Runs `work` (which must not throw) on a worker and waits for it; false when cancel() ended
  // the wait first. `work` must own or outlive what it touches: after a cancel it may still run.
  bool run(std::function<void()> work);
  // Ends the running wait, if any; run() then returns false.
  void cancel();
  bool busy() const { return loop_ != nullptr; }

 private:
  std::shared_ptr<std::mutex> order_ = std::make_shared<std::mutex>();
  QPointer<QEventLoop> loop_;
  bool cancelled_ = false;
  Workers workers_;  // last: joined first
};

// Starts `work` on a worker thread and hands its result to `then` on the thread of `receiver`,
// unless the receiver is gone by then. For the periodic and background queries of a window that
// nobody waits for.
class BackgroundCalls : public QObject {
  Q_OBJECT
 public:
  explicit BackgroundCalls(QObject* parent = nullptr);
  ~BackgroundCalls() override;  // waits for running calls

  void start(std::function<std::function<void()>()> work);
  int running() const { return running_; }

 private:
  std::shared_ptr<std::mutex> order_ = std::make_shared<std::mutex>();
  int running_ = 0;
  Workers workers_;  // last: joined first
};

}  // namespace qm::console
