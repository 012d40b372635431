#include "statwell/agent/ServiceWatchAgent.h"

#include <ctime>
#include <map>
#include <stdexcept>
#include <string>

#include "common/AgentLogFile.h"
#include "common/ServiceStatus.h"
#include "common/TimeFormat.h"
#include "statwell/agent/AlertMail.h"

namespace statwell {

using qm::platform::LogEntryType;

namespace {

// Beside Statwell.xml: alerts that wait for the mail server.
constexpr char kOutboxFolderName[] = "Statwell.outbox";

}  // namespace

bool shouldAlert(const WatchedService& entry, const std::string& status) {
  if (entry.lastStatus.empty() || entry.lastStatus == status) return false;
  if (status == "STOPPED") return entry.onStopped;
  if (status == "RUNNING") return entry.onRunning;
  if (status == "PAUSED") return entry.onPaused;
  if (status == "START/PENDING") return entry.onStartPending;
  if (status == "STOP/PENDING") return entry.onStopPending;
  if (status == "CONTINUE/PENDING") return entry.onContinuePending;
  if (status == "PAUSE/PENDING") return entry.onPausePending;
  return false;
}

std::uint32_t checkIntervalMilliseconds(std::int32_t seconds) {
  constexpr std::int64_t kMaxSeconds = 0xFFFFFFFFLL / 1000;
  if (seconds < 1 || seconds > kMaxSeconds)
    throw std::runtime_error("Invalid check interval: " + std::to_string(seconds) +
                             " seconds (allowed: 1 to " + std::to_string(kMaxSeconds) + ")");
  return static_cast<std::uint32_t>(seconds) * 1000U;
}

namespace {

// The identity of an entry across passes and reloads: its computer and service name as written,
// and which occurrence of the pair it is.
std::vector<std::string> entryKeys(const std::vector<WatchedService>& entries) {
  std::map<std::string, int> seen;
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const WatchedService& entry : entries) {
    std::string key = entry.computerAddress;
    key += '\0';
    key += entry.serviceName;
    key += '\0';
    const int occurrence = seen[key]++;
    keys.push_back(key + std::to_string(occurrence));
  }
  return keys;
}

std::string computerText(const std::string& computer) {
  return computer.empty() ? "this computer" : computer;
}

}  // namespace

ServiceWatchAgent::ServiceWatchAgent(Parts parts)
    : parts_(std::move(parts)),
      timer_(parts_.clock, [this] { checkServices(); }),
      outbox_({parts_.folder / kOutboxFolderName, parts_.mail, parts_.systemLog, kServiceName}) {}

void ServiceWatchAgent::flushOutbox(const qm::Settings& settings) {
  if (outbox_.empty()) return;
  // As for every mail: no pass starts meanwhile, and the period restarts after it.
  struct TimerOff {
    qm::PollTimer& timer;
    explicit TimerOff(qm::PollTimer& t) : timer(t) { timer.setEnabled(false); }
    ~TimerOff() { timer.setEnabled(true); }
  } timerOff(timer_);
  qm::platform::MailServer server;
  try {
    server = composeAlert({}, {}, settings, {}, parts_.folder).server;
  } catch (const qm::platform::MailError& e) {
    // A login without a usable password: the mails wait until it is there.
    log(LogEntryType::Error, e.what());
    return;
  }
  outbox_.flush(server);
}

void ServiceWatchAgent::writeLogLine(const char* message) {
  qm::appendAgentLog(parts_.folder / "Log.txt", qm::longTimeText(std::time(nullptr)) + message);
}

void ServiceWatchAgent::log(LogEntryType type, const std::string& text) {
  parts_.systemLog.write(kServiceName, type, text);
  if (trace) trace(text);
}

void ServiceWatchAgent::start() {
  writeLogLine(": Attempting to start service");
  parts_.settingsFile.setPath((parts_.folder / "Statwell.xml").string());
  parts_.settingsFile.reloadIfChanged();
  reportAbsence();
  const qm::Settings settings = parts_.settingsFile.settings();
  // An interval that cannot run ends the start: there is no working one to keep yet.
  timer_.setInterval(checkIntervalMilliseconds(settings.checkInterval));
  timer_.setEnabled(true);
  parts_.systemLog.write(kServiceName, LogEntryType::Information, "Service started");
  writeLogLine(": Service started");
  // Alerts kept from before the start go out at the first pass: a mail server that keeps the
  // agent waiting must not hold up the start that systemd waits for.
}

void ServiceWatchAgent::reportAbsence() {
  const std::string notice = parts_.settingsFile.takeAbsenceNotice();
  if (!notice.empty()) parts_.systemLog.write(kServiceName, LogEntryType::Warning, notice);
}

