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
  if (seconds < 0 || seconds > kMaxSeconds)
    throw std::runtime_error("Invalid check interval: " + std::to_string(seconds) +
                             " seconds (allowed: 0 to " + std::to_string(kMaxSeconds) + ")");
  return static_cast<std::uint32_t>(seconds) * 1000U;
}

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
  outbox_.flush(composeAlert({}, {}, settings).server);
}

void ServiceWatchAgent::writeLogLine(const char* message) {
  qm::appendAgentLog(parts_.folder / "Log.txt", qm::longTimeText(std::time(nullptr)) + message);
}

void ServiceWatchAgent::start() {
  writeLogLine(": Attempting to start service");
  parts_.settingsFile.setPath((parts_.folder / "Statwell.xml").string());
  parts_.settingsFile.reloadIfChanged();
  reportAbsence();
  const qm::Settings settings = parts_.settingsFile.settings();
  timer_.setInterval(checkIntervalMilliseconds(settings.checkInterval));
  timer_.setEnabled(true);
  parts_.systemLog.write(kServiceName, LogEntryType::Information, "Service started");
  writeLogLine(": Service started");
  flushOutbox(settings);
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

void ServiceWatchAgent::checkServices() {
  auto& file = parts_.settingsFile;
  file.reloadIfChanged();
  reportAbsence();
  const qm::Settings settings = file.settings();
  timer_.setInterval(checkIntervalMilliseconds(settings.checkInterval));
  flushOutbox(settings);

  // Connections opened for this pass are dropped at its end, also when the pass fails.
  struct PassEnd {
    qm::platform::ServiceControl& services;
    ~PassEnd() { services.endPass(); }
  } passEnd{parts_.services};

  const std::vector<WatchedService> entries = file.watchedServices();

  // States are asked for all remaining entries of a computer at once (one round of bus calls
  // instead of one per service), and asked again after a mail, which may have taken a while.
  std::vector<int> states = queryStates(entries, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const WatchedService& entry = entries[i];
    const std::string status = qm::stateName(states[i]);
    if (trace)
      trace(qm::longTimeText(std::time(nullptr)) + " " +
            (entry.computerAddress.empty() ? "(local)" : entry.computerAddress) + " " +
            entry.serviceName + ": " + status);
    if (shouldAlert(entry, status)) {
      sendAlert(entry, status);
      if (i + 1 < entries.size()) states = queryStates(entries, i + 1);
    }
    if (entry.lastStatus != status)
      file.setLastStatus(entry.computerAddress, entry.serviceName, status);
  }
}

std::vector<int> ServiceWatchAgent::queryStates(const std::vector<WatchedService>& entries,
                                                size_t from) {
  std::vector<int> states(entries.size(), -1);
  std::map<std::string, std::vector<size_t>> byComputer;
  for (size_t i = from; i < entries.size(); ++i)
    byComputer[entries[i].computerAddress].push_back(i);
  // One computer that does not answer must not hold up the others: they are asked together.
  std::vector<std::pair<std::string, std::vector<std::string>>> requests;
  for (const auto& [computer, indexes] : byComputer) {
    std::vector<std::string> names;
    for (size_t i : indexes) names.push_back(entries[i].serviceName);
    requests.emplace_back(computer, std::move(names));
  }
  const auto answers = qm::queryServiceStatesOfComputers(parts_.services, requests);
  std::size_t request = 0;
  for (const auto& [computer, indexes] : byComputer) {
    reportReach(computer);
    const std::vector<int>& computerStates = answers[request++];
    for (size_t k = 0; k < indexes.size() && k < computerStates.size(); ++k)
      states[indexes[k]] = computerStates[k];
  }
  return states;
}

void ServiceWatchAgent::reportReach(const std::string& computer) {
  const std::optional<std::string> reason = parts_.services.unreachableReason(computer);
  if (!reason) {
    // The recovery of a computer that was reported gets an entry of its own.
    if (unreachableReported_.erase(computer) > 0) {
      const std::string text = "Reached the service manager" +
                               (computer.empty() ? std::string() : " of " + computer) + " again";
      parts_.systemLog.write(kServiceName, LogEntryType::Information, text);
      if (trace) trace(text);
    }
    return;
  }
  if (!unreachableReported_.insert(computer).second) return;
  const std::string text = "Could not reach the service manager" +
                           (computer.empty() ? std::string() : " of " + computer) + ": " + *reason;
  parts_.systemLog.write(kServiceName, LogEntryType::Error, text);
  if (trace) trace(text);
}

void ServiceWatchAgent::sendAlert(const WatchedService& entry, const std::string& status) {
  const qm::Settings settings = parts_.settingsFile.settings();
  // No pass may start while the server is being waited for; the period restarts after the send.
  struct TimerOff {
    qm::PollTimer& timer;
    explicit TimerOff(qm::PollTimer& t) : timer(t) { timer.setEnabled(false); }
    ~TimerOff() { timer.setEnabled(true); }
  } timerOff(timer_);
  const std::string server = serverDescription(settings);
  try {
    const AlertMail alert = composeAlert(entry, status, settings);
    outbox_.send(alert.server, alert.message);
  } catch (const std::exception& e) {
    parts_.systemLog.write(kServiceName, LogEntryType::Error,
                           "Could not send mail: " + server + "Error message:" + e.what());
  }
}

}  // namespace statwell
