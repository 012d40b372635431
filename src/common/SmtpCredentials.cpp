#include "common/SmtpCredentials.h"

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/FileIo.h"
#ifndef _WIN32
#include "platform/linux/UniqueFd.h"
#endif

namespace qm {
namespace {

// A password longer than this is no password but a file put there by mistake.
constexpr std::size_t kMaxPasswordFileSize = 4096;

std::string quoted(const std::filesystem::path& file) { return "\"" + file.string() + "\""; }

[[noreturn]] void refuse(const std::filesystem::path& file, const std::string& why) {
  throw std::runtime_error("The SMTP password file " + quoted(file) + " " + why);
}

// The password a file's text holds: one line, whose line end, as an editor or `echo` writes it,
// is not part of the password.
std::string passwordLine(const std::filesystem::path& file, std::string text) {
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    refuse(file, "holds more than one line or a NUL character: it is not used");
  return text;
}

#ifndef _WIN32
// The account's name as an administrator types it ("root"), or its number when it has none.
std::string accountName(uid_t uid) {
  std::string buffer(4096, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->pw_name;
  return std::to_string(uid);
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

#endif

}  // namespace

std::filesystem::path smtpPasswordPath(const std::filesystem::path& folder,
                                       std::string_view monitor) {
  return folder / (std::string(monitor) + ".smtp-password");
}

#ifndef _WIN32
std::optional<std::string> readSmtpPassword(const std::filesystem::path& file) {
  // O_NOFOLLOW: a link in the file's place is refused, never followed. O_NONBLOCK: a FIFO there
  // must not keep the agent waiting for a writer; it is refused below.
  platform::UniqueFd fd(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    if (error == ELOOP) refuse(file, "is a symbolic link, which is never followed: it is not used");
    refuse(file, std::string("could not be opened: ") + std::strerror(error));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0)
    refuse(file, std::string("could not be read: ") + std::strerror(errno));
  if (!S_ISREG(status.st_mode)) refuse(file, "is not a regular file: it is not used");
  const uid_t agent = ::geteuid();
  if (status.st_uid != agent) {
    refuse(file, "belongs to " + accountName(status.st_uid) + ", not to " + accountName(agent) +
                     ": it is not used (chown " + accountName(agent) + " " + file.string() + ")");
  }
  if ((status.st_mode & 07777 & ~mode_t{0600}) != 0) {
    refuse(file, "has mode " + octal(status.st_mode) +
                     ", which lets others than its owner use it: it is not used (chmod 600 " +
                     file.string() + ")");
  }
  if (static_cast<std::uint64_t>(status.st_size) > kMaxPasswordFileSize)
    refuse(file, "is larger than " + std::to_string(kMaxPasswordFileSize) + " bytes");

  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      refuse(file, std::string("could not be read: ") + std::strerror(errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kMaxPasswordFileSize)
      refuse(file, "is larger than " + std::to_string(kMaxPasswordFileSize) + " bytes");
  }
  return passwordLine(file, std::move(text));
}

bool smtpPasswordStored(const std::filesystem::path& file) {
  struct stat status {};
  return ::lstat(file.c_str(), &status) == 0;
}

void writeSmtpPassword(const std::filesystem::path& file, std::string_view password) {
  const auto fail = [&](const std::string& why) -> std::runtime_error {
    return std::runtime_error("Could not store the SMTP password in " + quoted(file) + ": " + why);
  };
  if (password.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw fail("a password cannot hold a line break or a NUL character");
  if (password.empty()) {
    // Removing the name removes a link itself, never what it leads to.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw fail(std::strerror(errno));
    return;
  }
  struct stat existing {};
  if (::lstat(file.c_str(), &existing) == 0) {
    if (S_ISLNK(existing.st_mode)) throw fail("it is a symbolic link, which is never followed");
    if (!S_ISREG(existing.st_mode)) throw fail("it is not a regular file");
  }
  std::string text(password);
  text += '\n';
  try {
    // A new file (owner: this account) that is 0600 from its creation on, whatever the umask,
    // renamed over the old one, never written through a link.
    platform::writeFileAtomically(file, text, platform::NewFileMode{0600, false});
  } catch (const std::system_error& error) {
    throw fail(std::strerror(error.code().value()));
  } catch (const std::exception& error) {
    throw fail(error.what());
  }
}

#else
// Windows: the file is refused when it is a link (a reparse point) or not a regular file, but
// whether only its owner may read it is not checked: the agent's folder gets its access rights
// from the installation (administrators and the service's account), and its files inherit them.
std::optional<std::string> readSmtpPassword(const std::filesystem::path& file) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (error) refuse(file, "could not be opened: " + error.message());
  if (std::filesystem::is_symlink(status))
    refuse(file, "is a symbolic link, which is never followed: it is not used");
  if (!std::filesystem::is_regular_file(status))
    refuse(file, "is not a regular file: it is not used");
  const auto size = std::filesystem::file_size(file, error);
  if (!error && size > kMaxPasswordFileSize)
    refuse(file, "is larger than " + std::to_string(kMaxPasswordFileSize) + " bytes");
  std::string text;
  try {
    text = platform::readFileBytes(file, kMaxPasswordFileSize);
  } catch (const std::exception& failure) {
    refuse(file, std::string("could not be read: ") + failure.what());
  }
  return passwordLine(file, std::move(text));
}

bool smtpPasswordStored(const std::filesystem::path& file) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(file, error));
}

void writeSmtpPassword(const std::filesystem::path& file, std::string_view password) {
  const auto fail = [&](const std::string& why) -> std::runtime_error {
    return std::runtime_error("Could not store the SMTP password in " + quoted(file) + ": " + why);
  };
  if (password.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw fail("a password cannot hold a line break or a NUL character");
  std::error_code error;
  if (password.empty()) {
    std::filesystem::remove(file, error);
    if (error) throw fail(error.message());
    return;
  }
  const auto existing = std::filesystem::symlink_status(file, error);
  if (std::filesystem::is_symlink(existing))
    throw fail("it is a symbolic link, which is never followed");
  if (std::filesystem::exists(existing) && !std::filesystem::is_regular_file(existing))
    throw fail("it is not a regular file");
  try {
    platform::writeFileAtomically(file, std::string(password) + '\n',
                                  platform::NewFileMode{0600, false});
  } catch (const std::exception& failure) {
    throw fail(failure.what());
  }
}
#endif

void applySmtpLogin(platform::MailServer& server, std::string_view login, std::string_view caFile,
                    const std::filesystem::path& passwordFile) {
  server.login = login;
  server.caFile = caFile;
  server.password.clear();
  if (login.empty()) return;
  std::optional<std::string> password;
  try {
    if (!passwordFile.empty()) password = readSmtpPassword(passwordFile);
  } catch (const std::exception& error) {
    throw platform::MailError(error.what());
  }
  if (!password) {
    throw platform::MailError("The SMTP login \"" + std::string(login) +
                              "\" has no password: the file " + quoted(passwordFile) +
                              " does not exist");
  }
  if (password->empty())
    throw platform::MailError("The SMTP password file " + quoted(passwordFile) + " is empty");
  server.password = std::move(*password);
}

void applySmtpLogin(platform::MailServer& server, const Settings& settings,
                    const std::filesystem::path& passwordFile) {
  applySmtpLogin(server, settings.smtpLogin, settings.smtpCaFile, passwordFile);
}

}  // namespace qm
