#include "common/SmtpCredentials.h"

#include <stdexcept>

// First form: the declarations that the agents and consoles build on; the checked file access
// takes its place.

namespace qm {

std::filesystem::path smtpPasswordPath(const std::filesystem::path& folder,
                                       std::string_view monitor) {
  return folder / (std::string(monitor) + ".smtp-password");
}

std::optional<std::string> readSmtpPassword(const std::filesystem::path&) { return std::nullopt; }

bool smtpPasswordStored(const std::filesystem::path& file) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(file, error));
}

void writeSmtpPassword(const std::filesystem::path& file, std::string_view) {
  throw std::runtime_error("Could not store the password in \"" + file.string() +
                           "\": not supported yet");
}

}  // namespace qm
