// Bytes as "Logwell.xml" -> the event watch's reader -> settings saved as they are -> read again:
// the same settings and watched events come back, and every file written is well-formed XML for
// a strict parser. The same bytes, cut into a computer address, a log and an event name as typed
// in the console, are added twice, changed and deleted in a fresh file: one event in between,
// with the keys in the form the file stores them, and none after.
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExpatCheck.h"
#include "FuzzSupport.h"
#include "common/XmlWriter.h"
#include "logwell/SettingsFile.h"
#include "platform/FileIo.h"

namespace {

using qm::fuzz::check;

// A folder of this process's own; each input leaves it removed.
const std::filesystem::path& scratch() {
  static const std::filesystem::path folder = [] {
    // Memory-backed where there is such a folder: the writer syncs every file it replaces.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    return base / ("qm-fuzz-logwell-" + std::to_string(::getpid()));
  }();
  return folder;
}

// The console's add, change and delete with keys as typed, which may hold what XML cannot carry.
void checkAddAndDelete(std::string_view bytes) {
  qm::fuzz::InputReader input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  logwell::WatchedEvent typed;
  typed.computerAddress = input.text();
  typed.logName = input.text();
  typed.eventName = input.text();
  const std::filesystem::path file = scratch() / "typed" / "Logwell.xml";
  std::filesystem::create_directories(file.parent_path());
  logwell::SettingsFile settingsFile;
  settingsFile.setPath(file);
  settingsFile.addEvent(typed);
  typed.subject = "again";
  settingsFile.addEvent(typed);
  logwell::WatchedEvent stored = typed;
  stored.computerAddress = qm::toXmlCharacters(typed.computerAddress);
  stored.logName = qm::toXmlCharacters(typed.logName);
  stored.eventName = qm::toXmlCharacters(typed.eventName);
  qm::fuzz::checkWellFormed(qm::platform::readFileBytes(file));
  check(settingsFile.watchedEvents() == std::vector<logwell::WatchedEvent>{stored},
        "adding a typed event twice gives one event with the keys the file stores",
        qm::platform::readFileBytes(file));
  const bool changed = settingsFile.updateEvent(typed, [](logwell::WatchedEvent current) {
    current.subject = "changed";
    return current;
  });
  check(changed, "changing the typed event finds the stored one",
        qm::platform::readFileBytes(file));
  settingsFile.deleteEvent(typed);
  check(settingsFile.watchedEvents().empty(), "deleting the typed event finds the stored one",
        qm::platform::readFileBytes(file));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  struct Folder {
    Folder() { std::filesystem::create_directories(scratch()); }
    ~Folder() { std::filesystem::remove_all(scratch()); }
  } folder;
  const std::filesystem::path file = scratch() / "Logwell.xml";
  qm::platform::writeFileAtomically(file, bytes);
  checkAddAndDelete(bytes);

  logwell::SettingsFile settingsFile;
  settingsFile.bind(file);
  std::vector<logwell::WatchedEvent> events;
  qm::Settings settings;
  try {
    events = settingsFile.watchedEvents();
    settings = settingsFile.settings();
  } catch (const std::runtime_error&) {
    return 0;  // parser errors, a wrong root, unreadable numbers: the reader's refusals
  }
  settingsFile.setSettings(settings);
  const std::string written = qm::platform::readFileBytes(file);
  qm::fuzz::checkWellFormed(written);
  check(settingsFile.watchedEvents() == events, "the events read back are those read", written);
  // Also for a file with several "settings" elements: the save replaces every one of them.
  check(settingsFile.settings() == settings, "the settings read back are those saved", written);
  return 0;
}
