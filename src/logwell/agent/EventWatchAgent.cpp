#include "logwell/agent/EventWatchAgent.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "common/AgentLogFile.h"
#include "common/AlertHistory.h"
#include "common/ErrorDetail.h"
#include "common/TimeFormat.h"
#include "common/XmlWriter.h"
#include "logwell/EventRecord.h"
#include "logwell/agent/ServiceNames.h"

namespace logwell {

using qm::platform::LogEntryType;

namespace {

// Beside Logwell.xml: alerts that wait for the mail server.
constexpr char kOutboxFolderName[] = "Logwell.outbox";

// At most this many computers are read at a time; a slow one occupies one thread, not the check.
constexpr std::size_t kMaxReaderThreads = 32;

// Closes the journal when a computer's reads are done, also after an error.
struct JournalOpen {
  qm::platform::JournalReader& journal;
  ~JournalOpen() { journal.close(); }
};

// The mapping's fields, and the host name the computer writes into its records.
const std::vector<std::string>& readFields() {
  static const std::vector<std::string> fields = [] {
    std::vector<std::string> all = journalFields();
    all.emplace_back("_HOSTNAME");
    return all;
  }();
  return fields;
}

std::size_t sizeOf(const qm::platform::JournalEntry& entry) {
  std::size_t bytes = 0;
  for (const auto& [name, value] : entry.fields) bytes += name.size() + value.size() + 2;
  return bytes;
}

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
};

// What the agent knows of one watched event (a log and an event name) of a computer.
struct EventWatchAgent::EventState {
  std::string fileTime;    // the recorded time the file holds as the agent wrote it
  std::string wantedTime;  // the time it shall hold: of the last alert, or of the baseline
  // An event added while its log was still being read up to the tail: records up to its
  // baseline record (this cursor, or failing that this time) are not its alerts.
  std::optional<std::string> skipThrough;
  std::uint64_t skipRealtime = 0;
};

// Where the reading of one log of a computer stands: after the record with this cursor (empty:
// at the log's head), the last record whose alerts are all safe.
struct EventWatchAgent::LogState {
  std::string cursor;
  std::uint64_t realtime = 0;  // the time of that record, to read on from should it be rotated away
  // Alerts already stored for records after the position ("cursor\nevent name"): a record that
  // comes again because an earlier one's alert could not be stored does not alert twice.
  std::set<std::string> storedAhead;
};

struct EventWatchAgent::ComputerState {
  bool busy = false;
  bool catchingUp = false;  // said in the journal; its end is said once too
  std::map<std::string, LogState> logs;
  std::map<std::pair<std::string, std::string>, EventState> events;
};

// One log's read within a check.
struct EventWatchAgent::LogRead {
  std::string name;
  std::vector<const WatchedEntry*> entries;  // file order
  std::vector<std::string> matches;
  LogState* state = nullptr;
  bool done = false;     // nothing more this check: at the tail, or stopped by an error
  bool more = false;     // stopped at a batch limit with records left
  bool inBatch = false;  // read in the current batch
  // Where the current batch ended: the last record examined.
  std::optional<std::string> endCursor;
  std::uint64_t endRealtime = 0;
};

// An alert found in a batch, with where it lies in its log.
struct EventWatchAgent::Pending {
  std::size_t log = 0;     // index into the computer's logs
  std::size_t entry = 0;   // index into the log's entries
  std::size_t record = 0;  // order of its record within the batch
  std::string cursor;
  std::string cursorBefore;  // the record examined before it (the position to keep)
  std::uint64_t realtimeBefore = 0;
  EventAlert alert;
};

// The computers one check started, counted down as each is done.
struct EventWatchAgent::CheckRun {
  std::size_t left = 0;
};

// A read ended by a stop request: nothing of it is stored.
class EventWatchAgent::ReadStopped : public std::exception {};

EventWatchAgent::EventWatchAgent(EventWatchParts parts)
    : parts_(std::move(parts)),
      timer_(parts_.clock, [this] { checkEvents(); }),
      sender_({parts_.folder / kOutboxFolderName, parts_.mail, parts_.systemLog, kServiceName,
               [](const qm::platform::MailServer&, std::string_view error) {
                 return "SMTP Client Could not send mail: " + std::string(error);
               }}) {
  settingsFile_.bind(parts_.folder / kSettingsFileName);
}

EventWatchAgent::~EventWatchAgent() {
  stopReads();
  sender_.stop();
}

void EventWatchAgent::report(std::string_view source, LogEntryType type, std::string_view text) {
  const std::lock_guard lock(outputMutex_);
  parts_.systemLog.write(source, type, text);
}

void EventWatchAgent::writeLogLine(const char* message) {
  qm::appendAgentLog(parts_.folder / "Log.txt", qm::longTimeText(std::time(nullptr)) + message);
}

void EventWatchAgent::start() {
  const std::filesystem::path& path = settingsFile_.path();
  if (!qm::platform::fileExists(path)) {
    const std::string text = "The file: \"" + path.string() + "\" does not exist!";
    report(kServiceName, LogEntryType::Error, text);
    report(kServiceName, LogEntryType::Error,
           "Create it with LogwellConsole (started from the same folder, it writes an empty one "
           "to add events and mail settings to), or copy the example Logwell.xml of the README "
           "there");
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
    report(kServiceName, LogEntryType::Error, text);
    throw qm::StartRefused(text);
  }
  try {
    timer_.setInterval(milliseconds);
    timer_.setEnabled(true);
    unparsable_.reset();
    // Reads left from before (a stop, a check ended by a stop request) end first.
    stopReads();
    {
      const std::lock_guard lock(mutex_);
      stopReads_ = std::stop_source();
    }
    if (parts_.startSender) sender_.start();
    clearRecordedTimes();
    report(kServiceName, LogEntryType::Information, "Service started");
    writeLogLine(": Service started");
    // Alerts kept from before the start go out from the sender, not before systemd hears that
    // the start is done.
  } catch (const std::exception& e) {
    // The service runs on.
    report(kServiceName, LogEntryType::Error, std::string("Error") + e.what());
    if (const std::string detail = qm::detailEntry(e); !detail.empty())
      report(kServiceName, LogEntryType::Error, detail);
  }
}

void EventWatchAgent::stop() {
  timer_.setEnabled(false);
  stopReads();
  sender_.stop();
  report(kServiceName, LogEntryType::Information, "Service stopped");
  writeLogLine(": Service stopped");
}

void EventWatchAgent::stopReads() {
  std::vector<std::jthread> readers;
  {
    const std::lock_guard lock(mutex_);
    stopReads_.request_stop();
    readers.swap(readers_);
    queue_.clear();
  }
  changed_.notify_all();
  // Each reader ends at its next step: a read in progress is ended by the stop token.
  readers.clear();
  const std::lock_guard lock(mutex_);
  for (auto& [address, computer] : computers_) computer.busy = false;
}

void EventWatchAgent::clearRecordedTimes() {
  {
    const std::lock_guard lock(mutex_);
    std::erase_if(computers_, [](const auto& computer) { return !computer.second.busy; });
  }
  const std::lock_guard lock(outputMutex_);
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

void EventWatchAgent::submit(std::function<void(std::stop_token)> job) {
  const std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  if (idleReaders_ == 0 && readers_.size() < kMaxReaderThreads) {
    readers_.emplace_back([this, stop = stopReads_.get_token()] {
      std::unique_lock lock(mutex_);
      for (;;) {
        ++idleReaders_;
        const bool work = changed_.wait(lock, stop, [this] { return !queue_.empty(); });
        --idleReaders_;
        if (!work) return;
        auto next = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        next(stop);
        lock.lock();
      }
    });
  } else {
    changed_.notify_one();
  }
}

qm::platform::MailServer EventWatchAgent::currentServer(qm::Settings* settingsOut) {
  SettingsDocument document = settingsFile_.load();
  const SmtpServerElement server = document.detect().settings().smtpServer();
  const qm::Settings settings{
      server.address(), server.userId(), server.fromEmail(), server.port(), 30,
      server.login(),   server.caFile()};
  if (settingsOut) *settingsOut = settings;
  return composeEventAlert({}, settings, parts_.heloName, parts_.folder).server;
}

void EventWatchAgent::checkEvents() {
  // The next check is due an interval after this one began.
  const auto due = timer_.deadline();
  std::vector<WatchedEntry> entries;
  try {
    SettingsDocument document = settingsFile_.load();
    for (const ComputerElement& computer : document.detect().eventDetect().items())
      for (const LogElement& log : computer.items())
        for (const EventElement& event : log.items())
          entries.push_back({computer.address(), log.name(), event.name(), event.mailAddress(),
                             event.subject(), event.body(), event.timeGenerated()});
    unparsable_.reset();
  } catch (const qm::XmlParseError&) {
    // Said once for each version of the file, not at every check.
    const auto stamp = qm::platform::fileStamp(settingsFile_.path());
    if (stamp && unparsable_ == stamp) return;
    unparsable_ = stamp;
    throw;
  }

  // Kept mails go through the server the file names now.
  try {
    sender_.useServer(currentServer());
  } catch (const std::exception& e) {
    if (sender_.waiting() > 0) report(parts_.executableName, LogEntryType::Error, e.what());
  }

  // Each computer's entries, in the order of its first appearance in the file.
  std::vector<std::pair<std::string, std::vector<WatchedEntry>>> computers;
  for (WatchedEntry& entry : entries) {
    auto found = std::find_if(computers.begin(), computers.end(),
                              [&](const auto& c) { return c.first == entry.computerAddress; });
    if (found == computers.end()) {
      computers.emplace_back(entry.computerAddress, std::vector<WatchedEntry>{});
      found = std::prev(computers.end());
    }
    found->second.push_back(std::move(entry));
  }

  const auto run = std::make_shared<CheckRun>();
  {
    const std::lock_guard lock(mutex_);
    // Computers no longer in the file are forgotten.
    std::erase_if(computers_, [&](const auto& known) {
      return !known.second.busy &&
             std::none_of(computers.begin(), computers.end(),
                          [&](const auto& c) { return c.first == known.first; });
    });
  }
  for (auto& [address, watched] : computers) {
    ComputerState* state = nullptr;
    {
      const std::lock_guard lock(mutex_);
      ComputerState& known = computers_[address];
      // Still being read from an earlier check: not read twice at once.
      if (known.busy) continue;
      known.busy = true;
      state = &known;
      ++run->left;
    }
    submit(
        [this, run, state, address = address, watched = std::move(watched)](std::stop_token stop) {
          try {
            readComputer(address, watched, *state, stop);
          } catch (const std::exception& e) {
            // Nothing may leave the thread.
            report(parts_.executableName, LogEntryType::Error, e.what());
          } catch (...) {
            report(parts_.executableName, LogEntryType::Error, "Unknown error");
          }
          {
            const std::lock_guard lock(mutex_);
            state->busy = false;
            --run->left;
          }
          changed_.notify_all();
        });
  }

  std::unique_lock lock(mutex_);
  while (run->left > 0) {
    if (parts_.stopPending()) {
      // The stop itself ends the reads; the check returns at once.
      stopReads_.request_stop();
      return;
    }
    if (due && parts_.clock.now() >= *due) return;
    changed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return run->left == 0; });
  }
}

