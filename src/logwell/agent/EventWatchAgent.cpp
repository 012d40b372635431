#include "logwell/agent/EventWatchAgent.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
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

// Beside Logwell.xml: alerts that wait for the mail server.
constexpr char kOutboxFolderName[] = "Logwell.outbox";

// Closes the journal when a computer's entries are done, also after an error.
struct JournalOpen {
  qm::platform::JournalReader& journal;
  ~JournalOpen() { journal.close(); }
};

// At most this many computers are read at a time; a slow one occupies one thread, not the check.
constexpr std::size_t kMaxReaderThreads = 32;

}  // namespace

std::uint32_t checkIntervalMilliseconds(std::int32_t seconds) {
  constexpr std::int32_t kMaxSeconds = 2147483647 / 1000;
  if (seconds < 1 || seconds > kMaxSeconds)
    throw std::runtime_error("Invalid check interval: " + std::to_string(seconds) +
                             " seconds (allowed: 1 to " + std::to_string(kMaxSeconds) + ")");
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

  EntryKey key() const { return {computerAddress, logName, eventName}; }
};

// What reading one event's new records found, handed from its computer's thread to the check.
struct EventWatchAgent::Scan {
  bool baseline = false;
  std::string baselineTime;  // the time text of the log's last record; empty: none
  // The matching records, each with its cursor, in journal order.
  std::vector<std::pair<EventAlert, std::string>> alerts;
  std::optional<std::string> endCursor;  // the last record examined; nullopt: where it was
  std::string note;                      // said once in the journal (information)
  std::string error;                     // what ended the read early
};

