/*
 * Returns the running program's file path, doubling a wide buffer that starts at MAX_PATH until
 * the reported length fits.
 */
#include "platform/Executable.h"

#include <string>

#include "platform/windows/WinError.h"

namespace qm::platform {

std::filesystem::path executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) throwWindowsError(::GetLastError(), "Cannot find the executable's path");
    // A length equal to the buffer size means the path was cut off.
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);  // cut off: a long path
  }
}

}  // namespace qm::platform