bool EventWatchAgent::stopping(const std::stop_token& stop, const std::exception& error) const {
  return stop.stop_requested() || parts_.stopPending() ||
         dynamic_cast<const qm::platform::JournalStopped*>(&error) != nullptr;
}

void EventWatchAgent::readComputer(const std::string& address,
                                   const std::vector<WatchedEntry>& entries, ComputerState& state,
                                   std::stop_token stop) {
  const auto journal = parts_.newJournalReader(stop);
  try {
    journal->open(address);
  } catch (const std::exception& e) {
    // Read again from where it was at the next check.
    if (!stopping(stop, e)) report(parts_.executableName, LogEntryType::Error, e.what());
    return;
  }
  const JournalOpen opened{*journal};

  // The logs in file order, each read once for all of its watched events.
  std::vector<LogRead> logs;
  for (const WatchedEntry& entry : entries) {
    auto found = std::find_if(logs.begin(), logs.end(),
                              [&](const LogRead& l) { return l.name == entry.logName; });
    if (found == logs.end()) {
      logs.push_back({});
      found = std::prev(logs.end());
      found->name = entry.logName;
    }
    found->entries.push_back(&entry);
  }
  // What the file no longer names is forgotten.
  std::erase_if(state.logs, [&](const auto& known) {
    return std::none_of(logs.begin(), logs.end(),
                        [&](const LogRead& l) { return l.name == known.first; });
  });
  std::erase_if(state.events, [&](const auto& known) {
    return std::none_of(entries.begin(), entries.end(), [&](const WatchedEntry& e) {
      return e.logName == known.first.first && e.eventName == known.first.second;
    });
  });

  try {
    for (LogRead& log : logs) prepareLog(*journal, address, log, state, stop);
    for (std::size_t batch = 0; batch < parts_.limits.batchesPerCheck; ++batch) {
      std::vector<Pending> pending;
      bool anyRead = false;
      for (std::size_t i = 0; i < logs.size(); ++i) {
        logs[i].inBatch = !logs[i].done;
        if (logs[i].done) continue;
        anyRead = true;
        const std::size_t first = pending.size();
        readBatch(*journal, address, logs[i], state, pending, stop);
        for (std::size_t k = first; k < pending.size(); ++k) pending[k].log = i;
      }
      if (!anyRead) break;
      storeBatch(logs, pending, state);
      if (std::all_of(logs.begin(), logs.end(), [](const LogRead& l) { return l.done; })) break;
    }
  } catch (const ReadStopped&) {
    return;
  }
  if (stop.stop_requested()) return;
  writeRecordedTimes(address, state);

  const bool behind =
      std::any_of(logs.begin(), logs.end(), [](const LogRead& l) { return l.more; });
  const std::string computerText = "the computer \"" + address + "\"";
  if (behind && !state.catchingUp) {
    state.catchingUp = true;
    report(kServiceName, LogEntryType::Information,
           "The journal of " + computerText +
               " holds more new records than one check reads: it is catching up over the next "
               "checks");
  } else if (!behind && state.catchingUp) {
    state.catchingUp = false;
    report(kServiceName, LogEntryType::Information,
           "The journal of " + computerText + " has caught up");
  }
}

