#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QEventLoop>

#include "console/MessageBoxes.h"

namespace qm::console {

// Worker threads that are joined once they have ended. At the owner's end they get `bound` to
// end; a worker still running then is left to end on its own (its body must own what it
// touches), so that closing a window never waits long for an abandoned listing or question.
class Workers {
 public:
  explicit Workers(std::chrono::milliseconds bound = std::chrono::milliseconds(1000))
      : bound_(bound) {}
  ~Workers();
  void start(std::function<void()> body);

 private:
  struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
  };
  struct Worker {
    std::shared_ptr<Ended> ended = std::make_shared<Ended>();
    std::thread thread;
  };
  std::chrono::milliseconds bound_;
  std::list<Worker> workers_;
};

// The owner of a worker's answer: the worker posts to it only while it lives. Destroying the
// owner cuts the link first, so that a worker left running never reaches a destroyed object.
class OwnerLink {
 public:
  explicit OwnerLink(QObject* owner) : owner_(owner) {}
  // Runs `call` on the owner's thread, unless the owner is gone.
  void post(std::function<void()> call);
  void cut();

 private:
  std::mutex mutex_;
  QObject* owner_;
};

// Runs the slow part of a command (a name look-up, a ping, a listing over SSH or D-Bus, a write
// that waits for the settings-file lock) on a worker thread while the caller waits in a local
// event loop: the windows keep painting and taking input, and a busy cursor shows. cancel() ends
// the wait at once; the abandoned worker runs to its own bound (or its stop flag) in the
// background and its result is dropped. Works run one at a time, in order (the platform objects
// they use are not shared between threads).
class OffThreadWork : public QObject {
  Q_OBJECT
 public:
  explicit OffThreadWork(QObject* parent = nullptr);
  ~OffThreadWork() override;

  // Runs `work` (which must not throw) on a worker and waits for it; false when cancel() ended
  // the wait first. `work` must own or outlive what it touches: after a cancel it may still run.
  bool run(std::function<void()> work);
  // Runs `work` as run() does and catches its error: nullopt when cancel() ended the wait, else
  // the error (null for none).
  std::optional<std::exception_ptr> runCatching(std::function<void()> work);
  // A write that must not be abandoned half-way, for a dialog: `busy(true)` and `cancel` disabled
  // while it runs, its error shown through `show` over `parent`. True when it was written.
  bool runWrite(std::function<void()> write, QWidget* parent, const ShowBox& show, QWidget* cancel,
                const std::function<void(bool)>& busy);
  // Ends the running wait, if any; run() then returns false.
  void cancel();
  bool busy() const { return loop_ != nullptr; }

 private:
  std::shared_ptr<std::mutex> order_ = std::make_shared<std::mutex>();
  std::shared_ptr<OwnerLink> link_ = std::make_shared<OwnerLink>(this);
  QPointer<QEventLoop> loop_;
  bool cancelled_ = false;
  Workers workers_;  // last: ended first
};

// Starts `work` on a worker thread and hands its result to `then` on the thread of `receiver`,
// unless the receiver is gone by then. For the periodic and background queries of a window that
// nobody waits for.
class BackgroundCalls : public QObject {
  Q_OBJECT
 public:
  explicit BackgroundCalls(QObject* parent = nullptr);
  ~BackgroundCalls() override;  // waits a second at most for running calls

  void start(std::function<std::function<void()>()> work);
  int running() const { return running_; }

 private:
  std::shared_ptr<std::mutex> order_ = std::make_shared<std::mutex>();
  std::shared_ptr<OwnerLink> link_ = std::make_shared<OwnerLink>(this);
  int running_ = 0;
  Workers workers_;  // last: ended first
};

}  // namespace qm::console
