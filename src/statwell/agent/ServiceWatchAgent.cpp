#include "statwell/agent/ServiceWatchAgent.h"

#include <ctime>
#include <map>
#include <stdexcept>
#include <string>

#include "common/AgentLogFile.h"
#include "common/AlertHistory.h"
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
      sender_({parts_.folder / kOutboxFolderName, parts_.mail, parts_.systemLog, kServiceName,
               [](const qm::platform::MailServer& server, std::string_view error) {
                 return "Could not send mail: " + std::string("Host :") + server.host + "\r\n" +
                        "Port :" + std::to_string(server.port) + "\r\n" +
                        "UserID:" + server.heloName + "\r\n" +
                        "Error message:" + std::string(error);
               },
               parts_.now}) {}

qm::platform::MailServer ServiceWatchAgent::mailServer(const qm::Settings& settings) {
  try {
    const auto server = composeAlert({}, {}, settings, {}, parts_.folder).server;
    passwordProblem_.clear();
    return server;
  } catch (const qm::platform::MailError& e) {
    // Said once; the alerts are kept meanwhile and go out once the password file is mended.
    if (passwordProblem_ != e.what()) {
      passwordProblem_ = e.what();
      log(LogEntryType::Error, e.what());
    }
    qm::Settings withoutPassword = settings;
    const std::string login = settings.smtpLogin;
    withoutPassword.smtpLogin.clear();
    auto server = composeAlert({}, {}, withoutPassword).server;
    server.login = login;
    server.caFile = settings.smtpCaFile;
    return server;
  }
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
  // Alerts kept from before the start go out beside the watch: a mail server that keeps the
  // agent waiting must not hold up the start that systemd waits for.
  sender_.useServer(mailServer(settings));
  sender_.start();
  parts_.systemLog.write(kServiceName, LogEntryType::Information, "Service started");
  writeLogLine(": Service started");
}

void ServiceWatchAgent::reportAbsence() {
  const std::string notice = parts_.settingsFile.takeAbsenceNotice();
  if (!notice.empty()) parts_.systemLog.write(kServiceName, LogEntryType::Warning, notice);
}

void ServiceWatchAgent::stop() {
  timer_.setEnabled(false);
  // A delivery under way is given up; its mail stays kept for the next start.
  sender_.stop();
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
  const qm::Settings settings = file.settings();
  // Mended mail settings reach the alerts kept from earlier passes too.
  // Read once a pass (the password file too), for the kept alerts and this pass's own.
  passServer_ = mailServer(settings);
  sender_.useServer(passServer_);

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
  std::map<std::string, bool> thisComputer;
  std::vector<std::size_t> local, remote;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& computer = entries[i].computerAddress;
    auto found = thisComputer.find(computer);
    if (found == thisComputer.end())
      found = thisComputer.emplace(computer, parts_.services.isThisComputer(computer)).first;
    (found->second ? local : remote).push_back(i);
  }
  checkEntries(entries, local, keys, settings, true);
  checkEntries(entries, remote, keys, settings, false);
}

void ServiceWatchAgent::checkEntries(const std::vector<WatchedService>& entries,
                                     const std::vector<std::size_t>& indexes,
                                     const std::vector<std::string>& keys,
                                     const qm::Settings& settings, bool thisMachine) {
  if (indexes.empty()) return;
  // The states of all entries at once: one round of bus calls instead of one per service.
  const States states = queryStates(entries, indexes, false);
  std::vector<Finding> findings;
  findings.reserve(indexes.size());
  for (std::size_t k = 0; k < indexes.size(); ++k) {
    // A computer that has not answered yet keeps its entries as they are until it does.
    if (states[k].pending) continue;
    const std::size_t i = indexes[k];
    findings.push_back(findChange(entries[i], i, keys[i], states[k].unit));
  }

  // Every alert of the pass is kept before any status is recorded: a stop in between loses none,
  // and the mail goes out beside the watch, which never waits for the server.
  std::vector<qm::Alert> alerts = composeAlerts(entries, findings, settings, thisMachine);
  if (!alerts.empty()) sender_.store(passServer_, std::move(alerts), qm::IfNotStored::ReportLost);

  for (const Finding& found : findings) {
    EntryMemory& memory = memory_[keys[found.index]];
    if (found.unit && !found.unit->invocationId.empty())
      memory.invocationId = found.unit->invocationId;
    if (entries[found.index].lastStatus != found.status)
      parts_.settingsFile.setLastStatus(found.index, found.status);
  }
}

ServiceWatchAgent::Finding ServiceWatchAgent::findChange(
    const WatchedService& entry, std::size_t index, const std::string& key,
    const std::optional<qm::platform::UnitProperties>& unit) {
  EntryMemory& memory = memory_[key];
  reportUnit(entry, memory, unit);
  Finding found{index, unit, qm::stateName(unit ? qm::stateNumber(*unit) : qm::kStateUnknown)};
  if (trace)
    trace(qm::longTimeText(std::time(nullptr)) + " " +
          (entry.computerAddress.empty() ? "(local)" : entry.computerAddress) + " " +
          entry.serviceName + ": " + found.status);

  // A run that is not the one seen last began in between: the unit stopped (or crashed) and was
  // started again between two passes. That is two changes, each alerted as chosen.
  WatchedService seen = entry;
  found.runChanged = unit && !unit->invocationId.empty() && !memory.invocationId.empty() &&
                     unit->invocationId != memory.invocationId && found.status != "STOPPED" &&
                     !entry.lastStatus.empty() && entry.lastStatus != "STOPPED" &&
                     entry.lastStatus != "UNKNOWN";
  if (found.runChanged) {
    found.endedRun = memory.invocationId;
    found.alertStop = shouldAlert(entry, "STOPPED");
    seen.lastStatus = "STOPPED";
  }
  found.alertStatus = shouldAlert(seen, found.status);
  return found;
}