void ServiceWatchAgent::stop() {
  timer_.setEnabled(false);
  parts_.systemLog.write(kServiceName, LogEntryType::Information, "Service stopped");
  writeLogLine(": Service stopped");
}

void ServiceWatchAgent::reload() {
  parts_.settingsFile.reload();
  reportAbsence();
  applyInterval();
}

void ServiceWatchAgent::applyInterval() {
  const std::int32_t seconds = parts_.settingsFile.settings().checkInterval;
  try {
    timer_.setInterval(checkIntervalMilliseconds(seconds));
    refusedInterval_.reset();
  } catch (const std::exception& e) {
    if (refusedInterval_ == seconds) return;
    refusedInterval_ = seconds;
    log(LogEntryType::Error, std::string(e.what()) + "; the agent keeps checking every " +
                                 std::to_string(timer_.interval() / 1000) + " seconds");
  }
}

void ServiceWatchAgent::checkServices() {
  auto& file = parts_.settingsFile;
  file.reloadIfChanged();
  reportAbsence();
  applyInterval();
  flushOutbox(file.settings());

  // Connections opened for this pass are dropped at its end, also when the pass fails.
  struct PassEnd {
    qm::platform::ServiceControl& services;
    ~PassEnd() { services.endPass(); }
  } passEnd{parts_.services};

  const std::vector<WatchedService> entries = file.watchedServices();
  const std::vector<std::string> keys = entryKeys(entries);

  // Computers and entries that left the file are forgotten, connections to them closed.
  std::set<std::string> computers;
  for (const WatchedService& entry : entries) computers.insert(entry.computerAddress);
  parts_.services.keepComputers(computers);
  std::erase_if(unreachableReported_, [&](const auto& c) { return !computers.contains(c); });
  const std::set<std::string> present(keys.begin(), keys.end());
  std::erase_if(memory_, [&](const auto& m) { return !present.contains(m.first); });

  // This machine's entries first: a computer that keeps silent must not hold up their alerts.
  // Each part keeps file order.
  std::vector<std::size_t> local, remote;
  for (std::size_t i = 0; i < entries.size(); ++i)
    (parts_.services.isThisComputer(entries[i].computerAddress) ? local : remote).push_back(i);
  checkEntries(entries, local, keys);
  checkEntries(entries, remote, keys);
}

void ServiceWatchAgent::checkEntries(const std::vector<WatchedService>& entries,
                                     const std::vector<std::size_t>& indexes,
                                     const std::vector<std::string>& keys) {
  if (indexes.empty()) return;
  // States are asked for all remaining entries at once (one round of bus calls instead of one per
  // service), and asked again after a mail, which may have taken a while.
  States states = queryStates(entries, indexes, 0);
  for (std::size_t k = 0; k < indexes.size(); ++k) {
    const std::size_t i = indexes[k];
    const std::size_t mailsBefore = mailsSent_;
    // A computer that has not answered yet keeps its entries as they are until it does.
    if (states[k].pending) continue;
    checkEntry(entries[i], i, keys[i], states[k].unit);
    if (mailsSent_ != mailsBefore && k + 1 < indexes.size())
      states = queryStates(entries, indexes, k + 1);
  }
}

void ServiceWatchAgent::checkEntry(const WatchedService& listed, std::size_t index,
                                   const std::string& key,
                                   const std::optional<qm::platform::UnitProperties>& unit) {
  WatchedService entry = listed;
  EntryMemory& memory = memory_[key];
  reportUnit(entry, memory, unit);
  const std::string status = qm::stateName(unit ? qm::stateNumber(*unit) : qm::kStateUnknown);
  if (trace)
    trace(qm::longTimeText(std::time(nullptr)) + " " +
          (entry.computerAddress.empty() ? "(local)" : entry.computerAddress) + " " +
          entry.serviceName + ": " + status);

  // A run that is not the one seen last began in between: the unit stopped (or crashed) and was
  // started again between two passes. That is two changes, each alerted as chosen.
  if (unit && !unit->invocationId.empty() && !memory.invocationId.empty() &&
      unit->invocationId != memory.invocationId && status != "STOPPED" &&
      !entry.lastStatus.empty() && entry.lastStatus != "STOPPED" && entry.lastStatus != "UNKNOWN") {
    const std::string reason = unit->restarts > memory.restarts
                                   ? "restarted by systemd after its process ended"
                                   : "stopped and started again";
    if (shouldAlert(entry, "STOPPED")) sendAlert(entry, "STOPPED", reason);
    entry.lastStatus = "STOPPED";
    parts_.settingsFile.setLastStatus(index, entry.lastStatus);
  }
  if (unit) {
    if (!unit->invocationId.empty()) memory.invocationId = unit->invocationId;
    memory.restarts = unit->restarts;
  }

  if (shouldAlert(entry, status)) {
    std::string reason = unit ? qm::stateReason(*unit) : std::string();
    if (!unit)
      if (auto why = parts_.services.unreachableReason(entry.computerAddress)) reason = *why;
    sendAlert(entry, status, reason);
  }
  if (entry.lastStatus != status) parts_.settingsFile.setLastStatus(index, status);
}

