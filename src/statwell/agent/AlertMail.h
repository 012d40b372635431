#pragma once

#include <string>

#include "platform/MailTransport.h"
#include "statwell/agent/ServiceNames.h"
#include "statwell/agent/udmXmlfile.h"

// The alert mail of the service watch: templates filled with the facts of a status change, and
// the mail that carries them.

namespace statwell {

// Replaces "[computername]", "[servicename]", "[servicedisplay]", "[laststatus]" and "[status]",
// in this order, each step in the result of the one before and without regard to letter case.
std::string decodeServiceMsg(const std::string& templ, const TServiceRecord& entry,
                             const std::string& status);

// The server as an error report names it: host, port and user id, each line ended by CR LF.
std::string serverDescription(const TSettingsRecord& settings);

struct AlertMail {
  qm::platform::MailServer server;
  qm::platform::MailMessage message;
};

// The mail announcing that `entry` changed to `status`, sent through the server of `settings`.
AlertMail composeAlert(const TServiceRecord& entry, const std::string& status,
                       const TSettingsRecord& settings);

}  // namespace statwell
