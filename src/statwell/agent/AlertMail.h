#pragma once

#include <filesystem>
#include <string>

#include "platform/MailTransport.h"
#include "statwell/SettingsFile.h"
#include "statwell/agent/ServiceNames.h"

// The alert mail of the service watch: templates filled with the facts of a status change, and
// the mail that carries them.

namespace statwell {

// What an alert tells of a change besides the entry and its new status.
struct ChangeFacts {
  std::string reason;         // how the unit came to the status, as systemd tells it
  std::string hostName = {};  // the watched computer's own host name, as it gives it
  std::string time = {};      // when the change was seen, ISO 8601 with the UTC offset
};

// Replaces "[computername]", "[servicename]", "[servicedisplay]", "[laststatus]", "[status]",
// "[reason]", "[hostname]" and "[time]", in this order, each step in the result of the one before
// and without regard to letter case.
std::string fillServiceTemplate(const std::string& templ, const WatchedService& entry,
                                const std::string& status, const ChangeFacts& facts = {});

// The server as an error report names it: host, port and user id, each line ended by CR LF.
std::string serverDescription(const qm::Settings& settings);

struct AlertMail {
  qm::platform::MailServer server;
  qm::platform::MailMessage message;
};

// The mail announcing that `entry` changed to `status`, sent through the server of `settings`.
// With a login in the settings, the password comes from "Statwell.smtp-password" in
// `settingsFolder`; a missing or unusable one throws qm::platform::MailError.
AlertMail composeAlert(const WatchedService& entry, const std::string& status,
                       const qm::Settings& settings, const ChangeFacts& facts = {},
                       const std::filesystem::path& settingsFolder = {});

}  // namespace statwell
