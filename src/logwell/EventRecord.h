#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JournalReader.h"

// How one journal entry reads as an event-log record, and the event name that identifies a watched
// event inside its log. Shared by the agent's check and the console's list of events.
//
//   log          SYSLOG_FACILITY (decimal, no leading zeros) by name; without it _TRANSPORT
//                kernel -> "kern", audit -> "auth", anything else -> "user"
//   time         __REALTIME_TIMESTAMP cut to whole seconds (UTC)
//   category     PRIORITY 0-7; absent or invalid -> 6
//   type         _TRANSPORT audit: "Audit failure" when the message says res=failed, else "Audit
//                succes"; otherwise PRIORITY 0-3 "Error", 4 "Warning", the rest "Information"
//   source       SYSLOG_IDENTIFIER, else _COMM, else "journal"
//   identifier   _AUDIT_TYPE of audit records, else the first 8 hex digits of MESSAGE_ID, else 0
//   user         _UID (the account name is looked up only for alerts)
//   description  MESSAGE
//
// Texts are UTF-8: a byte sequence that is not valid UTF-8, and a control character (other than
// TAB, LF and CR in the description), is replaced by U+FFFD, so that a record's texts can go into
// a settings file and a mail as they are.

namespace logwell {

enum class EventType { Succes, Error, Warning, Information, AuditSucces, AuditFailure };

// "Succes", "Error", "Warning", "Information", "Audit succes", "Audit failure".
std::string_view eventTypeText(EventType type);

struct EventRecord {
  std::string log;
  std::int64_t timeGenerated = 0;  // seconds since 1970-01-01 00:00:00 UTC
  std::uint32_t category = 6;
  EventType type = EventType::Information;
  std::string source;
  std::uint32_t eventId = 0;
  std::optional<std::uint32_t> uid;
  std::string description;

  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

// The journal fields the mapping reads.
const std::vector<std::string>& journalFields();

EventRecord eventRecordFrom(const qm::platform::JournalEntry& entry);

// "<category>: <source>  (<type text>)", e.g. "3: sshd  (Error)".
std::string eventName(std::uint32_t category, std::string_view source, EventType type);
std::string eventName(const EventRecord& record);

// The syslog facility names that are the logs: "kern", "user", ... "ftp", "ntp", "security",
// "console", "solaris-cron", "local0" ... "local7", by facility number.
const std::vector<std::string>& logNames();

// Journal matches ("FIELD=value", any of them) that select at least every entry of the log, for
// JournalReader::select; the log of each entry read must still be compared. Empty for "user" (its
// entries are told apart only by a missing field). nullopt for a name that is no log.
std::optional<std::vector<std::string>> journalMatchesFor(std::string_view log);

// Replaces invalid UTF-8 and control characters by U+FFFD (TAB, LF and CR stay when
// `keepLineBreaks`).
std::string cleanText(std::string_view bytes, bool keepLineBreaks);

}  // namespace logwell