void EventWatchAgent::prepareLog(qm::platform::JournalReader& journal, const std::string& address,
                                 LogRead& log, ComputerState& state, std::stop_token stop) {
  const auto matches = journalMatchesFor(log.name);
  if (!matches) {
    log.done = true;
    report(parts_.executableName, LogEntryType::Error,
           "The event log \"" + log.name + "\" does not exist on the computer \"" + address + "\"");
    return;
  }
  log.matches = *matches;

  // Events whose recorded time is not the one the agent wrote were added anew (the console drops
  // the time) or edited by hand: they take a baseline.
  std::vector<EventState*> baselines;
  for (const WatchedEntry* entry : log.entries) {
    const auto key = std::make_pair(log.name, entry->eventName);
    auto known = state.events.find(key);
    if (known != state.events.end() && known->second.fileTime == entry->recordedTime) continue;
    if (known != state.events.end() &&
        std::find(baselines.begin(), baselines.end(), &known->second) != baselines.end())
      continue;
    EventState& fresh = state.events[key] = EventState{entry->recordedTime, {}, {}, 0};
    baselines.push_back(&fresh);
  }
  const auto known = state.logs.find(log.name);
  if (baselines.empty() && known != state.logs.end()) {
    log.state = &known->second;
    return;
  }

  try {
    // The log's last record: the baseline of its new events. An empty log's reading starts at
    // its head, so that its first records are mailed.
    journal.select(log.matches, readFields());
    journal.seekTail();
    std::string lastCursor;
    std::uint64_t lastRealtime = 0;
    std::string baselineTime;
    while (const auto found = journal.previous()) {
      if (lastCursor.empty()) {
        lastCursor = journal.cursor();
        lastRealtime = found->realtimeMicroseconds;
      }
      const EventRecord record = eventRecordFrom(*found);
      if (record.log != log.name) continue;
      baselineTime = qm::dateTimeText(record.timeGenerated);
      break;
    }
    const bool fresh = known == state.logs.end();
    if (fresh) {
      LogState& started = state.logs[log.name];
      started.cursor = lastCursor;
      started.realtime = lastRealtime;
      log.state = &started;
      // Nothing more to read this check: the baseline is the tail.
      log.done = true;
    } else {
      log.state = &known->second;
    }
    for (EventState* event : baselines) {
      event->wantedTime = baselineTime.empty() ? event->fileTime : baselineTime;
      if (!fresh && !lastCursor.empty() && lastCursor != log.state->cursor) {
        event->skipThrough = lastCursor;
        event->skipRealtime = lastRealtime;
      }
    }
  } catch (const qm::platform::JournalError& e) {
    // Taken again at the next check.
    log.done = true;
    for (EventState* event : baselines)
      for (auto it = state.events.begin(); it != state.events.end(); ++it)
        if (&it->second == event) {
          state.events.erase(it);
          break;
        }
    if (stopping(stop, e)) throw ReadStopped();
    report(parts_.executableName, LogEntryType::Error, e.what());
  }
}

