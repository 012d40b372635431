#include "common/AlertSender.h"

#ifdef _WIN32
#include "platform/windows/LoopbackSignal.h"
#else
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "common/AlertHistory.h"
#include "common/Mail.h"
#include "common/SmtpMailTransport.h"

namespace qm {

using platform::LogEntryType;
using platform::MailError;
using platform::MailServer;

namespace {

constexpr std::chrono::seconds kFirstPause{30};
constexpr std::chrono::seconds kLongestPause{600};

// How a round of delivery ended: the outbox empty, at a failure that may pass (after delivering
// some mails or none), or at a stop.
enum class Round { Done, Blocked, BlockedAfterDeliveries, Stopped };

}  // namespace

struct AlertSender::State {
  explicit State(Parts p)
      : parts(std::move(p)),
        outbox({parts.folder, parts.transport, parts.systemLog, parts.source, parts.now,
                parts.limits, parts.boot}),
#ifdef _WIN32
        stopFd(stopSignal.descriptor()) {
#else
        stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
#endif
    // The transport of an agent is cut off by this sender's stop, so that a stop never waits
    // for a server that keeps the sender waiting.
    if (auto* smtp = dynamic_cast<SmtpMailTransport*>(&parts.transport); smtp && stopFd >= 0)
      smtp->abandonWhenReadable(stopFd);
  }
  ~State() {
    if (auto* smtp = dynamic_cast<SmtpMailTransport*>(&parts.transport))
      smtp->abandonWhenReadable(-1);
#ifndef _WIN32
    if (stopFd >= 0) ::close(stopFd);
#endif
  }

  Round round();
  void run();
  void write(LogEntryType type, std::string_view messageId, const QueuedMail& queued,
             const std::string& summary, const MailServer& server, std::string_view error);
  void write(LogEntryType type, std::string_view messageId, const QueuedMail& queued,
             const std::string& summary);

