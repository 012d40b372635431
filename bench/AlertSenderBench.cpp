// What a watch waits for when it hands its alerts to the sender, and how long a stop takes:
// - store() of 1,000 alerts in one call (one flush of the folder), against 1,000 calls of one
//   alert each; the outbox folder is a real one on the disk of the build;
// - stop() while the sender is inside a delivery to a server that accepts and never answers
//   (the real SmtpMailTransport on 127.0.0.1), and while it pauses after a failure.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/AlertSender.h"
#include "common/SmtpMailTransport.h"

namespace {

using namespace std::chrono_literals;

class NullLog : public qm::platform::SystemLog {
 public:
  void write(std::string_view, qm::platform::LogEntryType, std::string_view) noexcept override {}
};

// A transport that must not be reached: the stores are measured without any delivery.
class Unreached : public qm::platform::MailTransport {
 public:
  void send(const qm::platform::MailServer&, const qm::platform::MailMessage&) override {
    std::abort();
  }
  void deliver(const qm::platform::MailServer&, const qm::platform::PreparedMail&) override {
    std::abort();
  }
};

struct Scratch {
  Scratch() {
    std::string path = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
    if (!::mkdtemp(path.data())) throw std::runtime_error("mkdtemp failed");
    folder = path;
  }
  ~Scratch() { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
};

std::vector<qm::Alert> alerts(int count) {
  std::vector<qm::Alert> result;
  for (int i = 0; i < count; ++i)
    result.push_back(
        {{"statwell@example.org",
          "Quorvex Monitor - Statwell",
          {"ops@example.org"},
          "Cron (cron.service) " + std::to_string(i),
          "The service \"Cron\" on \"db01\" has changed it's status from RUNNING to "
          "STOPPED!"},
         {{"QM_COMPUTER", "db01"}, {"QM_SERVICE", "cron.service"}, {"QM_STATE", "STOPPED"}}});
  return result;
}

const qm::platform::MailServer kServer{"127.0.0.1", 25, "monitor01"};

void store(benchmark::State& state, bool oneCall) {
  constexpr int kAlerts = 1000;
  Unreached transport;
  NullLog log;
  for (auto _ : state) {
    state.PauseTiming();
    auto scratch = std::make_unique<Scratch>();
    auto sender = std::make_unique<qm::AlertSender>(qm::AlertSender::Parts{
        scratch->folder / "Statwell.outbox", transport, log, "Statwell", {}});
    std::vector<qm::Alert> batch = alerts(kAlerts);
    state.ResumeTiming();
    if (oneCall) {
      sender->store(kServer, std::move(batch), qm::IfNotStored::ReportLost);
    } else {
      for (auto& alert : batch) sender->store(kServer, {alert}, qm::IfNotStored::ReportLost);
    }
    state.PauseTiming();
    if (sender->waiting() != kAlerts) state.SkipWithError("not all alerts were stored");
    sender.reset();
    scratch.reset();  // removing 1,000 files is not the store's time
    state.ResumeTiming();
  }
}

void BM_Store1000AlertsInOneCall(benchmark::State& state) { store(state, true); }
void BM_Store1000AlertsOneCallEach(benchmark::State& state) { store(state, false); }
BENCHMARK(BM_Store1000AlertsInOneCall)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Store1000AlertsOneCallEach)->Unit(benchmark::kMillisecond)->Iterations(3);

// Accepts connections on 127.0.0.1 and never says a word.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0)
      throw std::runtime_error("bind or listen failed");
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const std::lock_guard lock(mutex_);
        clients_.push_back(client);
        changed_.notify_all();
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (const int client : clients_) ::close(client);
  }
  int port() const { return port_; }
  bool waitForConnections(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return clients_.size() >= count; });
  }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> clients_;
};

void BM_StopDuringADeliveryToASilentServer(benchmark::State& state) {
  SilentServer server;
  qm::SmtpMailTransport smtp(60s, 60s, 120s);
  NullLog log;
  Scratch scratch;
  qm::AlertSender sender({scratch.folder / "Statwell.outbox", smtp, log, "Statwell", {}});
  const qm::platform::MailServer silent{"127.0.0.1", server.port(), "monitor01"};
  std::size_t connections = 0;
  for (auto _ : state) {
    sender.start();
    if (connections == 0) sender.store(silent, alerts(1), qm::IfNotStored::ReportLost);
    if (!server.waitForConnections(++connections)) {
      state.SkipWithError("no connection");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    sender.stop();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (sender.waiting() != 1) state.SkipWithError("the mail was not kept");
}
BENCHMARK(BM_StopDuringADeliveryToASilentServer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_StopDuringThePauseAfterAFailure(benchmark::State& state) {
  // Nothing listens on this port: the first attempt fails at once and the sender pauses.
  int port = 0;
  {
    SilentServer closed;
    port = closed.port();
  }
  qm::SmtpMailTransport smtp(60s, 60s, 120s);
  NullLog log;
  Scratch scratch;
  qm::AlertSender sender({scratch.folder / "Statwell.outbox", smtp, log, "Statwell", {}});
  const qm::platform::MailServer refused{"127.0.0.1", port, "monitor01"};
  sender.store(refused, alerts(1), qm::IfNotStored::ReportLost);
  for (auto _ : state) {
    sender.start();
    std::this_thread::sleep_for(200ms);  // the round fails at once; the pause has begun
    const auto start = std::chrono::steady_clock::now();
    sender.stop();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_StopDuringThePauseAfterAFailure)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
