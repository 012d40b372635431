#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/Settings.h"
#include "platform/MailTransport.h"

// The alert of the event watch: one new journal record that matched a watched event, the template
// filling and the mail that carries it.

namespace logwell {

struct EventAlert {
  // The watched entry as configured.
  std::string computerAddress;
  std::string logName;
  std::string eventName;
  // The record.
  std::string typeText;
  std::int64_t timeGenerated = 0;  // UTC seconds
  std::uint32_t category = 0;
  std::uint32_t eventId = 0;
  std::string userName;
  std::string description;
  // The entry's mail.
  std::string mailAddress;
  std::string subject;
  std::string body;
  // The watched computer's own host name as its records give it.
  std::string hostName = {};

  friend bool operator==(const EventAlert&, const EventAlert&) = default;
};

// Replaces "[computername]", "[eventlog]", "[event]", "[eventtype]", "[timegenerated]",
// "[eventcategory]", "[eventid]", "[username]", "[hostname]", "[time]" (the record's time as
// ISO 8601 with the offset from UTC) and "[text]", in this order, each step in the result
// of the one before and without regard to letter case. A value is never searched by its own step,
// so the description, inserted last, is never searched at all.
std::string fillEventTemplate(const std::string& templ, const EventAlert& alert);

struct EventAlertMail {
  qm::platform::MailServer server;
  qm::platform::MailMessage message;
};

// The mail for `alert` through the server of `settings`, introducing itself as `heloName`. Every
// recipient of the comma-separated list must be accepted. With a login in the settings, the
// password comes from "Logwell.smtp-password" in `settingsFolder`; a missing or unusable one
// throws qm::platform::MailError.
EventAlertMail composeEventAlert(const EventAlert& alert, const qm::Settings& settings,
                                 const std::string& heloName,
                                 const std::filesystem::path& settingsFolder = {});

}  // namespace logwell
