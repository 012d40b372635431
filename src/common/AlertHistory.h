#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Outbox.h"
#include "platform/SystemLog.h"

// The names under which the journal keeps the history of alerts, so that
// `journalctl MESSAGE_ID=...` lists them and the consoles can show each entry's last alert.
// These are part of the product's interface: never change a value once released.

namespace qm::history {

// MESSAGE_ID of the entry written when an alert was delivered, when its delivery failed and it
// is kept for a later attempt (or, not stored, is left to the watch to hand over again), and when
// it was dropped (refused for good, too old, outbox full, or lost because it could be neither
// stored nor delivered).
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

// The entries' texts and fields.

// "Mail "<subject>" to <envelope recipients>", with " (queued <UTC time>)" when withTime.
std::string describe(const QueuedMail& queued, bool withTime);
// The same for a message that was never composed.
std::string describe(const platform::MailMessage& message);
// The fields of a history entry: MESSAGE_ID, the alert's own fields, and the subject,
// recipients, attempts and creation time of the mail.
std::vector<platform::LogField> fields(std::string_view messageId, const QueuedMail& queued);
std::vector<platform::LogField> fields(std::string_view messageId,
                                       const platform::MailMessage& message,
                                       const std::vector<platform::LogField>& alertFields);

// "2024-05-01 10:00:00 UTC"
std::string utcText(std::chrono::system_clock::time_point time);
// "1 attempt", "3 attempts"
std::string attemptsText(int attempts);
// "42 seconds", "1 minute", "3 hours 5 minutes", "2 days 1 hour"
std::string durationText(std::chrono::seconds duration);
// Text for one line of a journal entry: control characters become blanks.
std::string oneLine(std::string_view text);

}  // namespace qm::history