EventWatchAgent::EventWatchAgent(EventWatchParts parts)
    : parts_(std::move(parts)),
      timer_(parts_.clock, [this] { checkEvents(); }),
      outbox_({parts_.folder / kOutboxFolderName, parts_.mail, parts_.systemLog, kServiceName}) {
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
  // A missing or unreadable interval is the settings reader's 30 seconds; one that can never run
  // (0, negative, too large) refuses the start, rather than leave an active agent that never
  // checks.
  std::int32_t seconds = 30;
  try {
    if (const SettingsElement settings = document.detect().settings())
      seconds = settings.checkInterval();
  } catch (const ConversionError&) {
  }
  std::uint32_t milliseconds = 0;
  try {
    milliseconds = checkIntervalMilliseconds(seconds);
  } catch (const std::exception& e) {
    const std::string text = std::string("Error") + e.what();
    parts_.systemLog.write(kServiceName, LogEntryType::Error, text);
    throw qm::StartRefused(text);
  }
  try {
    timer_.setInterval(milliseconds);
    timer_.setEnabled(true);
    clearRecordedTimes();
    parts_.systemLog.write(kServiceName, LogEntryType::Information, "Service started: ");
    writeLogLine(": Service started");
    // Alerts kept from before the start go out at the first check, not before systemd hears
    // that the start is done.
  } catch (const std::exception& e) {
    // The service runs on.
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
  positions_.clear();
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

void EventWatchAgent::flushOutbox() {
  if (outbox_.empty()) return;
  const TimerOff timerOff(timer_);
  try {
    SettingsDocument document = settingsFile_.load();
    const SmtpServerElement server = document.detect().settings().smtpServer();
    const qm::Settings settings{
        server.address(), server.userId(), server.fromEmail(), server.port(), 30,
        server.login(),   server.caFile()};
    outbox_.flush(composeEventAlert({}, settings, parts_.heloName, parts_.folder).server);
  } catch (const std::exception& e) {
    // Settings that name no usable server now: the mails wait for the next check.
    reportCheckError(e.what());
  }
}

void EventWatchAgent::checkEvents() {
  const TimerOff timerOff(timer_);
  flushOutbox();
  std::vector<WatchedEntry> entries;
  {
    SettingsDocument document = settingsFile_.load();
    for (const ComputerElement& computer : document.detect().eventDetect().items())
      for (const LogElement& log : computer.items())
        for (const EventElement& event : log.items())
          entries.push_back({computer.address(), log.name(), event.name(), event.mailAddress(),
                             event.subject(), event.body(), event.timeGenerated()});
  }
  // Where each event's reading goes on; none: a baseline. An event whose recorded time is not
  // the one the agent wrote was added anew (the console drops the time) or edited by hand.
  std::vector<std::optional<Position>> from(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto known = positions_.find(entries[i].key());
    if (known != positions_.end() && known->second.recordedTime == entries[i].recordedTime)
      from[i] = known->second;
  }

  // The runs of entries of one computer; each run is read on a thread of its own.
  struct Run {
    std::size_t first = 0;
    std::size_t end = 0;
    std::string openError;
    std::vector<Scan> scans;
  };
  std::vector<Run> runs;
  for (std::size_t first = 0; first < entries.size();) {
    std::size_t end = first;
    while (end < entries.size() && entries[end].computerAddress == entries[first].computerAddress)
      ++end;
    runs.push_back({first, end, {}, {}});
    first = end;
  }
  std::stop_source stopReading;
  const auto readRun = [&](Run& run) {
    try {
      const auto journal = parts_.newJournalReader(stopReading.get_token());
      journal->open(entries[run.first].computerAddress);
      const JournalOpen opened{*journal};
      for (std::size_t i = run.first; i < run.end; ++i) {
        if (stopReading.stop_requested()) return;
        run.scans.push_back(scanEntry(*journal, entries[i], from[i], stopReading.get_token()));
      }
    } catch (const std::exception& e) {
      run.openError = e.what();
    } catch (...) {
      run.openError = "Unknown error";
    }
  };
  {
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;
    std::atomic<std::size_t> nextRun{0};
    std::vector<std::jthread> threads;
    const std::size_t count = std::min(runs.size(), kMaxReaderThreads);
    for (std::size_t t = 0; t < count; ++t)
      threads.emplace_back([&] {
        for (std::size_t k = nextRun++; k < runs.size(); k = nextRun++) readRun(runs[k]);
        const std::lock_guard lock(mutex);
        ++done;
        finished.notify_all();
      });
    // The stop request is looked at while the computers are read, so that it ends their reads.
    std::unique_lock lock(mutex);
    while (!finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return done == count; }))
      if (parts_.stopPending()) stopReading.request_stop();
  }
  if (stopReading.stop_requested() || parts_.stopPending()) return;

  // Mails and recorded times in document order.
  std::map<EntryKey, Position> positions;
  for (const Run& run : runs) {
    if (!run.openError.empty()) {
      reportCheckError(run.openError);
      // Read from where they were at the next check.
      for (std::size_t i = run.first; i < run.end; ++i)
        if (from[i]) positions[entries[i].key()] = *from[i];
    }
    for (std::size_t k = 0; k < run.scans.size(); ++k) {
      const WatchedEntry& entry = entries[run.first + k];
      const Scan& scan = run.scans[k];
      Position position = from[run.first + k].value_or(Position{{}, entry.recordedTime});
      if (!scan.note.empty())
        parts_.systemLog.write(kServiceName, LogEntryType::Information, scan.note);
      if (scan.baseline && !scan.baselineTime.empty()) {
        recordTime(entry, scan.baselineTime);
        position.recordedTime = scan.baselineTime;
      }
      bool ended = false;
      try {
        for (const auto& [alert, cursor] : scan.alerts) {
          if (parts_.stopPending()) return;
          // The time is stored before the mail goes out.
          const std::string timeText = qm::dateTimeText(alert.timeGenerated);
          recordTime(entry, timeText);
          position = {cursor, timeText};
          positions[entry.key()] = position;
          sendAlert(alert);
        }
      } catch (const std::exception& e) {
        // The settings cannot carry a mail: the event's later records come again next time.
        reportCheckError(e.what());
        ended = true;
      }
      if (ended) continue;
      if (scan.endCursor) position.cursor = *scan.endCursor;
      // An error before anything was examined leaves a baseline to be taken again.
      if (!scan.baseline || scan.endCursor) positions[entry.key()] = position;
      if (!scan.error.empty()) reportCheckError(scan.error);
      if (parts_.stopPending()) return;
    }
  }
  positions_ = std::move(positions);
}

