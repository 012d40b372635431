/*
 * Appends lines to the agent's log file and turns a failed append into an IoError. The error's
 * short text names the kind of failure, and its detail names the file and the system's message for
 * the error number.
 */
#include "common/AgentLogFile.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/FileIo.h"

namespace qm {
namespace {

// EPERM and EROFS share EACCES's text. Any other number, such as ENOSPC, reads "I/O error "
// followed by its number.
std::string ioErrorText(int err) {
  switch (err) {
    case ENOENT:
      return "File not found";
    case EACCES:
    case EPERM:
    case EROFS:
      return "File access denied";
    default:
      return "I/O error " + std::to_string(err);
  }
}

}  // namespace

// An empty path leaves the detail empty.
IoError::IoError(int errorNumber, const std::filesystem::path& file)
    : DetailedError(ioErrorText(errorNumber),
                    file.empty() ? std::string()
                                 : "file " + file.string() + ": " +
                                       std::generic_category().message(errorNumber)),
      errorNumber_(errorNumber) {}

void appendAgentLog(const std::filesystem::path& file, std::string_view text) {
  // Each line ends with CR LF whatever the platform.
  std::string line(text);
  line += "\r\n";
  try {
    platform::appendToFile(file, line, '\x1a');
  } catch (const std::system_error& error) {
    // Only std::system_error is converted, and its code value is taken as the error number; other
    // exceptions pass through unchanged.
    throw IoError(error.code().value(), file);
  }
}

}  // namespace qm
