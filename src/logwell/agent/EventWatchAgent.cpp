#include "logwell/agent/EventWatchAgent.h"

#include <ctime>
#include <stdexcept>
#include <vector>

#include "common/AgentLogFile.h"
#include "common/ErrorDetail.h"
#include "common/TimeFormat.h"
#include "logwell/EventRecord.h"
#include "logwell/agent/ServiceNames.h"
#include "platform/FileIo.h"

namespace logwell {

using qm::platform::LogEntryType;

namespace {

// The timer is off while a check or a mail runs, and on again (a new period) after it.
struct TimerOff {
  qm::PollTimer& timer;
  explicit TimerOff(qm::PollTimer& t) : timer(t) { timer.setEnabled(false); }
  ~TimerOff() { timer.setEnabled(true); }
};

// Closes the journal when a computer's entries are done, also after an error.
struct JournalOpen {
  qm::platform::JournalReader& journal;
  ~JournalOpen() { journal.close(); }
};

}  // namespace

std::uint32_t checkIntervalMilliseconds(std::int32_t seconds) {
  constexpr std::int32_t kMaxSeconds = 2147483647 / 1000;
  if (seconds < 0 || seconds > kMaxSeconds)
    throw std::runtime_error("Invalid check interval: " + std::to_string(seconds) +
                             " seconds (allowed: 0 to " + std::to_string(kMaxSeconds) + ")");
  return static_cast<std::uint32_t>(seconds) * 1000U;
}

struct EventWatchAgent::WatchedEntry {
  std::string computerAddress;
  std::string logName;
  std::string eventName;
  std::string mailAddress;
  std::string subject;
  std::string body;
  std::string recordedTime;
};

EventWatchAgent::EventWatchAgent(EventWatchParts parts)
    : parts_(std::move(parts)), timer_(parts_.clock, [this] { checkEvents(); }) {
  settingsFile_.bind(parts_.folder / kSettingsFileName);
}

void EventWatchAgent::writeLogLine(const char* message) {
  qm::appendAgentLog(parts_.folder / "Log.txt", qm::longTimeText(std::time(nullptr)) + message);
}

void EventWatchAgent::start() {
  const std::filesystem::path& path = settingsFile_.path();
  if (!qm::platform::fileExists(path)) {
    const std::string text = "The file: \"" + path.string() + "\" does not exist!";
    parts_.systemLog.write(kServiceName, LogEntryType::Error, text);
    throw qm::StartRefused(text);
  }
  // A document that cannot be read refuses the start.
  SettingsDocument document = settingsFile_.load();
  try {
    const SettingsElement settings = document.detect().settings();
    if (!settings) throw ConversionError("", "element \"settings\" is missing");
    timer_.setInterval(checkIntervalMilliseconds(settings.checkInterval()));
    timer_.setEnabled(true);
    clearRecordedTimes();
    parts_.systemLog.write(kServiceName, LogEntryType::Information, "Service started: ");
    writeLogLine(": Service started");
  } catch (const std::exception& e) {
    // The service runs on; with the timer off when the interval was the trouble.
    parts_.systemLog.write(kServiceName, LogEntryType::Error, std::string("Error") + e.what());
    if (const std::string detail = qm::detailEntry(e); !detail.empty())
      parts_.systemLog.write(kServiceName, LogEntryType::Error, detail);
  }
}

void EventWatchAgent::stop() {
  timer_.setEnabled(false);
  parts_.systemLog.write(kServiceName, LogEntryType::Information, "Service stopped");
  writeLogLine(": Service stopped");
}

void EventWatchAgent::clearRecordedTimes() {
  settingsFile_.update([](DetectElement detect) {
    bool changed = false;
    for (const ComputerElement& computer : detect.eventDetect().items())
      for (const LogElement& log : computer.items())
        for (EventElement event : log.items())
          if (!event.timeGenerated().empty()) {
            event.removeTimeGenerated();
            changed = true;
          }
    return changed;
  });
}

void EventWatchAgent::reportCheckError(const std::string& text) {
  parts_.systemLog.write(parts_.executableName, LogEntryType::Error, text);
}

void EventWatchAgent::checkEvents() {
  const TimerOff timerOff(timer_);
  std::vector<WatchedEntry> entries;
  {
    SettingsDocument document = settingsFile_.load();
    for (const ComputerElement& computer : document.detect().eventDetect().items())
      for (const LogElement& log : computer.items())
        for (const EventElement& event : log.items())
          entries.push_back({computer.address(), log.name(), event.name(), event.mailAddress(),
                             event.subject(), event.body(), event.timeGenerated()});
  }
  // Entries of one computer share one opening of its journal; a computer that cannot be opened
  // is reported once per run of its entries, and the next computer is checked all the same.
  for (std::size_t first = 0; first < entries.size();) {
    std::size_t end = first;
    while (end < entries.size() && entries[end].computerAddress == entries[first].computerAddress)
      ++end;
    if (parts_.stopPending()) return;
    try {
      parts_.journal.open(entries[first].computerAddress);
    } catch (const std::exception& e) {
      reportCheckError(e.what());
      first = end;
      continue;
    }
    const JournalOpen opened{parts_.journal};
    for (std::size_t i = first; i < end; ++i) {
      if (parts_.stopPending()) return;
      try {
        checkEntry(entries[i]);
      } catch (const std::exception& e) {
        reportCheckError(e.what());
      }
    }
    first = end;
  }
}

void EventWatchAgent::checkEntry(const WatchedEntry& entry) {
  const auto matches = journalMatchesFor(entry.logName);
  if (!matches)
    throw qm::platform::JournalError("The event log \"" + entry.logName +
                                     "\" does not exist on the computer \"" +
                                     entry.computerAddress + "\"");
  auto& journal = parts_.journal;
  journal.select(*matches, journalFields());

  if (entry.recordedTime.empty()) {
    // Baseline: the time of the log's last record; nothing is mailed. An empty log stays without
    // a time, so the next check takes the baseline again.
    journal.seekTail();
    while (const auto found = journal.previous()) {
      const EventRecord record = eventRecordFrom(*found);
      if (record.log != entry.logName) continue;
      recordTime(entry, qm::dateTimeText(record.timeGenerated));
      return;
    }
    return;
  }

  const auto recorded = qm::parseDateTimeText(entry.recordedTime);
  if (!recorded)
    throw std::runtime_error("'" + entry.recordedTime + "' is not a valid date and time");
  std::int64_t comparison = *recorded;
  // Records of the recorded second and before can never match; start after them.
  journal.seekRealtime(static_cast<std::uint64_t>(std::max<std::int64_t>(comparison + 1, 0)) *
                       1000000U);
  while (const auto found = journal.next()) {
    if (parts_.stopPending()) return;
    const EventRecord record = eventRecordFrom(*found);
    if (record.log != entry.logName || record.timeGenerated <= comparison ||
        eventName(record) != entry.eventName)
      continue;
    comparison = record.timeGenerated;
    EventAlert alert{entry.computerAddress, entry.logName,
                     entry.eventName,       std::string(eventTypeText(record.type)),
                     record.timeGenerated,  record.category,
                     record.eventId,        "N/A",
                     record.description,    entry.mailAddress,
                     entry.subject,         entry.body};
    if (record.uid)
      alert.userName = journal.accountName(*record.uid).value_or(std::to_string(*record.uid));
    // The time is stored before the mail goes out, so a record is never mailed twice.
    recordTime(entry, qm::dateTimeText(record.timeGenerated));
    sendAlert(alert);
  }
}

void EventWatchAgent::recordTime(const WatchedEntry& entry, const std::string& timeText) {
  // Only this event's time changes, in the file as it is now: what the console saved since the
  // check began stays.
  settingsFile_.update([&](DetectElement detect) {
    EventElement event =
        detect.eventDetect().find(entry.computerAddress).find(entry.logName).find(entry.eventName);
    if (!event || event.timeGenerated() == timeText) return false;
    event.setTimeGenerated(timeText);
    return true;
  });
}

void EventWatchAgent::sendAlert(const EventAlert& alert) {
  // The mail settings as the file has them now.
  SettingsDocument document = settingsFile_.load();
  const SettingsElement element = document.detect().settings();
  const SmtpServerElement server = element.smtpServer();
  const qm::Settings settings{server.address(), server.userId(), server.fromEmail(), server.port(),
                              30};
  const TimerOff timerOff(timer_);
  try {
    const EventAlertMail mail = composeEventAlert(alert, settings, parts_.heloName);
    parts_.mail.send(mail.server, mail.message);
  } catch (const std::exception& e) {
    parts_.systemLog.write(kServiceName, LogEntryType::Error,
                           std::string("SMTP Client Could not send mail: ") + e.what());
  }
}

}  // namespace logwell
