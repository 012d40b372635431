/*
 * Builds the texts and journal fields of the alert history entries. describe gives the one-line
 * summary, oneLine keeps a subject or address from breaking the entry's line, and utcText,
 * attemptsText and durationText word the times and counts. fields gives the MESSAGE_ID first, then
 * the alert's own fields, then the mail's subject, recipients and attempt count. Only a queued
 * mail's fields also carry its creation time. All times are rendered in UTC through gmtime_r.
 */
#include "common/AlertHistory.h"

#include <ctime>

namespace qm::history {

using platform::LogField;

namespace {

std::string recipientsOf(const std::vector<std::string>& recipients) {
  std::string text;
  for (const auto& recipient : recipients) text += (text.empty() ? "" : ", ") + recipient;
  return text;
}

// Takes seconds since the epoch, as QueuedMail::created holds them; for example 0 gives
// "1970-01-01T00:00:00Z".
std::string isoText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::vector<LogField> entryFields(std::string_view messageId,
                                  const std::vector<LogField>& alertFields,
                                  std::string_view subject, std::string_view recipients) {
  // MESSAGE_ID leads and subject and recipients follow the alert's fields; the callers append the
  // attempt count and creation time.
  std::vector<LogField> out{{"MESSAGE_ID", std::string(messageId)}};
  out.insert(out.end(), alertFields.begin(), alertFields.end());
  out.push_back({std::string(kSubject), std::string(subject)});
  out.push_back({std::string(kRecipients), std::string(recipients)});
  return out;
}

}  // namespace

std::string oneLine(std::string_view text) {
  std::string out(text);
  // Bytes from 0x80 up pass untouched, so UTF-8 text survives; TAB, CR and LF become blanks.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

std::string utcText(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

std::string attemptsText(int attempts) {
  return std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts");
}

std::string durationText(std::chrono::seconds duration) {
  const auto count = [](long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  // A negative duration counts as zero. For 11100 s the result is "3 hours" plus 11100/60%60 = 5
  // minutes. For 90061 s it is "1 day 1 hour", since 90061/3600 = 25 and 25 % 24 = 1. Seconds are
  // dropped from a minute on.
  const long long s = std::max<long long>(0, duration.count());
  if (s < 60) return count(s, "second");
  if (s < 3600) return count(s / 60, "minute");
  if (s < 86400) {
    const long long minutes = s / 60 % 60;
    return count(s / 3600, "hour") + (minutes ? " " + count(minutes, "minute") : "");
  }
  const long long hours = s / 3600 % 24;
  return count(s / 86400, "day") + (hours ? " " + count(hours, "hour") : "");
}

std::string describe(const QueuedMail& queued, bool withTime) {
  std::string text = "Mail \"" + oneLine(queued.mail.message.subject) + "\" to " +
                     oneLine(recipientsOf(queued.mail.envelopeRecipients));
  if (withTime)
    text += " (queued " + utcText(std::chrono::system_clock::from_time_t(queued.created)) + ")";
  return text;
}

std::string describe(const platform::MailMessage& message) {
  const std::string recipients = recipientsOf(message.recipients);
  // An empty recipient list reads " without recipients" rather than " to ".
  return "Mail \"" + oneLine(message.subject) + "\"" +
         (recipients.empty() ? " without recipients" : " to " + oneLine(recipients));
}

std::vector<LogField> fields(std::string_view messageId, const QueuedMail& queued) {
  auto out = entryFields(messageId, queued.fields, queued.mail.message.subject,
                         recipientsOf(queued.mail.envelopeRecipients));
  out.push_back({std::string(kAttempts), std::to_string(queued.attempts)});
  out.push_back({std::string(kCreated), isoText(queued.created)});
  return out;
}

std::vector<LogField> fields(std::string_view messageId, const platform::MailMessage& message,
                             const std::vector<LogField>& alertFields) {
  auto out = entryFields(messageId, alertFields, message.subject, recipientsOf(message.recipients));
  // A message that could not be composed was never tried, so its count is "0" and it carries no
  // QM_CREATED.
  out.push_back({std::string(kAttempts), "0"});
  return out;
}

}  // namespace qm::history
