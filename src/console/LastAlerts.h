#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JournalReader.h"

namespace qm::console {

// A journal reader of its own for one reading off the window's thread.
using MakeJournalReader = std::function<std::unique_ptr<platform::JournalReader>()>;

// The last alert of one watched entry, from the alert history in the journal.
struct LastAlert {
  std::uint64_t realtimeMicroseconds = 0;
  std::string outcome;  // "delivered", "kept" (its delivery failed; tried again) or "dropped"
  std::string what;     // the state or the record time the alert reported
  std::string subject;
  std::string recipients;
};

// An entry's key fields as the history names them (computer and service; computer, log and
// event).
using AlertKey = std::vector<std::string>;

// The newest history entry of each watched entry that the agent `identifier` ("Statwell",
// "Logwell") wrote on this machine, read backwards from the journal's end over at most
// `maxEntries` history entries. `keyFields` name the entry (QM_COMPUTER, ...); `whatField` the
// state or time reported. Throws platform::JournalError.
std::map<AlertKey, LastAlert> readLastAlerts(platform::JournalReader& journal,
                                             std::string_view identifier,
                                             const std::vector<std::string>& keyFields,
                                             const std::string& whatField,
                                             std::size_t maxEntries = 20000);

// The grid cell of a last alert: "2026-12-13 10:11 STOPPED, delivered" in local time, and the
// tooltip with its subject and recipients.
QString lastAlertText(const LastAlert& alert);
QString lastAlertTip(const LastAlert& alert);

}  // namespace qm::console
