/*
 * Each timer tick runs one pass, and the pass is driven by the agent's settings file object. It
 * reloads the file, reapplies the check interval and reads every watched service. It asks each
 * computer for its states in one batch and mails when a state change matches the entry's chosen
 * events. Afterwards it writes the new status back into the working copy. ServiceStart must run
 * first: it points the file object at Statwell.xml and enables the timer that calls
 * CheckTimerTimer.
 */
#include "statwell/agent/udmMain.h"

#include <ctime>
#include <map>
#include <stdexcept>
#include <string>

#include "common/AgentLogFile.h"
#include "common/TimeFormat.h"
#include "statwell/agent/AlertMail.h"
#include "statwell/agent/cwinsrvc.h"

namespace statwell {

using qm::platform::EventType;

bool ShouldSendMail(const TServiceRecord& entry, const std::string& status) {
  // An empty LastStatus means the service has not been seen before, so its first observed status
  // never mails; an unchanged status never mails either.
  if (entry.LastStatus.empty() || entry.LastStatus == status) return false;
  if (status == "STOPPED") return entry.OnStopped;
  if (status == "RUNNING") return entry.OnRunning;
  if (status == "PAUSED") return entry.OnPaused;
  if (status == "START/PENDING") return entry.OnStartPending;
  if (status == "STOP/PENDING") return entry.OnStopPending;
  if (status == "CONTINUE/PENDING") return entry.OnContinuePending;
  if (status == "PAUSE/PENDING") return entry.OnPausePending;
  // A status outside the seven named states, such as one the code lookup could not map, never
  // mails.
  return false;
}

std::uint32_t checkIntervalMilliseconds(std::int32_t seconds) {
  // Integer division gives 4294967 seconds, and 4294967 * 1000 = 4294967000 still fits in 32 bits,
  // so the product below cannot overflow.
  constexpr std::int64_t kMaxSeconds = 0xFFFFFFFFLL / 1000;
  if (seconds < 0 || seconds > kMaxSeconds)
    throw std::runtime_error("Invalid check interval: " + std::to_string(seconds) +
                             " seconds (allowed: 0 to " + std::to_string(kMaxSeconds) + ")");
  return static_cast<std::uint32_t>(seconds) * 1000U;
}

TStatwell::TStatwell(StatwellParts parts)
    : parts_(std::move(parts)), CheckTimer(parts_.clock, [this] { CheckTimerTimer(); }) {}

void TStatwell::writeLogLine(const char* message) {
  qm::WriteLog(parts_.folder / "Log.txt", qm::longTimeText(std::time(nullptr)) + message);
}

void TStatwell::ServiceStart() {
  writeLogLine(": Attempting to start service");
  // Setting the path creates the file from the default document when it is missing, so the refresh
  // that follows always has a file to read.
  parts_.dmXmlfile.setXmlFilPlacering((parts_.folder / "Statwell.xml").string());
  parts_.dmXmlfile.refreshXml();
  TSettingsRecord settings;
  parts_.dmXmlfile.getSettings(settings);
  // An invalid interval throws here, before the timer is enabled, so the service does not start
  // polling.
  CheckTimer.setInterval(checkIntervalMilliseconds(settings.CheckInterval));
  CheckTimer.setEnabled(true);
  parts_.eventLog.write(kServiceName, EventType::Information, "Service started");
  writeLogLine(": Service started");
}

void TStatwell::ServiceStop() {
  CheckTimer.setEnabled(false);
  parts_.eventLog.write(kServiceName, EventType::Information, "Service stopped");
  writeLogLine(": Service stopped");
}

void TStatwell::CheckTimerTimer() {
  auto& xml = parts_.dmXmlfile;
  xml.refreshXml();
  TSettingsRecord settings;
  xml.getSettings(settings);
  // The interval is reapplied on every pass, so an edited checkinterval takes effect from the next
  // period on.
  CheckTimer.setInterval(checkIntervalMilliseconds(settings.CheckInterval));

  // Connections opened for this pass are dropped at its end, also when the pass fails.
  struct PassEnd {
    qm::platform::ServiceControl& services;
    ~PassEnd() { services.endPass(); }
  } passEnd{parts_.services};

  // The list is copied into entries so that setLastStatus calls during the loop do not change the
  // records being compared.
  agent::TServiceRecordList list(xml);
  std::vector<TServiceRecord> entries(static_cast<size_t>(list.GetCount()));
  for (int i = 0; i < list.GetCount(); ++i) list.getService(i, entries[static_cast<size_t>(i)]);

  // States are asked for all remaining entries of a computer at once (one round of bus calls
  // instead of one per service), and asked again after a mail, which may have taken a while.
  std::vector<int> states = queryStates(entries, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const TServiceRecord& entry = entries[i];
    const std::string status = ServiceGetStrCode(states[i]);
    if (trace)
      trace(qm::longTimeText(std::time(nullptr)) + " " +
            (entry.ComputerAddress.empty() ? "(local)" : entry.ComputerAddress) + " " +
            entry.ServiceName + ": " + status);
    if (ShouldSendMail(entry, status)) {
      SendMail(entry, status);
      // Only entries after i are asked again; earlier states are no longer read, so their -1
      // placeholders do no harm.
      if (i + 1 < entries.size()) states = queryStates(entries, i + 1);
    }
    // Writing only on change keeps the working copy untouched for steady services.
    if (entry.LastStatus != status)
      xml.setLastStatus(entry.ComputerAddress, entry.ServiceName, status);
  }
}

std::vector<int> TStatwell::queryStates(const std::vector<TServiceRecord>& entries, size_t from) {
  // Entries before `from`, and any the computer gave no answer for, keep -1.
  std::vector<int> states(entries.size(), -1);
  std::map<std::string, std::vector<size_t>> byComputer;
  // The map groups entries by computer address and runs the groups in sorted address order, while
  // answers still land at each entry's file position.
  for (size_t i = from; i < entries.size(); ++i)
    byComputer[entries[i].ComputerAddress].push_back(i);
  for (const auto& [computer, indexes] : byComputer) {
    std::vector<std::string> names;
    for (size_t i : indexes) names.push_back(entries[i].ServiceName);
    const std::vector<int> answers = ServiceGetStatuses(parts_.services, computer, names);
    // Answers are matched to names by position; a shorter answer list leaves the tail at -1.
    for (size_t k = 0; k < indexes.size() && k < answers.size(); ++k)
      states[indexes[k]] = answers[k];
  }
  return states;
}

void TStatwell::SendMail(const TServiceRecord& entry, const std::string& status) {
  TSettingsRecord settings;
  parts_.dmXmlfile.getSettings(settings);
  // No pass may start while the server is being waited for; the period restarts after the send.
  struct TimerOff {
    qm::PollTimer& timer;
    explicit TimerOff(qm::PollTimer& t) : timer(t) { timer.setEnabled(false); }
    ~TimerOff() { timer.setEnabled(true); }
  } timerOff(CheckTimer);
  const std::string server = serverDescription(settings);
  try {
    const AlertMail alert = composeAlert(entry, status, settings);
    parts_.mail.send(alert.server, alert.message);
  } catch (const std::exception& e) {
    parts_.eventLog.write(kServiceName, EventType::Error,
                          "Could not send mail: " + server + "Error message:" + e.what());
  }
}

}  // namespace statwell
