#pragma once

#include <cstdint>
#include <string>

namespace qm {

// The mail settings and check interval of either monitor, as its settings file holds them.
struct Settings {
  std::string smtpAddress;
  std::string smtpUserId;
  std::string fromEmail;
  std::int32_t smtpPort = 25;
  std::int32_t checkInterval = 30;  // seconds
  // Authenticated submission (the smtpserver element's "login" and "cafile" attributes): empty
  // login, no authentication. The password is never here: see SmtpCredentials.h.
  std::string smtpLogin = {};
  std::string smtpCaFile = {};

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace qm
