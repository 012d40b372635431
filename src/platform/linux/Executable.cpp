/*
 * Finds the running program's own file by reading the /proc/self/exe link, throwing
 * std::system_error when that fails.
 */
#include "platform/Executable.h"

#include <cerrno>
#include <system_error>

namespace qm::platform {

std::filesystem::path executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "Cannot find the executable's path");
  return path;
}

}  // namespace qm::platform
