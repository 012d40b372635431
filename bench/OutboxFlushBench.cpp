// Delivering 1,000 alerts that waited in the outbox through an outage, once the mail server is
// back: over one connection per alert, and over one connection for all of them (what the outbox
// does). The server is a small SMTP server on 127.0.0.1 in this process; the outbox folder is a
// real one (each delivered mail's file is removed and the folder flushed to the disk).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ScriptedSmtpServer.h"
#include "common/Mail.h"
#include "common/Outbox.h"
#include "common/SmtpMailTransport.h"
#include "platform/QueueFolder.h"

namespace {

constexpr int kAlerts = 1000;

// A SystemLog that discards every entry, so the outbox's logging adds nothing to the timed flush.
class NullLog : public qm::platform::SystemLog {
 public:
  void write(std::string_view, qm::platform::LogEntryType, std::string_view) noexcept override {}
};

// The transport as it was before the outbox: every mail on a connection of its own.
class OneConnectionPerMail : public qm::platform::MailTransport {
 public:
  // Holds a reference to the transport, which must outlive this wrapper; only send and deliver are
  // forwarded to it, and no other member of the transport reaches inner.
  explicit OneConnectionPerMail(qm::platform::MailTransport& inner) : inner_(inner) {}
  void send(const qm::platform::MailServer& s, const qm::platform::MailMessage& m) override {
    inner_.send(s, m);
  }
  void deliver(const qm::platform::MailServer& s, const qm::platform::PreparedMail& m) override {
    inner_.deliver(s, m);
  }

 private:
  qm::platform::MailTransport& inner_;
};

// Writes kAlerts queued mails into the folder, each carrying a refused-connection message, the way
// an outage leaves them waiting.
void fillOutbox(const std::filesystem::path& folder) {
  qm::platform::QueueFolder queue(folder);
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kAlerts; ++i) {
    qm::platform::MailMessage message{"statwell@example.org",
                                      "Quorvex Monitor - Statwell",
                                      {"ops@example.org"},
                                      "Cron (cron.service) " + std::to_string(i),
                                      "The service \"Cron\" on \"db01\" has changed it's status "
                                      "from RUNNING to STOPPED!"};
    qm::QueuedMail queued{std::chrono::system_clock::to_time_t(now), 1, true,
                          "Failed to connect to 127.0.0.1 port 25: Connection refused",
                          qm::prepareMail(message, now)};
    char name[40];
    // The number is zero-padded to 20 digits so that the names sort in numeric order as text. For
    // example, mail 1 becomes 00000000000000000001.mail, and the 40-byte buffer holds those 25
    // characters plus the terminator.
    std::snprintf(name, sizeof name, "%020d.mail", i + 1);
    queue.write(name, qm::encodeQueuedMail(queued));
  }
}

void flushAfterOutage(benchmark::State& state, bool reuse) {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the path is held in a writable
  // std::string and not a temporary.
  std::string scratch = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
  if (!::mkdtemp(scratch.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path folder = std::filesystem::path(scratch) / "Statwell.outbox";
  // The server listens on a port of its own, and target reads it back through port() so the
  // transport connects there.
  qm::test::ScriptedSmtpServer server({});
  const qm::platform::MailServer target{"127.0.0.1", server.port(), "monitor01"};
  qm::SmtpMailTransport smtp;
  OneConnectionPerMail perMail(smtp);
  NullLog log;
  for (auto _ : state) {
    state.PauseTiming();
    // The outbox is refilled in every iteration while timing is paused, because the flush removes
    // each delivered mail's file.
    fillOutbox(folder);
    // reuse chooses the SMTP transport itself or the wrapper around it. The cast gives both
    // branches of the conditional the same reference type.
    qm::Outbox outbox({folder, reuse ? static_cast<qm::platform::MailTransport&>(smtp) : perMail,
                       log, "Statwell"});
    state.ResumeTiming();
    outbox.flush(target);
    state.PauseTiming();
    // This check runs while timing is paused, so it stays out of the measurement. A mail left
    // behind marks the whole benchmark as failed.
    if (!outbox.empty()) state.SkipWithError("mails left in the outbox");
    state.ResumeTiming();
  }
  // kIsRate divides by the measured time, so the counter gives alerts per second across all
  // iterations.
  state.counters["alerts/s"] =
      benchmark::Counter(static_cast<double>(kAlerts) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  std::filesystem::remove_all(scratch);
}

void BM_OutboxFlushOneConnectionPerAlert(benchmark::State& state) {
  flushAfterOutage(state, false);
}
void BM_OutboxFlushOneReusedConnection(benchmark::State& state) { flushAfterOutage(state, true); }

// The SMTP exchange alone, without the outbox's files: what the connections themselves cost.
void deliverOnly(benchmark::State& state, bool reuse) {
  qm::test::ScriptedSmtpServer server({});
  const qm::platform::MailServer target{"127.0.0.1", server.port(), "monitor01"};
  qm::SmtpMailTransport smtp;
  std::vector<qm::platform::PreparedMail> mails;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kAlerts; ++i)
    mails.push_back(qm::prepareMail({"statwell@example.org",
                                     "Quorvex Monitor - Statwell",
                                     {"ops@example.org"},
                                     "Cron (cron.service) " + std::to_string(i),
                                     "The service stopped."},
                                    now));
  for (auto _ : state) {
    // With reuse, keepConnection(true) lets the deliveries of one round share a connection. It is
    // set back to false after each round, so every round starts from the same setting.
    smtp.keepConnection(reuse);
    for (const auto& mail : mails) smtp.deliver(target, mail);
    smtp.keepConnection(false);
  }
  state.counters["alerts/s"] =
      benchmark::Counter(static_cast<double>(kAlerts) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_DeliverOneConnectionPerAlert(benchmark::State& state) { deliverOnly(state, false); }
void BM_DeliverOneReusedConnection(benchmark::State& state) { deliverOnly(state, true); }

// Each benchmark runs three iterations in real time, since its cost lies in network and disk waits
// and not in this thread's CPU time.
BENCHMARK(BM_OutboxFlushOneConnectionPerAlert)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_OutboxFlushOneReusedConnection)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_DeliverOneConnectionPerAlert)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_DeliverOneReusedConnection)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
