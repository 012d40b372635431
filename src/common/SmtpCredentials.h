#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/Settings.h"
#include "platform/MailTransport.h"

// The SMTP password of a monitor: never in the settings file, but in an owner-only file beside it
// ("Statwell.smtp-password", "Logwell.smtp-password"): owned by root (the agent's account), mode
// 0600, never read or written through a symbolic link. On Windows the owner and the access rights
// are not checked: the file inherits those of the agent's folder.

namespace qm {

// "<folder>/<monitor>.smtp-password", for example monitor "Statwell".
std::filesystem::path smtpPasswordPath(const std::filesystem::path& folder,
                                       std::string_view monitor);

// The stored password (one line; a final line end is not part of it), or nullopt when no file
// exists. Throws std::runtime_error with a text for the administrator when the file cannot be
// used: a symbolic link, not a regular file, readable or writable by others than its owner, not
// owned by the agent's account, or unreadable.
std::optional<std::string> readSmtpPassword(const std::filesystem::path& file);

// Whether a password is stored (the file exists), without reading it.
bool smtpPasswordStored(const std::filesystem::path& file);

// Stores the password atomically with mode 0600 (an empty one removes the file). Throws
// std::runtime_error naming the file and the reason.
void writeSmtpPassword(const std::filesystem::path& file, std::string_view password);

// Gives `server` the login and CA file of the settings and, with a login, the password stored in
// `passwordFile`. Without a login the server gets no password and the file is not read. Throws
// platform::MailError (a failure that will not pass by itself) when a login is set but the file
// is missing, empty or refused by readSmtpPassword; the text says which and why.
void applySmtpLogin(platform::MailServer& server, const Settings& settings,
                    const std::filesystem::path& passwordFile);
void applySmtpLogin(platform::MailServer& server, std::string_view login, std::string_view caFile,
                    const std::filesystem::path& passwordFile);

}  // namespace qm
