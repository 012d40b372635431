/*
 * Turns one matched journal record into a mail that is ready to go out. The subject and body
 * templates take the record's values. The server, login and sender come from the settings, and the
 * recipients come from the alert. The agent also calls it with an empty alert to get only the
 * server part.
 */
#include "logwell/agent/EventAlert.h"

#include <string_view>

#include "common/Mail.h"
#include "common/SmtpCredentials.h"
#include "common/TextCase.h"
#include "common/TimeFormat.h"
#include "logwell/agent/ServiceNames.h"

namespace logwell {
namespace {

std::string replaceAll(const std::string& text, std::string_view placeholder,
                       std::string_view value) {
  // Every placeholder step goes through this one case-insensitive replacement, so "[EventID]"
  // matches as well as "[eventid]".
  return qm::replaceAllIgnoreCase(text, placeholder, value);
}

}  // namespace

std::string fillEventTemplate(const std::string& templ, const EventAlert& alert) {
  // Each placeholder ends in "]", so "[event]" cannot match inside "[eventtype]" or "[eventlog]".
  std::string text = replaceAll(templ, "[computername]", alert.computerAddress);
  text = replaceAll(text, "[eventlog]", alert.logName);
  text = replaceAll(text, "[event]", alert.eventName);
  text = replaceAll(text, "[eventtype]", alert.typeText);
  // The same record time is inserted twice: here as date-time text, and at "[time]" in ISO form.
  text = replaceAll(text, "[timegenerated]", qm::dateTimeText(alert.timeGenerated));
  // Numbers go in as plain decimal; an unset category gives "0".
  text = replaceAll(text, "[eventcategory]", std::to_string(alert.category));
  text = replaceAll(text, "[eventid]", std::to_string(alert.eventId));
  text = replaceAll(text, "[username]", alert.userName);
  text = replaceAll(text, "[hostname]", alert.hostName);
  text = replaceAll(text, "[time]", qm::isoTimeText(alert.timeGenerated));
  return replaceAll(text, "[text]", alert.description);
}

EventAlertMail composeEventAlert(const EventAlert& alert, const qm::Settings& settings,
                                 const std::string& heloName,
                                 const std::filesystem::path& settingsFolder) {
  EventAlertMail mail;
  mail.server.host = settings.smtpAddress;
  mail.server.port = settings.smtpPort;
  mail.server.heloName = heloName;
  qm::applySmtpLogin(mail.server, settings, qm::smtpPasswordPath(settingsFolder, kServiceName));
  mail.server.failOnRefusedRecipient = true;
  mail.message.fromAddress = settings.fromEmail;
  // The recipients come from the watched entry's own address list, not from the settings.
  mail.message.recipients = qm::parseRecipientList(alert.mailAddress);
  mail.message.subject = fillEventTemplate(alert.subject, alert);
  mail.message.body = fillEventTemplate(alert.body, alert);
  return mail;
}

}  // namespace logwell
