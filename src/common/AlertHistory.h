#pragma once

#include <string_view>

// The names under which the journal keeps the history of alerts, so that
// `journalctl MESSAGE_ID=...` lists them and the consoles can show each entry's last alert.
// These are part of the product's interface: never change a value once released.

namespace qm::history {

// MESSAGE_ID of the entry written when an alert was delivered, when its delivery failed and it
// is kept for a later attempt, and when it was dropped (refused for good, too old, outbox full,
// or lost because it could be neither stored nor delivered).
inline constexpr std::string_view kDelivered = "9af6a1ebd6cb414797c1c8b078d753e5";
inline constexpr std::string_view kKept = "299d8acb8690472499af612b88f5760d";
inline constexpr std::string_view kDropped = "c9f16f4d81c846cfa8393a52c18ee378";

// Fields naming the watched entry, as the settings file spells them. Both watches:
inline constexpr std::string_view kComputer = "QM_COMPUTER";
// The service watch:
inline constexpr std::string_view kService = "QM_SERVICE";
inline constexpr std::string_view kState = "QM_STATE";  // the status the alert reports
// The event watch:
inline constexpr std::string_view kLog = "QM_LOG";
inline constexpr std::string_view kEvent = "QM_EVENT";
inline constexpr std::string_view kRecordTime = "QM_RECORD_TIME";  // the record's time, ISO 8601
// Written by the sender on every history entry:
inline constexpr std::string_view kSubject = "QM_SUBJECT";
inline constexpr std::string_view kRecipients = "QM_RECIPIENTS";  // envelope addresses, ", "
inline constexpr std::string_view kAttempts = "QM_ATTEMPTS";
inline constexpr std::string_view kCreated = "QM_CREATED";  // when the alert was stored, ISO 8601

}  // namespace qm::history
