#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/AgentHost.h"
#include "common/AlertSender.h"
#include "common/PollTimer.h"
#include "logwell/SettingsFile.h"
#include "logwell/agent/EventAlert.h"
#include "platform/Clock.h"
#include "platform/FileIo.h"
#include "platform/JournalReader.h"
#include "platform/MailTransport.h"
#include "platform/SystemLog.h"

namespace logwell {

// Check interval (seconds) to timer milliseconds: 1 to 2147483 seconds, whose milliseconds fit a
// 32-bit signed value; anything else (0 would never check) throws.
std::uint32_t checkIntervalMilliseconds(std::int32_t seconds);

// How much of a log one check reads: batches of at most `batchRecords` records or `batchBytes`
// bytes of fields, at most `batchesPerCheck` of them. A backlog larger than that drains over the
// following checks.
struct ReadLimits {
  std::size_t batchRecords = 5000;
  std::size_t batchBytes = 16 * 1024 * 1024;
  std::size_t batchesPerCheck = 4;
};

struct EventWatchParts {
  // Makes a journal reader. Every computer is read on a thread of its own, each with a reader of
  // its own; a stop request (the token) ends a read in progress at once.
  std::function<std::unique_ptr<qm::platform::JournalReader>(std::stop_token)> newJournalReader;
  qm::platform::MailTransport& mail;
  qm::platform::SystemLog& systemLog;
  const qm::platform::Clock& clock;
  std::filesystem::path folder;  // the executable's folder: Logwell.xml and Log.txt live here
  std::string executableName;    // the source of the entries for errors inside a check
  std::string heloName;          // this computer's name, for EHLO
  // True while a stop request waits for the check to end: the check then returns at once and the
  // reads in progress are ended.
  std::function<bool()> stopPending = [] { return false; };
  ReadLimits limits = {};
  // Whether start() starts the sender's thread; tests deliver with alertSender().deliverPending().
  bool startSender = true;
};

// The event watch's service object: start and stop handlers and the check.
class EventWatchAgent : public qm::AgentService {
 public:
  explicit EventWatchAgent(EventWatchParts parts);
  ~EventWatchAgent() override;

  void start() override;
  void stop() override;
  qm::PollTimer& timer() override { return timer_; }

  // One check: every watched event against the records of its log that were not examined yet.
  // Each computer is read on a thread of its own, one read of each log serving all its watched
  // events, and its alerts are stored in the outbox as soon as its records are read. The check
  // returns when every computer it started is done, when the next check is due (a computer still
  // being read then is not read again until it is done) or when a stop is pending. A computer or
  // log that cannot be read is reported and the others go on.
  void checkEvents();

  // Forgets every recorded time and journal position, so the next check takes a new baseline.
  void clearRecordedTimes();

  qm::AlertSender& alertSender() { return sender_; }

 private:
  struct WatchedEntry;
  struct EventState;
  struct LogState;
  struct ComputerState;
  struct LogRead;
  struct Pending;
  struct CheckRun;
  class ReadStopped;

  // Reads one computer's watched logs and stores their alerts; runs on a reader thread.
  void readComputer(const std::string& address, const std::vector<WatchedEntry>& entries,
                    ComputerState& state, std::stop_token stop);
  // Positions the log's read for its next batch; false when it cannot go on this check.
  void prepareLog(qm::platform::JournalReader& journal, const std::string& address, LogRead& log,
                  ComputerState& state, std::stop_token stop);
  // Stores the batch's alerts and moves each log's position past what is safe.
  void readBatch(qm::platform::JournalReader& journal, const std::string& address, LogRead& log,
                 ComputerState& computer, std::vector<Pending>& pending, std::stop_token stop);
  void storeBatch(std::vector<LogRead>& logs, std::vector<Pending>& pending, ComputerState& state);
  void writeRecordedTimes(const std::string& address, ComputerState& state);
  // The mail server the settings file names now. Throws what reading it throws.
  qm::platform::MailServer currentServer(qm::Settings* settings = nullptr);

  // Whether a read's error comes from a stop rather than from the journal.
  bool stopping(const std::stop_token& stop, const std::exception& error) const;
  void report(std::string_view source, qm::platform::LogEntryType type, std::string_view text);
  void writeLogLine(const char* message);
  void submit(std::function<void(std::stop_token)> job);
  void stopReads();

  EventWatchParts parts_;
  SettingsFile settingsFile_;
  qm::PollTimer timer_;
  qm::AlertSender sender_;
  // The stamp of a settings file that could not be parsed, so that it is said once per version.
  std::optional<qm::platform::FileStamp> unparsable_;

  // Guards computers_' structure and the reader threads' queue; a computer's state belongs to the
  // thread that reads it while it is busy.
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, ComputerState> computers_;  // in memory only: a start takes a baseline
  std::deque<std::function<void(std::stop_token)>> queue_;
  std::vector<std::jthread> readers_;
  std::size_t idleReaders_ = 0;
  std::stop_source stopReads_;
  // Serialises what the reader threads write: system-log entries, stores, the settings file.
  std::mutex outputMutex_;
};

}  // namespace logwell
