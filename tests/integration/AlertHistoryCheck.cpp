// The alert history as the journal keeps it, written by the real sender, transport and journal:
//   qm_alert_history_check FOLDER PORT SECONDS [SUBJECT]
// stores one alert with SUBJECT (when given) in the outbox FOLDER, delivers the outbox to the
// SMTP server on 127.0.0.1:PORT in one round (each exchange bounded by SECONDS), and ends. The
// entries go to the journal under "QmHistoryCheck", with the fields a service watch gives its
// alerts. Exit code 0 when nothing waits in the outbox at the end, 3 when mail is still kept, 1 on
// an error.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "common/AlertSender.h"
#include "common/SmtpMailTransport.h"
#include "platform/linux/JournalSystemLog.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FOLDER PORT SECONDS [SUBJECT]\n", argv[0]);
    return 2;
  }
  try {
    qm::platform::JournalSystemLog log;
    const std::chrono::seconds bound(std::stoi(argv[3]));
    qm::SmtpMailTransport smtp(bound, bound, 2 * bound);
    qm::AlertSender sender({argv[1], smtp, log, "QmHistoryCheck",
                            [](const qm::platform::MailServer& server, std::string_view error) {
                              return "Could not send mail: Host :" + server.host +
                                     "\r\nPort :" + std::to_string(server.port) +
                                     "\r\nUserID:" + server.heloName +
                                     "\r\nError message:" + std::string(error);
                            }});
    const qm::platform::MailServer server{"127.0.0.1", std::stoi(argv[2]), "history-check"};
    sender.useServer(server);
    if (argc > 4) {
      qm::platform::MailMessage message{"agent@example.test",
                                        "Quorvex Monitor - Statwell",
                                        {"ops@example.test", "On Call <oncall@example.test>"},
                                        argv[4],
                                        "The service stopped."};
      // A value with a line break and a byte that is not UTF-8 must reach the journal whole.
      sender.store(server,
                   {{message,
                     {{"QM_COMPUTER", "db01"},
                      {"QM_SERVICE", "cron.service"},
                      {"QM_STATE", "STOPPED"},
                      {"QM_NOTE", "two\nlines \xff"}}}},
                   qm::IfNotStored::ReportLost);
    }
    // One round on this thread: what the sender's thread does when woken, without waiting for it.
    sender.deliverPending();
    return sender.waiting() == 0 ? 0 : 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