  Parts parts;
  std::mutex mutex;  // the outbox, the server and the flags below
  Outbox outbox;
  std::condition_variable changed;
  std::optional<MailServer> server;
  bool stopping = false;
  bool woken = false;
  bool running = false;
  std::mutex roundMutex;      // one round at a time
  std::mutex transportMutex;  // one exchange at a time over the transport
#ifdef _WIN32
  platform::LoopbackSignal stopSignal;
#endif
  int stopFd = -1;  // readable while a stop is pending
  std::thread thread;
};

// A failure's entry: a line that names the alert and what becomes of it, then the agent's own
// text for the failure.
void AlertSender::State::write(LogEntryType type, std::string_view messageId,
                               const QueuedMail& queued, const std::string& summary,
                               const MailServer& target, std::string_view error) {
  std::string text = summary;
  if (parts.failureText) text += "\n" + parts.failureText(target, error);
  parts.systemLog.write(parts.source, type, text, history::fields(messageId, queued));
}

void AlertSender::State::write(LogEntryType type, std::string_view messageId,
                               const QueuedMail& queued, const std::string& summary) {
  parts.systemLog.write(parts.source, type, summary, history::fields(messageId, queued));
}

Round AlertSender::State::round() {
  const std::lock_guard roundLock(roundMutex);
  {
    const std::lock_guard lock(mutex);
    if (!server) return Round::Done;
  }
  // One connection for the round, closed at its end.
  {
    const std::lock_guard transportLock(transportMutex);
    parts.transport.keepConnection(true);
  }
  struct EndOfRound {
    State& state;
    ~EndOfRound() {
      {
        const std::lock_guard transportLock(state.transportMutex);
        state.parts.transport.keepConnection(false);
      }
      const std::lock_guard stateLock(state.mutex);
      state.outbox.syncRemovals();
    }
  };
  const EndOfRound endOfRound{*this};
  // Released before the end of the round, which takes it again.
  std::unique_lock lock(mutex);
  bool delivered = false;
  for (;;) {
    if (stopping) return Round::Stopped;
    std::optional<Outbox::Waiting> next = outbox.oldest();
    if (!next) return Round::Done;
    const MailServer target = *server;
    lock.unlock();
    std::optional<MailError> failure;
    {
      const std::lock_guard transportLock(transportMutex);
      try {
        parts.transport.deliver(target, next->queued.mail);
      } catch (const MailError& e) {
        failure = e;
      } catch (const std::exception& e) {
        failure = MailError(e.what(), true);
      }
    }
    lock.lock();
    QueuedMail& queued = next->queued;
    ++queued.attempts;
    if (!failure) {
      delivered = true;
      outbox.remove(next->name);
      if (queued.attempts == 1 && !queued.reported)
        write(LogEntryType::Information, history::kDelivered, queued,
              history::describe(queued, false) + " delivered");
      else
        write(LogEntryType::Information, history::kDelivered, queued,
              history::describe(queued, true) + " delivered after " +
                  history::attemptsText(queued.attempts) + ", kept for " +
                  history::durationText(outbox.ageOf(queued)));
      continue;
    }
    const std::string error = failure->what();
    if (!failure->mayPass()) {
      outbox.remove(next->name);
      if (!queued.reported)
        write(LogEntryType::Error, history::kDropped, queued,
              history::describe(queued, false) +
                  " not delivered, dropped: " + history::oneLine(error),
              target, error);
      else
        write(LogEntryType::Error, history::kDropped, queued,
              history::describe(queued, true) + " not delivered after " +
                  history::attemptsText(queued.attempts) + ", dropped: " + history::oneLine(error));
      continue;
    }
    queued.lastError = error;
    // A delivery abandoned for a stop is no news: the mail waits for the next start as it was
    // kept. Recording the attempt (file and folder synced) could take seconds on a busy disk, and
    // the stop would wait for it.
    if (stopping) return Round::Stopped;
    const std::string until = history::utcText(outbox.keptUntil(queued));
    if (!queued.reported) {
      queued.reported = true;
      write(LogEntryType::Error, history::kKept, queued,
            history::describe(queued, false) + " not delivered, kept until " + until + ": " +
                history::oneLine(error),
            target, error);
    }
    outbox.update(*next);
    // The alerts behind it wait for the same reason; each is told once, as if it had been tried.
    for (Outbox::Waiting& waiting : outbox.after(next->name)) {
      if (waiting.queued.reported) continue;
      waiting.queued.reported = true;
      waiting.queued.lastError = error;
      write(LogEntryType::Error, history::kKept, waiting.queued,
            history::describe(waiting.queued, false) +
                " not sent yet: an earlier mail could not be delivered; kept until " +
                history::utcText(outbox.keptUntil(waiting.queued)) + ": " + history::oneLine(error),
            target, error);
      outbox.update(waiting);
    }
    return delivered ? Round::BlockedAfterDeliveries : Round::Blocked;
  }
}

void AlertSender::State::run() {
  std::chrono::seconds pause{0};
  for (;;) {
    bool wokenEarly = false;
    {
      std::unique_lock lock(mutex);
      const auto due = [this] { return stopping || woken; };
      if (pause > std::chrono::seconds(0))
        wokenEarly = changed.wait_for(lock, pause, due);
      else
        changed.wait(lock, due);
      if (stopping) return;
      woken = false;
    }
    switch (round()) {
      case Round::Stopped:
        return;
      case Round::Blocked:
        pause = nextPause(pause, wokenEarly);
        break;
      case Round::BlockedAfterDeliveries:
        // What went out before the failure counts as a success: the pauses start again.
        pause = nextPause(std::chrono::seconds(0));
        break;
      case Round::Done:
        pause = std::chrono::seconds(0);
        break;
    }
  }
}

std::chrono::seconds AlertSender::nextPause(std::chrono::seconds previous, bool wokenByAlert) {
  if (previous < kFirstPause) return kFirstPause;
  if (wokenByAlert) return previous;
  return std::min(previous * 2, kLongestPause);
}

AlertSender::AlertSender(Parts parts) : state_(std::make_unique<State>(std::move(parts))) {}

AlertSender::~AlertSender() { stop(); }

void AlertSender::useServer(const MailServer& server) {
  const std::lock_guard lock(state_->mutex);
  if (state_->server == server) return;
  // A first or a mended server: the waiting mails need not wait for the pause to end.
  state_->server = server;
  state_->woken = true;
  state_->changed.notify_all();
}

std::vector<StoreOutcome> AlertSender::store(const MailServer& server, std::vector<Alert> alerts,
                                             IfNotStored ifNotStored) {
  State& s = *state_;
  std::vector<StoreOutcome> outcomes(alerts.size(), StoreOutcome::Stored);
  std::vector<QueuedMail> mails;
  std::vector<std::size_t> alertOf;  // for each mail, its alert's index
  std::vector<Outbox::Kept> kept;
  {
    const std::lock_guard lock(s.mutex);
    s.server = server;
    const auto date = s.parts.now();
    for (std::size_t i = 0; i < alerts.size(); ++i) {
      try {
        platform::PreparedMail prepared = prepareMail(alerts[i].message, date);
        mails.push_back(s.outbox.newMail(std::move(prepared), std::move(alerts[i].fields)));
        alertOf.push_back(i);
      } catch (const std::exception& e) {
        outcomes[i] = StoreOutcome::NotStored;
        std::string text = history::describe(alerts[i].message) +
                           " could not be composed and is dropped: " + history::oneLine(e.what());
        if (s.parts.failureText) text += "\n" + s.parts.failureText(server, e.what());
        s.parts.systemLog.write(
            s.parts.source, LogEntryType::Error, text,
            history::fields(history::kDropped, alerts[i].message, alerts[i].fields));
      }
    }
    kept = s.outbox.keep(mails);
  }
  // What could not be stored is tried at once, beside the queue: nothing would send it later.
  for (std::size_t m = 0; m < mails.size(); ++m) {
    if (!kept[m].name.empty()) continue;
    QueuedMail& queued = mails[m];
    std::optional<MailError> failure;
    {
      const std::lock_guard transportLock(s.transportMutex);
      try {
        s.parts.transport.deliver(server, queued.mail);
      } catch (const MailError& e) {
        failure = e;
      } catch (const std::exception& e) {
        failure = MailError(e.what(), true);
      }
    }
    queued.attempts = 1;
    const std::string problem = history::oneLine(kept[m].problem);
    // The log is the sender thread's too.
    const std::lock_guard lock(s.mutex);
    if (!failure) {
      outcomes[alertOf[m]] = StoreOutcome::Delivered;
      s.write(LogEntryType::Information, history::kDelivered, queued,
              history::describe(queued, false) + " delivered at once, as it could not be kept (" +
                  problem + ")");
      continue;
    }
    outcomes[alertOf[m]] = StoreOutcome::NotStored;
    const std::string error = failure->what();
    if (ifNotStored == IfNotStored::ReportLost)
      s.write(LogEntryType::Error, history::kDropped, queued,
              history::describe(queued, false) + " is lost: it could not be kept (" + problem +
                  ") and its delivery failed: " + history::oneLine(error),
              server, error);
    else
      s.write(LogEntryType::Error, history::kKept, queued,
              history::describe(queued, false) + " not delivered and not kept (" + problem +
                  "); it will be tried again at the next check: " + history::oneLine(error),
              server, error);
  }
  {
    const std::lock_guard lock(s.mutex);
    s.woken = true;
  }
  s.changed.notify_all();
  return outcomes;
}

void AlertSender::start() {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  if (s.running) return;
  s.stopping = false;
  // Kept mails of an earlier run go out as soon as a server is known.
  s.woken = s.server.has_value();
  s.running = true;
  s.thread = std::thread([&s] { s.run(); });
}

void AlertSender::stop() {
  State& s = *state_;
  {
    const std::lock_guard lock(s.mutex);
    if (!s.running) return;
    s.stopping = true;
  }
  s.changed.notify_all();
#ifdef _WIN32
  s.stopSignal.raise();
  s.thread.join();
  // Ready for deliverPending, a store's own try or a later start.
  s.stopSignal.clear();
#else
  const std::uint64_t one = 1;
  if (s.stopFd >= 0) (void)!::write(s.stopFd, &one, sizeof one);
  s.thread.join();
  // Ready for deliverPending, a store's own try or a later start.
  std::uint64_t count = 0;
  if (s.stopFd >= 0) (void)!::read(s.stopFd, &count, sizeof count);
#endif
  const std::lock_guard lock(s.mutex);
  s.stopping = false;
  s.running = false;
}

void AlertSender::deliverPending() { state_->round(); }

std::size_t AlertSender::waiting() {
  const std::lock_guard lock(state_->mutex);
  return state_->outbox.size();
}

}  // namespace qm
