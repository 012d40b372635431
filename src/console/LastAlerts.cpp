/*
 * Reads the alert history from the journal and formats it for the grid. readLastAlerts opens the
 * given reader and restricts it to the three outcome message ids and the fields it needs. It then
 * walks backwards from the end and keeps, for each key, the first entry it meets, which is the
 * newest; the reader is closed on every exit. lastAlertText and lastAlertTip turn one such entry
 * into the cell text and its tooltip, in local time.
 */
#include "console/LastAlerts.h"

#include <QDateTime>
#include <QTimeZone>

#include "common/AlertHistory.h"

namespace qm::console {

std::map<AlertKey, LastAlert> readLastAlerts(platform::JournalReader& journal,
                                             std::string_view identifier,
                                             const std::vector<std::string>& keyFields,
                                             const std::string& whatField, std::size_t maxEntries) {
  // Closes the journal however the function leaves, including when select or previous throws.
  struct Closing {
    platform::JournalReader& journal;
    ~Closing() { journal.close(); }
  };
  journal.open("");
  const Closing closing{journal};
  const std::pair<std::string_view, const char*> outcomes[] = {
      {history::kDelivered, "delivered"}, {history::kKept, "kept"}, {history::kDropped, "dropped"}};
  std::vector<std::string> matches;
  for (const auto& [id, name] : outcomes) matches.push_back("MESSAGE_ID=" + std::string(id));
  std::vector<std::string> fields = keyFields;
  for (std::string_view f : {std::string_view("MESSAGE_ID"), std::string_view("SYSLOG_IDENTIFIER"),
                             history::kSubject, history::kRecipients})
    fields.emplace_back(f);
  fields.push_back(whatField);
  journal.select(matches, fields);
  journal.seekTail();

  std::map<AlertKey, LastAlert> last;
  // maxEntries counts every entry read, including entries of other agents that are skipped below.
  for (std::size_t read = 0; read < maxEntries; ++read) {
    const auto entry = journal.previous();
    if (!entry) break;
    if (entry->field("SYSLOG_IDENTIFIER") != identifier) continue;
    AlertKey key;
    // A missing key field becomes "", so every entry lacking it shares one key.
    for (const std::string& f : keyFields) key.emplace_back(entry->field(f).value_or(""));
    if (last.contains(key)) continue;  // a newer one is there
    LastAlert alert;
    alert.realtimeMicroseconds = entry->realtimeMicroseconds;
    const std::string_view id = entry->field("MESSAGE_ID").value_or("");
    for (const auto& [outcomeId, name] : outcomes)
      if (id == outcomeId) alert.outcome = name;
    alert.what = entry->field(whatField).value_or("");
    alert.subject = entry->field(history::kSubject).value_or("");
    alert.recipients = entry->field(history::kRecipients).value_or("");
    last.emplace(std::move(key), std::move(alert));
  }
  return last;
}

QString lastAlertText(const LastAlert& alert) {
  // Journal time is in microseconds; dividing by 1000 gives the milliseconds that QDateTime takes.
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(
      static_cast<qint64>(alert.realtimeMicroseconds / 1000), QTimeZone::systemTimeZone());
  QString text = when.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
  if (!alert.what.empty()) text += QLatin1Char(' ') + QString::fromStdString(alert.what);
  text += QStringLiteral(", ") + QString::fromStdString(alert.outcome);
  return text;
}

QString lastAlertTip(const LastAlert& alert) {
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(
      static_cast<qint64>(alert.realtimeMicroseconds / 1000), QTimeZone::systemTimeZone());
  QString tip = when.toString(Qt::ISODate) + QLatin1Char(' ') +
                QString::fromStdString(alert.outcome) + QLatin1Char('\n') +
                QString::fromStdString(alert.subject);
  if (!alert.recipients.empty())
    tip += QStringLiteral("\nTo: ") + QString::fromStdString(alert.recipients);
  return tip;
}

}  // namespace qm::console