void EventWatchAgent::readBatch(qm::platform::JournalReader& journal, const std::string& address,
                                LogRead& log, ComputerState& computer,
                                std::vector<Pending>& pending, std::stop_token stop) {
  LogState& state = *log.state;
  log.more = false;
  log.endCursor.reset();
  std::string before = state.cursor;
  std::uint64_t beforeRealtime = state.realtime;
  std::size_t examined = 0;
  std::size_t bytes = 0;
  bool fromTime = false;
  try {
    journal.select(log.matches, readFields());
    if (!state.cursor.empty() && !journal.seekAfterCursor(state.cursor)) {
      // The record is gone (rotated or vacuumed): read on from its time.
      fromTime = true;
      journal.select(log.matches, readFields());
      report(kServiceName, LogEntryType::Information,
             "The journal no longer holds the last record examined in the log \"" + log.name +
                 "\" on the computer \"" + address + "\"; records are read from \"" +
                 qm::dateTimeText(static_cast<std::int64_t>(state.realtime / 1000000U)) + "\" on");
      journal.seekRealtime(state.realtime + 1);
    }
    auto& events = computer.events;
    for (;;) {
      if (stop.stop_requested()) throw ReadStopped();
      if (examined >= parts_.limits.batchRecords || bytes >= parts_.limits.batchBytes) {
        log.more = true;
        break;
      }
      const auto found = journal.next();
      if (!found) break;
      ++examined;
      bytes += sizeOf(*found);
      const std::string cursor = journal.cursor();
      const EventRecord record = eventRecordFrom(*found);
      if (record.log == log.name) {
        const std::string name = eventName(record);
        for (std::size_t i = 0; i < log.entries.size(); ++i) {
          const WatchedEntry& entry = *log.entries[i];
          if (entry.eventName != name) continue;
          EventState& event = events[{log.name, entry.eventName}];
          if (event.skipThrough) continue;
          if (state.storedAhead.erase(cursor + "\n" + entry.eventName)) continue;
          EventAlert alert{entry.computerAddress, entry.logName,
                           entry.eventName,       std::string(eventTypeText(record.type)),
                           record.timeGenerated,  record.category,
                           record.eventId,        "N/A",
                           record.description,    entry.mailAddress,
                           entry.subject,         entry.body};
          alert.hostName = std::string(found->field("_HOSTNAME").value_or(address));
          if (record.uid)
            alert.userName = journal.accountName(*record.uid).value_or(std::to_string(*record.uid));
          pending.push_back({0, i, examined, cursor, before, beforeRealtime, std::move(alert)});
        }
      }
      // Events added while the log was behind begin after their baseline record.
      for (const WatchedEntry* entry : log.entries) {
        EventState& event = events[{log.name, entry->eventName}];
        if (event.skipThrough &&
            (*event.skipThrough == cursor || found->realtimeMicroseconds > event.skipRealtime))
          event.skipThrough.reset();
      }
      before = cursor;
      beforeRealtime = found->realtimeMicroseconds;
      log.endCursor = cursor;
      log.endRealtime = found->realtimeMicroseconds;
    }
    if (examined == 0 && fromTime) {
      // Nothing after that time: go on from the log's last record.
      journal.seekTail();
      if (const auto last = journal.previous()) {
        log.endCursor = journal.cursor();
        log.endRealtime = last->realtimeMicroseconds;
      } else {
        log.endCursor = std::string();
        log.endRealtime = 0;
      }
    }
  } catch (const ReadStopped&) {
    throw;
  } catch (const std::exception& e) {
    // What was examined before the error is stored; the rest comes at the next check.
    if (stopping(stop, e)) throw ReadStopped();
    log.more = false;
    log.done = true;
    report(parts_.executableName, LogEntryType::Error, e.what());
    return;
  }
  if (!log.more) log.done = true;
}

