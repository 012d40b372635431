#include "platform/linux/SystemdServiceRegistry.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/FileIo.h"
#include "platform/linux/Spawn.h"

namespace qm::platform {
namespace {

constexpr std::chrono::seconds kSystemctlLimit{90};

void rejectControlCharacters(const std::string& text, const char* what) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      throw std::invalid_argument(std::string(what) + " contains a control character");
}

// A unit file value in which systemd expands nothing: '%' specifiers are doubled.
std::string escapeSpecifiers(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// ExecStart's first word: quoted, so that blanks, quotes, backslashes and '$' in the path stay
// part of the path.
std::string execPath(const std::string& path) {
  std::string out = "\"";
  for (char c : escapeSpecifiers(path)) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

void systemctl(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "systemctl");
  SpawnResult r = spawnAndWait(argv, kSystemctlLimit);
  if (r.exitCode == 0) return;
  std::string text = r.errorOutput;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty())
    text = r.exitCode
               ? argv[0] + " " + argv[1] + " exited with status " + std::to_string(*r.exitCode)
               : argv[0] + " " + argv[1] + " did not finish in time";
  throw std::runtime_error(text);
}

std::runtime_error systemError(const std::string& what, int err) {
  return std::runtime_error(what + ": " + std::strerror(err));
}

}  // namespace

std::string agentUnitFile(const ServiceDefinition& service, const std::string& executablePath) {
  rejectControlCharacters(service.displayName, "The display name");
  rejectControlCharacters(executablePath, "The executable path");
  return "[Unit]\nDescription=" + escapeSpecifiers(service.displayName) +
         "\n\n[Service]\nType=notify\nExecStart=" + execPath(executablePath) +
         (service.readsSystemJournal ? "\nSupplementaryGroups=systemd-journal" : "") +
         "\n\n[Install]\nWantedBy=multi-user.target\n";
}

SystemdServiceRegistry::SystemdServiceRegistry(std::filesystem::path unitDirectory)
    : unitDirectory_(std::move(unitDirectory)) {}

void SystemdServiceRegistry::install(const ServiceDefinition& service,
                                     const std::string& executablePath) {
  const std::string unit = service.name + ".service";
  const std::string text = agentUnitFile(service, executablePath);
  writeFileAtomically(unitDirectory_ / unit, text);
  systemctl({"daemon-reload"});
  systemctl({"enable", "--quiet", unit});
}

void SystemdServiceRegistry::uninstall(const ServiceDefinition& service) {
  const std::string unit = service.name + ".service";
  const auto target = unitDirectory_ / unit;
  if (access(target.c_str(), F_OK) != 0) throw systemError(target.string(), errno);
  systemctl({"disable", "--quiet", unit});
  if (unlink(target.c_str()) != 0) throw systemError(target.string(), errno);
  systemctl({"daemon-reload"});
}

}  // namespace qm::platform
