/*
 * Builds a SettingsWrite that runs each change while holding the settings-file lock beside the
 * console's file.
 */
#include "statwell/console/ConsoleParts.h"

namespace statwell {

SettingsWrite lockedWrites(const console::SettingsFile& file, std::chrono::milliseconds bound) {
  return [&file, bound](const std::function<void()>& change) {
    qm::platform::FileLock lock = qm::lockSettingsFile(file.path(), bound);
    change();
  };
}

}  // namespace statwell
