/*
 * Runs slow work on background threads and reports back to the window's thread. Workers owns the
 * threads: it reaps finished ones on each start, and on destruction joins those that end within
 * bound_ and detaches the rest. OwnerLink queues calls to its owner until it is cut.
 * OffThreadWork::run holds its caller in a nested event loop, with a wait cursor, until the work
 * reports back or cancel quits the loop. BackgroundCalls returns at once and runs the work's
 * continuation on the window's thread; works sharing an order_ mutex run one after another.
 */
#include "console/OffThreadWork.h"

#include <QApplication>
#include <QEventLoop>

namespace qm::console {

Workers::~Workers() {
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  for (Worker& w : workers_) {
    bool ended = false;
    {
      std::unique_lock lock(w.ended->mutex);
      // All workers share one deadline, so the destructor waits at most bound_ in total rather
      // than per thread.
      ended = w.ended->changed.wait_until(lock, deadline, [&w] { return w.ended->ended; });
    }
    if (ended)
      w.thread.join();
    else
      w.thread.detach();  // owns what it touches; ends on its own
  }
}

void Workers::start(std::function<void()> body) {
  workers_.remove_if([](Worker& w) {
    {
      std::lock_guard lock(w.ended->mutex);
      if (!w.ended->ended) return false;
    }
    w.thread.join();
    return true;
  });
  Worker& worker = workers_.emplace_back();
  // The thread holds its own shared pointer to the ended state, so a detached thread never touches
  // the list.
  worker.thread = std::thread([ended = worker.ended, body = std::move(body)] {
    body();
    std::lock_guard lock(ended->mutex);
    ended->ended = true;
    ended->changed.notify_all();
  });
}

void OwnerLink::post(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  // The shared mutex makes post and cut exclusive: a call is queued only while the owner is set,
  // and is dropped after cut.
  if (owner_) QMetaObject::invokeMethod(owner_, std::move(call), Qt::QueuedConnection);
}

void OwnerLink::cut() {
  std::lock_guard lock(mutex_);
  owner_ = nullptr;
}

OffThreadWork::OffThreadWork(QObject* parent) : QObject(parent) {}

OffThreadWork::~OffThreadWork() {
  cancel();
  link_->cut();
}

bool OffThreadWork::run(std::function<void()> work) {
  auto done = std::make_shared<bool>(false);
  QEventLoop loop;
  loop_ = &loop;
  cancelled_ = false;
  // Lets the posted call see that the loop was destroyed after a cancel.
  QPointer<QEventLoop> waiting(&loop);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  workers_.start([order = order_, work = std::move(work), link = link_, waiting, done] {
    {
      std::lock_guard lock(*order);
      work();
    }
    // Back on the window's thread, where the loop may be gone.
    link->post([waiting, done] {
      *done = true;
      if (waiting) waiting->quit();
    });
  });
  if (!*done && !cancelled_) loop.exec();
  QApplication::restoreOverrideCursor();
  loop_ = nullptr;
  // A cancelled run returns false even if the work finished, and the work keeps running to its
  // end.
  return *done && !cancelled_;
}

std::optional<std::exception_ptr> OffThreadWork::runCatching(std::function<void()> work) {
  auto error = std::make_shared<std::exception_ptr>();
  const bool done = run([work = std::move(work), error] {
    try {
      work();
    } catch (...) {
      *error = std::current_exception();
    }
  });
  // nullopt means the run was cancelled; otherwise this returns the caught exception, which is
  // null when the work returned normally.
  if (!done) return std::nullopt;
  return *error;
}

void OffThreadWork::cancel() {
  if (!loop_) return;
  cancelled_ = true;
  loop_->quit();
}

BackgroundCalls::BackgroundCalls(QObject* parent) : QObject(parent) {}

BackgroundCalls::~BackgroundCalls() { link_->cut(); }

void BackgroundCalls::start(std::function<std::function<void()>()> work) {
  // running_ changes only on the window's thread, both here and in the posted call.
  ++running_;
  workers_.start([order = order_, work = std::move(work), link = link_, this] {
    std::function<void()> then;
    {
      std::lock_guard lock(*order);
      then = work();
    }
    // `this` is used only on the window's thread, and only while the link holds.
    link->post([this, then = std::move(then)] {
      --running_;
      if (then) then();
    });
  });
}

bool OffThreadWork::runWrite(std::function<void()> write, QWidget* parent, const ShowBox& show,
                             QWidget* cancel, const std::function<void(bool)>& busy) {
  busy(true);
  cancel->setEnabled(false);
  const auto error = runCatching(std::move(write));
  cancel->setEnabled(true);
  busy(false);
  // Returns true only for a write that finished without error; a failure's box is shown here.
  if (!error) return false;
  if (*error) {
    runGuarded(show, parent, [&] { std::rethrow_exception(*error); });
    return false;
  }
  return true;
}

}  // namespace qm::console
