// A burst of matching records in one check of the event watch: the time from the check's start
// until every alert is stored in the outbox, and until the last mail is accepted by an SMTP server
// on 127.0.0.1 (in this process), and the peak resident memory. Two paths:
//
//   --path=check      the agent's check (one read, the alerts stored together, the recorded time
//                     written once, delivery by the alert sender)
//   --path=check-deferred  the same, the first delivery failing for a moment: the alerts are
//                     only stored during the check and go out afterwards from the outbox over one
//                     connection, as the alert sender's thread delivers them
//   --path=per-alert  the path of one alert at a time as the check had it before: for each record
//                     the recorded time written (settings read, changed and saved), the settings
//                     read again for the mail, the mail kept in the outbox and sent on a
//                     connection of its own
//
//   bench_event_burst --path=check|check-deferred|per-alert [--records=N]
//
// Each run is one process, so that the peak memory is that path's; bench/event_burst.sh runs both
// and prints them side by side. The journal is the in-memory one of the unit tests: what is
// measured is the alerts' way out, not the journal read (bench_event_check measures that).
#include <stdlib.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ScriptedSmtpServer.h"
#include "common/Outbox.h"
#include "common/SmtpMailTransport.h"
#include "common/TimeFormat.h"
#include "logwell/SettingsFile.h"
#include "logwell/agent/EventAlert.h"
#include "logwell/agent/EventWatchAgent.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeJournalReader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kT0 = 1700000000;
constexpr char kEvent[] = "3: sshd  (Error)";

// Counts error entries; a run with any failed alert is no measurement.
class CountingLog : public qm::platform::SystemLog {
 public:
  void write(std::string_view, qm::platform::LogEntryType type,
             std::string_view text) noexcept override {
    if (type == qm::platform::LogEntryType::Error) {
      ++errors;
      if (errors == 1)
        std::fprintf(stderr, "error: %.*s\n", static_cast<int>(text.size()), text.data());
    }
  }
  int errors = 0;
};

// Fails its first delivery with a failure that may pass, then delivers.
class FirstDeliveryFails : public qm::platform::MailTransport {
 public:
  explicit FirstDeliveryFails(qm::platform::MailTransport& inner) : inner_(inner) {}
  void send(const qm::platform::MailServer& s, const qm::platform::MailMessage& m) override {
    inner_.send(s, m);
  }
  void deliver(const qm::platform::MailServer& s, const qm::platform::PreparedMail& m) override {
    if (!failed_) {
      failed_ = true;
      throw qm::platform::MailError("421 busy for a moment", true);
    }
    inner_.deliver(s, m);
  }
  void keepConnection(bool keep) override { inner_.keepConnection(keep); }

 private:
  qm::platform::MailTransport& inner_;
  bool failed_ = false;
};

qm::platform::JournalEntry sshdError(std::int64_t seconds, const std::string& message) {
  return {static_cast<std::uint64_t>(seconds) * 1000000U,
          {{"_TRANSPORT", "syslog"},
           {"SYSLOG_FACILITY", "4"},
           {"PRIORITY", "3"},
           {"SYSLOG_IDENTIFIER", "sshd"},
           {"_HOSTNAME", "bench01"},
           {"MESSAGE", message}}};
}

std::string settingsDocument(int port) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><detect><eventdetect><computer "
         "address=\"localhost\"><eventlog name=\"auth\"><event name=\"" +
         std::string(kEvent) +
         "\" mailaddress=\"ops@example.org\" subject=\"[event] ([computername])\" "
         "body=\"[text]\"/></eventlog></computer></eventdetect><settings "
         "checkinterval=\"30\"><smtpserver address=\"127.0.0.1\" userID=\"\" "
         "fromemail=\"agent@example.org\" Port=\"" +
         std::to_string(port) + "\"/></settings></detect>\r\n";
}

long peakResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = "check";
  int records = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--path="))
      path = arg.substr(7);
    else if (arg.starts_with("--records="))
      records = std::stoi(arg.substr(10));
  }
  std::setlocale(LC_TIME, "C");
  std::string scratch = (fs::temp_directory_path() / "qm-burst-XXXXXX").string();
  if (!::mkdtemp(scratch.data())) return 1;
  const fs::path folder = scratch;
  qm::test::ScriptedSmtpServer server({});
  std::ofstream(folder / "Logwell.xml", std::ios::binary) << settingsDocument(server.port());
  std::ofstream(folder / "Log.txt", std::ios::binary) << "";

  qm::fake::FakeJournalReader journal;
  journal.journals["localhost"] = {sshdError(kT0, "before")};
  std::vector<qm::platform::JournalEntry> burst;
  for (int i = 0; i < records; ++i)
    burst.push_back(sshdError(kT0 + 1 + i / 10, "Failed password " + std::to_string(i)));

  qm::SmtpMailTransport smtp;
  CountingLog log;
  qm::fake::FakeClock clock;
  double stored = 0;
  double accepted = 0;

  FirstDeliveryFails deferred(smtp);
  if (path == "check" || path == "check-deferred") {
    qm::platform::MailTransport& transport =
        path == "check" ? static_cast<qm::platform::MailTransport&>(smtp) : deferred;
    logwell::EventWatchAgent agent({[&](std::stop_token stop) { return journal.sharing(stop); },
                                    transport,
                                    log,
                                    clock,
                                    folder,
                                    "LogwellAgent",
                                    "bench01",
                                    [] { return false; },
                                    {},
                                    false});
    agent.start();
    agent.checkEvents();  // the baseline
    auto& records = journal.journals["localhost"];
    records.insert(records.end(), burst.begin(), burst.end());
    const auto start = Clock::now();
    agent.checkEvents();
    stored = millisecondsSince(start);
    agent.alertSender().deliverPending();
    // After the failure the sender would pause; its next round delivers the rest.
    if (path == "check-deferred") agent.alertSender().deliverPending();
    accepted = millisecondsSince(start);
    // The deferral's entries (each alert kept for the moment) are no errors; every mail out is
    // what counts.
    if (path == "check-deferred") log.errors = 0;
    if (agent.alertSender().waiting() != 0) log.errors++;
  } else if (path == "per-alert") {
    logwell::SettingsFile settings;
    settings.bind(folder / "Logwell.xml");
    qm::Outbox outbox({folder / "Logwell.outbox", smtp, log, "Logwell"});
    const auto start = Clock::now();
    for (const auto& entry : burst) {
      const std::int64_t seconds = static_cast<std::int64_t>(entry.realtimeMicroseconds / 1000000);
      const std::string text = qm::dateTimeText(seconds);
      settings.update([&](logwell::DetectElement detect) {
        detect.eventDetect().find("localhost").find("auth").find(kEvent).setTimeGenerated(text);
        return true;
      });
      logwell::SettingsDocument document = settings.load();
      const auto element = document.detect().settings().smtpServer();
      const qm::Settings mailSettings{element.address(), element.userId(), element.fromEmail(),
                                      element.port(), 30};
      const logwell::EventAlert alert{"localhost",
                                      "auth",
                                      kEvent,
                                      "Error",
                                      seconds,
                                      3,
                                      0,
                                      "N/A",
                                      std::string(*entry.field("MESSAGE")),
                                      "ops@example.org",
                                      "[event] ([computername])",
                                      "[text]"};
      const logwell::EventAlertMail mail =
          logwell::composeEventAlert(alert, mailSettings, "bench01");
      outbox.send(mail.server, mail.message);
    }
    stored = accepted = millisecondsSince(start);
  } else {
    std::fprintf(stderr, "unknown path %s\n", path.c_str());
    return 2;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  std::printf(
      "%s: %d records, stored after %.1f ms, last mail accepted after %.1f ms, "
      "%d errors, peak resident memory %ld KiB\n",
      path.c_str(), records, stored, accepted, log.errors, peakResidentKilobytes());
  return log.errors == 0 ? 0 : 1;
}