ServiceWatchAgent::States ServiceWatchAgent::queryStates(const std::vector<WatchedService>& entries,
                                                         const std::vector<std::size_t>& indexes,
                                                         std::size_t from) {
  States states(indexes.size());
  std::map<std::string, std::vector<std::size_t>> byComputer;  // positions in `indexes`
  for (std::size_t k = from; k < indexes.size(); ++k)
    byComputer[entries[indexes[k]].computerAddress].push_back(k);
  // One computer that does not answer must not hold up the others: they are asked together.
  std::vector<qm::platform::ServiceControl::ComputerUnits> requests;
  for (const auto& [computer, positions] : byComputer) {
    qm::platform::ServiceControl::ComputerUnits request{computer, {}};
    for (std::size_t k : positions)
      request.units.push_back(qm::unitNameFor(entries[indexes[k]].serviceName));
    requests.push_back(std::move(request));
  }
  // Waiting beyond the next pass's time would only hold up this machine's entries in it.
  std::chrono::milliseconds wait(0);
  if (const auto deadline = timer_.deadline(); deadline && *deadline > parts_.clock.now())
    wait = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - parts_.clock.now());
  const auto answers = parts_.services.unitPropertiesOfComputersWithin(requests, wait);
  std::size_t request = 0;
  for (const auto& [computer, positions] : byComputer) {
    const auto& computerStates = answers[request++];
    if (!computerStates) {
      for (std::size_t k : positions) states[k].pending = true;
      continue;
    }
    reportReach(computer);
    for (std::size_t n = 0; n < positions.size() && n < computerStates->size(); ++n)
      states[positions[n]].unit = (*computerStates)[n];
  }
  return states;
}

void ServiceWatchAgent::reportReach(const std::string& computer) {
  const std::optional<std::string> reason = parts_.services.unreachableReason(computer);
  if (!reason) {
    // The recovery of a computer that was reported gets an entry of its own.
    if (unreachableReported_.erase(computer) > 0)
      log(LogEntryType::Information, "Reached the service manager" +
                                         (computer.empty() ? std::string() : " of " + computer) +
                                         " again");
    return;
  }
  if (!unreachableReported_.insert(computer).second) return;
  log(LogEntryType::Error, "Could not reach the service manager" +
                               (computer.empty() ? std::string() : " of " + computer) + ": " +
                               *reason);
}

void ServiceWatchAgent::reportUnit(const WatchedService& entry, EntryMemory& memory,
                                   const std::optional<qm::platform::UnitProperties>& unit) {
  const std::string unitName = qm::unitNameFor(entry.serviceName);
  const std::optional<std::string> error =
      parts_.services.unitError(entry.computerAddress, unitName);
  if (!error) {
    memory.errorReported.clear();
  } else if (memory.errorReported != *error) {
    memory.errorReported = *error;
    log(LogEntryType::Error, "The service manager of " + computerText(entry.computerAddress) +
                                 " answered with an error for " + unitName + ": " + *error);
  }
  if (!unit) return;  // not asked: nothing is known about the unit itself
  const bool notFound =
      qm::stateNumber(*unit) == qm::kStateUnknown && unit->loadState == "not-found";
  if (!notFound) {
    memory.notFoundReported = false;
  } else if (!memory.notFoundReported) {
    memory.notFoundReported = true;
    const std::string named = "\"" + entry.serviceName + "\"" +
                              (entry.serviceName == unitName ? "" : " (" + unitName + ")");
    log(LogEntryType::Warning,
        "The service " + named + " was not found on " + computerText(entry.computerAddress));
  }
}

void ServiceWatchAgent::sendAlert(const WatchedService& entry, const std::string& status,
                                  const std::string& reason) {
  ++mailsSent_;
  const qm::Settings settings = parts_.settingsFile.settings();
  // No pass may start while the server is being waited for; the period restarts after the send.
  struct TimerOff {
    qm::PollTimer& timer;
    explicit TimerOff(qm::PollTimer& t) : timer(t) { timer.setEnabled(false); }
    ~TimerOff() { timer.setEnabled(true); }
  } timerOff(timer_);
  const std::string server = serverDescription(settings);
  try {
    const AlertMail alert = composeAlert(entry, status, settings, reason, parts_.folder);
    outbox_.send(alert.server, alert.message);
  } catch (const std::exception& e) {
    parts_.systemLog.write(kServiceName, LogEntryType::Error,
                           "Could not send mail: " + server + "Error message:" + e.what());
  }
}

}  // namespace statwell
