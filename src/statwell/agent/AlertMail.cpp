/*
 * Builds the alert mail for a status change of a watched service. fillServiceTemplate substitutes
 * the entry and facts into a template, and serverDescription formats the SMTP server for error
 * texts. composeAlert combines the server taken from the settings, the sender, the recipients and
 * both filled templates into one AlertMail.
 */
#include "statwell/agent/AlertMail.h"

#include "common/Mail.h"
#include "common/SmtpCredentials.h"
#include "common/TextCase.h"

namespace statwell {

std::string fillServiceTemplate(const std::string& templ, const WatchedService& entry,
                                const std::string& status, const ChangeFacts& facts) {
  std::string text = qm::replaceAllIgnoreCase(templ, "[computername]", entry.computerAddress);
  text = qm::replaceAllIgnoreCase(text, "[servicename]", entry.serviceName);
  text = qm::replaceAllIgnoreCase(text, "[servicedisplay]", entry.displayName);
  // Each step scans the text the steps before it produced, so a display name that contains
  // "[time]" also gets the time substituted.
  text = qm::replaceAllIgnoreCase(text, "[laststatus]", entry.lastStatus);
  text = qm::replaceAllIgnoreCase(text, "[status]", status);
  text = qm::replaceAllIgnoreCase(text, "[reason]", facts.reason);
  text = qm::replaceAllIgnoreCase(text, "[hostname]", facts.hostName);
  return qm::replaceAllIgnoreCase(text, "[time]", facts.time);
}

std::string serverDescription(const qm::Settings& settings) {
  return "Host :" + settings.smtpAddress + "\r\n" + "Port :" + std::to_string(settings.smtpPort) +
         "\r\n" + "UserID:" + settings.smtpUserId + "\r\n";
}

AlertMail composeAlert(const WatchedService& entry, const std::string& status,
                       const qm::Settings& settings, const ChangeFacts& facts,
                       const std::filesystem::path& settingsFolder) {
  AlertMail mail;
  mail.server.host = settings.smtpAddress;
  mail.server.port = settings.smtpPort;
  mail.server.heloName = settings.smtpUserId;
  // With a login set, this can throw qm::platform::MailError; the agent's mailServer catches it
  // and composes again with the login cleared.
  qm::applySmtpLogin(mail.server, settings, qm::smtpPasswordPath(settingsFolder, kServiceName));
  mail.message.fromAddress = settings.fromEmail;
  mail.message.fromName = kServiceDisplayName;
  // One address a line, or several on a line separated by commas.
  for (const std::string& line : qm::parseRecipients(entry.mailAddress))
    for (std::string& recipient : qm::parseRecipientList(line))
      mail.message.recipients.push_back(std::move(recipient));
  // The subject and body are filled from the same facts, so both name the same status, reason and
  // time.
  mail.message.subject = fillServiceTemplate(entry.subject, entry, status, facts);
  mail.message.body = fillServiceTemplate(entry.body, entry, status, facts);
  return mail;
}

}  // namespace statwell
