#include "console/OffThreadWork.h"

#include <QApplication>
#include <QEventLoop>

namespace qm::console {

void Workers::start(std::function<void()> body) {
  workers_.remove_if([](const std::unique_ptr<Worker>& w) { return w->ended.load(); });
  auto worker = std::make_unique<Worker>();
  Worker* self = worker.get();
  self->thread = std::jthread([self, body = std::move(body)] {
    body();
    self->ended = true;
  });
  workers_.push_back(std::move(worker));
}

OffThreadWork::OffThreadWork(QObject* parent) : QObject(parent) {}

OffThreadWork::~OffThreadWork() { cancel(); }

bool OffThreadWork::run(std::function<void()> work) {
  auto done = std::make_shared<bool>(false);
  QEventLoop loop;
  loop_ = &loop;
  cancelled_ = false;
  QPointer<QEventLoop> waiting(&loop);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  workers_.start([order = order_, work = std::move(work), this, waiting, done] {
    {
      std::lock_guard lock(*order);
      work();
    }
    // Back on the window's thread: this object outlives its workers, the loop may not.
    QMetaObject::invokeMethod(
        this,
        [waiting, done] {
          *done = true;
          if (waiting) waiting->quit();
        },
        Qt::QueuedConnection);
  });
  if (!*done && !cancelled_) loop.exec();
  QApplication::restoreOverrideCursor();
  loop_ = nullptr;
  return *done && !cancelled_;
}

void OffThreadWork::cancel() {
  if (!loop_) return;
  cancelled_ = true;
  loop_->quit();
}

BackgroundCalls::BackgroundCalls(QObject* parent) : QObject(parent) {}

BackgroundCalls::~BackgroundCalls() = default;

void BackgroundCalls::start(std::function<std::function<void()>()> work) {
  ++running_;
  workers_.start([order = order_, work = std::move(work), this] {
    std::function<void()> then;
    {
      std::lock_guard lock(*order);
      then = work();
    }
    QMetaObject::invokeMethod(
        this,
        [this, then = std::move(then)] {
          --running_;
          if (then) then();
        },
        Qt::QueuedConnection);
  });
}

}  // namespace qm::console