EventWatchAgent::Scan EventWatchAgent::scanEntry(qm::platform::JournalReader& journal,
                                                 const WatchedEntry& entry,
                                                 const std::optional<Position>& from,
                                                 std::stop_token stop) const {
  Scan scan;
  bool examined = false;
  try {
    const auto matches = journalMatchesFor(entry.logName);
    if (!matches)
      throw qm::platform::JournalError("The event log \"" + entry.logName +
                                       "\" does not exist on the computer \"" +
                                       entry.computerAddress + "\"");
    journal.select(*matches, journalFields());

    if (!from) {
      // Baseline: the log's last record; nothing is mailed. An empty log's reading starts at its
      // head, so that its first records are mailed.
      scan.baseline = true;
      journal.seekTail();
      std::string last;
      while (const auto found = journal.previous()) {
        if (last.empty()) last = journal.cursor();
        const EventRecord record = eventRecordFrom(*found);
        if (record.log != entry.logName) continue;
        scan.baselineTime = qm::dateTimeText(record.timeGenerated);
        break;
      }
      scan.endCursor = last;
      return scan;
    }

    bool fromTime = false;
    if (!from->cursor.empty() && !journal.seekAfterCursor(from->cursor)) {
      // The record is gone (rotated or vacuumed): read on from the recorded time.
      fromTime = true;
      journal.select(*matches, journalFields());
      scan.note = "The journal no longer holds the last record examined for the event \"" +
                  entry.eventName + "\" of the log \"" + entry.logName + "\" on the computer \"" +
                  entry.computerAddress + "\"; records are read from the recorded time \"" +
                  from->recordedTime + "\" on";
      if (!from->recordedTime.empty()) {
        const auto recorded = qm::parseDateTimeText(from->recordedTime);
        if (!recorded)
          throw std::runtime_error("'" + from->recordedTime + "' is not a valid date and time");
        // Records of the recorded second and before were examined.
        journal.seekRealtime(static_cast<std::uint64_t>(std::max<std::int64_t>(*recorded + 1, 0)) *
                             1000000U);
      }
    }
    while (!stop.stop_requested()) {
      const auto found = journal.next();
      if (!found) break;
      examined = true;
      const EventRecord record = eventRecordFrom(*found);
      if (record.log != entry.logName || eventName(record) != entry.eventName) continue;
      EventAlert alert{entry.computerAddress, entry.logName,
                       entry.eventName,       std::string(eventTypeText(record.type)),
                       record.timeGenerated,  record.category,
                       record.eventId,        "N/A",
                       record.description,    entry.mailAddress,
                       entry.subject,         entry.body};
      if (record.uid)
        alert.userName = journal.accountName(*record.uid).value_or(std::to_string(*record.uid));
      scan.alerts.emplace_back(std::move(alert), journal.cursor());
    }
    if (examined) {
      scan.endCursor = journal.cursor();
    } else if (fromTime) {
      // Nothing after the recorded time: go on from the log's last record.
      journal.seekTail();
      scan.endCursor = journal.previous() ? journal.cursor() : std::string();
    }
  } catch (const std::exception& e) {
    scan.error = e.what();
    if (examined) {
      try {
        scan.endCursor = journal.cursor();
      } catch (const std::exception&) {
      }
    }
  }
  return scan;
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
  const qm::Settings settings{
      server.address(), server.userId(), server.fromEmail(), server.port(), 30,
      server.login(),   server.caFile()};
  const TimerOff timerOff(timer_);
  try {
    const EventAlertMail mail = composeEventAlert(alert, settings, parts_.heloName, parts_.folder);
    outbox_.send(mail.server, mail.message);
  } catch (const std::exception& e) {
    parts_.systemLog.write(kServiceName, LogEntryType::Error,
                           std::string("SMTP Client Could not send mail: ") + e.what());
  }
}

}  // namespace logwell