std::vector<qm::Alert> ServiceWatchAgent::composeAlerts(const std::vector<WatchedService>& entries,
                                                        std::vector<Finding>& findings,
                                                        const qm::Settings& settings,
                                                        bool thisMachine) {
  // How the units that changed came to their states costs more to ask: only for those alerted.
  // Other computers told it with their states (a second question would cost a round trip).
  std::vector<std::size_t> asked;  // positions in `findings`
  std::vector<std::size_t> askedIndexes;
  for (std::size_t f = 0; thisMachine && f < findings.size(); ++f)
    if (findings[f].unit && (findings[f].alertStop || findings[f].alertStatus)) {
      asked.push_back(f);
      askedIndexes.push_back(findings[f].index);
    }
  std::vector<bool> dropped(findings.size(), false);
  if (!asked.empty()) {
    const States reasons = queryStates(entries, askedIndexes, true);
    for (std::size_t n = 0; n < asked.size(); ++n) {
      Finding& found = findings[asked[n]];
      const auto& told = reasons[n].unit;
      if (reasons[n].pending) {
        dropped[asked[n]] = true;  // asked again, whole, at the next pass
      } else if (told && qm::stateName(qm::stateNumber(*told)) == found.status) {
        found.unit = told;
      } else if (told) {
        // It moved on in between (restarted after a crash, say): how the run seen first ended
        // is in the journal, if anywhere.
        const WatchedService& entry = entries[found.index];
        if (const auto ended =
                parts_.services.endedRun(entry.computerAddress, qm::unitNameFor(entry.serviceName),
                                         found.unit->invocationId)) {
          found.unit->result = ended->result;
          found.unit->execMainCode = ended->execMainCode;
          found.unit->execMainStatus = ended->execMainStatus;
        }
        found.unit->restarts = told->restarts;
      }
    }
  }

  std::vector<qm::Alert> alerts;
  std::map<std::string, std::string> hostNames;  // by computer: asked once a pass
  const std::string time = qm::isoTimeText(std::chrono::system_clock::to_time_t(
      parts_.now ? parts_.now() : std::chrono::system_clock::now()));
  const auto alert = [&](const WatchedService& entry, const std::string& status,
                         std::string reason) {
    auto known = hostNames.find(entry.computerAddress);
    if (known == hostNames.end())
      known =
          hostNames
              .emplace(
                  entry.computerAddress,
                  parts_.services.hostName(entry.computerAddress).value_or(entry.computerAddress))
              .first;
    const ChangeFacts facts{std::move(reason), known->second, time};
    const std::vector<qm::platform::LogField> fields = {
        {std::string(qm::history::kComputer), entry.computerAddress},
        {std::string(qm::history::kService), entry.serviceName},
        {std::string(qm::history::kState), status}};
    try {
      // The message alone: the server, with its password, is the sender's (mailServer).
      qm::Settings withoutLogin = settings;
      withoutLogin.smtpLogin.clear();
      alerts.push_back({composeAlert(entry, status, withoutLogin, facts).message, fields});
    } catch (const std::exception& e) {
      parts_.systemLog.write(
          kServiceName, LogEntryType::Error,
          "Could not send mail: " + serverDescription(settings) + "Error message:" + e.what(),
          fields);
    }
  };
  for (std::size_t f = 0; f < findings.size(); ++f) {
    if (dropped[f]) continue;
    const Finding& found = findings[f];
    WatchedService entry = entries[found.index];
    const auto& unit = found.unit;
    if (found.runChanged) {
      if (found.alertStop) {
        std::string reason = "stopped and started again";
        if (unit->restarts > 0) {
          // The new run's properties say nothing of how the old one ended; the journal may.
          const auto ended = parts_.services.endedRun(
              entry.computerAddress, qm::unitNameFor(entry.serviceName), found.endedRun);
          reason = ended ? qm::stateReason(*ended) + ", restarted by systemd"
                         : "restarted by systemd after its process ended";
        }
        alert(entry, "STOPPED", std::move(reason));
      }
      entry.lastStatus = "STOPPED";
    }
    if (found.alertStatus) {
      std::string reason = unit ? qm::stateReason(*unit) : std::string();
      if (!unit)
        if (auto why = parts_.services.unreachableReason(entry.computerAddress)) reason = *why;
      alert(entry, found.status, std::move(reason));
    }
  }
  std::size_t f = 0;
  std::erase_if(findings, [&](const Finding&) { return dropped[f++]; });
  return alerts;
}

ServiceWatchAgent::States ServiceWatchAgent::queryStates(const std::vector<WatchedService>& entries,
                                                         const std::vector<std::size_t>& indexes,
                                                         bool reasons) {
  States states(indexes.size());
  std::map<std::string, std::vector<std::size_t>> byComputer;  // positions in `indexes`
  for (std::size_t k = 0; k < indexes.size(); ++k)
    byComputer[entries[indexes[k]].computerAddress].push_back(k);
  // One computer that does not answer must not hold up the others: they are asked together.
  std::vector<qm::platform::ServiceControl::ComputerUnits> requests;
  for (const auto& [computer, positions] : byComputer) {
    qm::platform::ServiceControl::ComputerUnits request{computer, {}, reasons};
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
    if (!reasons) reportReach(computer);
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

}  // namespace statwell
