#include "statwell/agent/AlertMail.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "common/Mail.h"

namespace statwell {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Every occurrence of `placeholder`, in any letter case, replaced by `value`; the search goes on
// after the inserted value, so a value is never searched by its own step.
std::string replaceAll(const std::string& text, std::string_view placeholder,
                       std::string_view value) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= placeholder.size() &&
        equalsIgnoringCase(std::string_view(text).substr(i, placeholder.size()), placeholder)) {
      out += value;
      i += placeholder.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

std::string decodeServiceMsg(const std::string& templ, const TServiceRecord& entry,
                             const std::string& status) {
  std::string text = replaceAll(templ, "[computername]", entry.ComputerAddress);
  text = replaceAll(text, "[servicename]", entry.ServiceName);
  text = replaceAll(text, "[servicedisplay]", entry.ServiceDisplayName);
  text = replaceAll(text, "[laststatus]", entry.LastStatus);
  return replaceAll(text, "[status]", status);
}

std::string serverDescription(const TSettingsRecord& settings) {
  return "Host :" + settings.SmtpAddress + "\r\n" + "Port :" + std::to_string(settings.SmtpPort) +
         "\r\n" + "UserID:" + settings.SmtpUserID + "\r\n";
}

AlertMail composeAlert(const TServiceRecord& entry, const std::string& status,
                       const TSettingsRecord& settings) {
  AlertMail mail;
  mail.server.host = settings.SmtpAddress;
  mail.server.port = settings.SmtpPort;
  mail.server.heloName = settings.SmtpUserID;
  mail.message.fromAddress = settings.FromEmail;
  mail.message.fromName = kServiceDisplayName;
  mail.message.recipients = qm::parseRecipients(entry.MailAddress);
  mail.message.subject = decodeServiceMsg(entry.Subject, entry, status);
  mail.message.body = decodeServiceMsg(entry.Body, entry, status);
  return mail;
}

}  // namespace statwell