void EventWatchAgent::storeBatch(std::vector<LogRead>& logs, std::vector<Pending>& pending,
                                 ComputerState& state) {
  // In the file's order: log, event, then record.
  std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
    return a.log != b.log ? a.log < b.log : a.entry < b.entry;
  });
  std::vector<bool> safe(pending.size(), false);
  if (!pending.empty()) {
    try {
      qm::Settings settings;
      const qm::platform::MailServer server = currentServer(&settings);
      std::vector<qm::Alert> alerts;
      alerts.reserve(pending.size());
      for (const Pending& p : pending) {
        const EventAlertMail mail =
            composeEventAlert(p.alert, settings, parts_.heloName, parts_.folder);
        alerts.push_back(
            {mail.message,
             {{std::string(qm::history::kComputer), p.alert.computerAddress},
              {std::string(qm::history::kLog), p.alert.logName},
              {std::string(qm::history::kEvent), p.alert.eventName},
              {std::string(qm::history::kRecordTime), qm::isoTimeText(p.alert.timeGenerated)}}});
      }
      std::vector<qm::StoreOutcome> outcomes;
      {
        const std::lock_guard lock(outputMutex_);
        outcomes = sender_.store(server, std::move(alerts), qm::IfNotStored::CallerRetries);
      }
      for (std::size_t i = 0; i < pending.size() && i < outcomes.size(); ++i)
        safe[i] = outcomes[i] != qm::StoreOutcome::NotStored;
    } catch (const std::exception& e) {
      // The settings cannot carry a mail now (an unusable port, a file being written): these
      // records come again at the next check.
      report(parts_.executableName, LogEntryType::Error, e.what());
      if (const std::string detail = qm::detailEntry(e); !detail.empty())
        report(parts_.executableName, LogEntryType::Error, detail);
    }
  }

  for (std::size_t l = 0; l < logs.size(); ++l) {
    LogRead& log = logs[l];
    if (!log.state || !log.inBatch) continue;
    // The first record, in journal order, whose alert is not safe.
    std::optional<std::size_t> firstUnsafe;
    for (std::size_t i = 0; i < pending.size(); ++i)
      if (pending[i].log == l && !safe[i] &&
          (!firstUnsafe || pending[i].record < pending[*firstUnsafe].record))
        firstUnsafe = i;
    if (firstUnsafe) {
      const Pending& stuck = pending[*firstUnsafe];
      log.state->cursor = stuck.cursorBefore;
      log.state->realtime = stuck.realtimeBefore;
      // Read again from there at the next check; what was stored after it is not alerted twice.
      for (std::size_t i = 0; i < pending.size(); ++i)
        if (pending[i].log == l && safe[i] && pending[i].record > stuck.record)
          log.state->storedAhead.insert(pending[i].cursor + "\n" +
                                        log.entries[pending[i].entry]->eventName);
      // Not a backlog: the failure, reported already, holds the log up until it passes.
      log.done = true;
      log.more = false;
    } else if (log.endCursor) {
      log.state->cursor = *log.endCursor;
      log.state->realtime = log.endRealtime;
      if (!log.more) log.state->storedAhead.clear();
    }
    // The recorded time of each event is that of its last safe alert.
    for (std::size_t i = 0; i < pending.size(); ++i)
      if (pending[i].log == l && safe[i])
        state.events[{log.name, log.entries[pending[i].entry]->eventName}].wantedTime =
            qm::dateTimeText(pending[i].alert.timeGenerated);
  }
}

void EventWatchAgent::writeRecordedTimes(const std::string& address, ComputerState& state) {
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> changes;
  for (const auto& [key, event] : state.events)
    if (!event.wantedTime.empty() && event.wantedTime != event.fileTime)
      changes.emplace_back(key, event.wantedTime);
  if (changes.empty()) return;
  try {
    // Only these events' times change, in the file as it is now: what the console saved since
    // the check began stays.
    const std::lock_guard lock(outputMutex_);
    settingsFile_.update([&](DetectElement detect) {
      bool changed = false;
      const ComputerElement computer = detect.eventDetect().find(address);
      for (const auto& [key, time] : changes) {
        EventElement event = computer.find(key.first).find(key.second);
        if (!event || event.timeGenerated() == time) continue;
        event.setTimeGenerated(time);
        changed = true;
      }
      return changed;
    });
  } catch (const std::exception& e) {
    // The positions stay; the times are written at a later check.
    report(parts_.executableName, LogEntryType::Error, e.what());
    return;
  }
  for (const auto& [key, time] : changes) state.events[key].fileTime = time;
}

}  // namespace logwell
