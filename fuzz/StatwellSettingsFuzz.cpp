// Bytes as "Statwell.xml" -> the agent's and the console's readers -> written -> read again: the
// same settings and the same watched services come back, and every file written is well-formed
// XML for a strict parser. The same bytes, cut into a computer address and a service name as
// typed in the console, are added twice and deleted in a fresh file: one entry in between, with
// the keys in the form the file stores them, and none after.
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ExpatCheck.h"
#include "FuzzSupport.h"
#include "common/XmlWriter.h"
#include "platform/FileIo.h"
#include "statwell/SettingsFile.h"

namespace {

using qm::fuzz::check;

// A folder of this process's own; each input leaves it removed.
const std::filesystem::path& scratch() {
  static const std::filesystem::path folder = [] {
    // Memory-backed where there is such a folder: the writer syncs every file it replaces.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    auto path = base / ("qm-fuzz-statwell-" + std::to_string(::getpid()));
    return path;
  }();
  return folder;
}

void put(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::remove(path);
  qm::platform::writeFileAtomically(path, bytes);
}

// The console's add and delete with keys as typed, which may hold what XML cannot carry.
void checkAddAndDelete(std::string_view bytes) {
  qm::fuzz::InputReader input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  statwell::WatchedService typed;
  typed.computerAddress = input.text();
  typed.serviceName = input.text();
  const std::filesystem::path file = scratch() / "typed" / "Statwell.xml";
  std::filesystem::create_directories(file.parent_path());
  statwell::console::SettingsFile console;
  console.setPath(file);
  console.addService(typed);
  typed.onStopped = true;
  console.addService(typed);
  statwell::WatchedService stored = typed;
  stored.computerAddress = qm::toXmlCharacters(typed.computerAddress);
  stored.serviceName = qm::toXmlCharacters(typed.serviceName);
  const std::string written = qm::platform::readFileBytes(file);
  qm::fuzz::checkWellFormed(written);
  check(console.watchedServices() == std::vector<statwell::WatchedService>{stored},
        "adding a typed entry twice gives one entry with the keys the file stores", written);
  console.deleteService(typed.computerAddress, typed.serviceName);
  check(console.watchedServices().empty(), "deleting the typed entry finds the stored one",
        qm::platform::readFileBytes(file));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  struct Folder {
    Folder() { std::filesystem::create_directories(scratch()); }
    ~Folder() { std::filesystem::remove_all(scratch()); }
  } folder;
  const std::filesystem::path file = scratch() / "Statwell.xml";
  put(file, bytes);
  checkAddAndDelete(bytes);

  // The agent: read, record a status, write its working copy, read that again.
  statwell::agent::SettingsFile agent;
  try {
    agent.setPath(file);
    agent.reloadIfChanged();
  } catch (const std::runtime_error&) {
    return 0;  // parser errors, missing elements and file errors are the reader's refusals
  }
  std::vector<statwell::WatchedService> services = agent.watchedServices();
  const qm::Settings settings = agent.settings();
  if (!services.empty()) {
    agent.setLastStatus(services.front().computerAddress, services.front().serviceName, "RUNNING");
    services = agent.watchedServices();
  }
  const std::string written = agent.xmlText();
  qm::fuzz::checkWellFormed(written);
  const std::filesystem::path copy = scratch() / "copy" / "Statwell.xml";
  std::filesystem::create_directories(copy.parent_path());
  put(copy, written);
  statwell::agent::SettingsFile reread;
  reread.setPath(copy);
  reread.reloadIfChanged();
  check(reread.watchedServices() == services, "the agent reads back the services it wrote",
        written);
  check(reread.settings() == settings, "the agent reads back the settings it wrote", written);

  // The console: read, save the settings as they are, read again.
  statwell::console::SettingsFile console;
  console.setPath(file);
  const std::vector<statwell::WatchedService> consoleServices = console.watchedServices();
  const qm::Settings consoleSettings = console.settings();
  console.setSettings(consoleSettings);
  qm::fuzz::checkWellFormed(qm::platform::readFileBytes(file));
  check(console.watchedServices() == consoleServices,
        "the console reads back the services it wrote", qm::platform::readFileBytes(file));
  check(console.settings() == consoleSettings, "the console reads back the settings it wrote",
        qm::platform::readFileBytes(file));
  return 0;
}
