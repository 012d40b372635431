#include "platform/linux/SystemdServiceRegistry.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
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

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF):
// systemd refuses a unit file line that is not.
bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    char32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xc0) != 0x80) return false;
      code = (code << 6) | (byte(i + k) & 0x3f);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10ffff ||
        (code >= 0xd800 && code <= 0xdfff))
      return false;
    i += length;
  }
  return true;
}

// A text as a message can show it: bytes that are not UTF-8 or are control characters as '?'.
std::string shown(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c < 0x80) {
      out += text[i];
    } else {
      std::size_t end = i + 1;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
      const std::string_view sequence = text.substr(i, end - i);
      out += isUtf8(sequence) ? std::string(sequence) : std::string(sequence.size(), '?');
      i = end - 1;
    }
  }
  return out;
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

// One word of a setting that systemd splits into words (ExecStart=, ReadWritePaths=): quoted, so
// that blanks, quotes, backslashes and '$' stay part of it; C escapes are undone inside quotes.
std::string quotedWord(const std::string& text) {
  std::string out = "\"";
  for (char c : escapeSpecifiers(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// How the unit starts the executable. The ':' prefix keeps systemd from expanding "$NAME" in the
// arguments, argv[0] included. systemd refuses quotes and backslashes in the program path itself;
// for such a folder the unit starts it as "./<file>" from its folder through env, which execs it
// in place (the main process stays the agent, as Type=notify needs).
std::string startLines(const std::string& executablePath) {
  if (executablePath.find_first_of("\"'\\") == std::string::npos)
    return "ExecStart=:" + quotedWord(executablePath) + "\n";
  const std::filesystem::path path(executablePath);
  const std::string folder = path.parent_path().string();
  const std::string file = path.filename().string();
  // WorkingDirectory= takes its value as it is, after trimming blanks at its end; env would read
  // a file name with '=' as a variable.
  if (folder.empty() || folder.back() == ' ' || file.find('=') != std::string::npos)
    throw std::invalid_argument("The executable path cannot be written in a unit file");
  return "WorkingDirectory=" + escapeSpecifiers(folder) + "\nExecStart=:/usr/bin/env " +
         quotedWord("./" + file) + "\n";
}

// An agent ends within a second of a stop request, also in the middle of a mail; the default
// 90 s would only keep a hung agent around longer.
constexpr char kStopTimeout[] = "TimeoutStopSec=15s\n";

// `systemctl reload` asks the agent to read its settings file again, the daemon way.
constexpr char kReloadLine[] = "ExecReload=/bin/kill -HUP $MAINPID\n";

// What every agent may do besides writing in its own folder (which may belong to another user,
// hence DAC_OVERRIDE): read the rest of the system, talk to systemd and journald over unix sockets
// and to mail servers over inet.
constexpr char kConfinement[] = R"(ProtectSystem=strict
ProtectHome=read-only
PrivateTmp=yes
PrivateDevices=yes
PrivateIPC=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
ProtectProc=invisible
ProcSubset=pid
NoNewPrivileges=yes
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
SystemCallErrorNumber=EPERM
)";

std::string confinementLines(const ServiceDefinition& service, const std::string& folder) {
  std::string lines = kConfinement;
  lines += "ReadWritePaths=" + quotedWord(folder) + "\n";
  // The control sockets of the SSH connections to other computers, kept across passes.
  lines += "RuntimeDirectory=" + service.name + "\nRuntimeDirectoryMode=0700\n";
  // A settings file replaced by the agent keeps the owner and mode the console gave it.
  if (service.replacesSettingsFile)
    lines +=
        "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_FOWNER\nSystemCallFilter=@chown\n";
  else
    lines += "CapabilityBoundingSet=CAP_DAC_OVERRIDE\n";
  // Members of this group read every journal file; root does anyway, but the event watch's
  // access should not rest on that.
  if (service.readsEventLogs) lines += "SupplementaryGroups=systemd-journal\n";
  return lines;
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
  const std::string folder = std::filesystem::path(executablePath).parent_path().string();
  if (!isUtf8(executablePath))
    throw std::invalid_argument("The folder " + shown(folder) +
                                " has a name that is not valid UTF-8, which systemd cannot take; "
                                "move the agent to a folder whose name is");
  rejectControlCharacters(executablePath, "The executable path");
  return "[Unit]\nDescription=" + escapeSpecifiers(service.displayName) +
         "\n\n[Service]\nType=notify\n" + kStopTimeout + startLines(executablePath) + kReloadLine +
         confinementLines(service, folder) + "\n[Install]\nWantedBy=multi-user.target\n";
}

SystemdServiceRegistry::SystemdServiceRegistry(std::filesystem::path unitDirectory)
    : unitDirectory_(std::move(unitDirectory)) {}

namespace {

// `systemctl mask` puts a link to /dev/null in the unit's place. Installing over it would either
// write through the link or silently undo the mask; the administrator decides that, not we.
void refuseMaskedUnit(const std::filesystem::path& unitPath, const std::string& unit) {
  std::error_code error;
  if (!std::filesystem::is_symlink(unitPath, error)) return;
  const std::filesystem::path target = std::filesystem::read_symlink(unitPath, error);
  if (!error && target == "/dev/null")
    throw std::runtime_error("The unit " + unit + " is masked (" + unitPath.string() +
                             " links to /dev/null); unmask it with \"systemctl unmask " + unit +
                             "\" and try again");
  throw std::runtime_error(unitPath.string() + " is a symbolic link" +
                           (error ? std::string() : " to " + target.string()) +
                           "; remove it and try again");
}

// Undoes quotedWord: the word inside the quotes, escapes and doubled '%' undone; nullopt for text
// that quotedWord does not write.
std::optional<std::string> unquotedWord(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string word;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 2 >= text.size()) return std::nullopt;
      c = text[++i];
    } else if (c == '"') {
      return std::nullopt;
    }
    if (c == '%') {
      if (i + 2 >= text.size() || text[i + 1] != '%') return std::nullopt;
      ++i;
    }
    word += c;
  }
  return word;
}

}  // namespace

std::optional<std::string> agentUnitProgram(const std::string& unitText) {
  std::optional<std::string> workingDirectory, start;
  std::size_t from = 0;
  while (from < unitText.size()) {
    std::size_t end = unitText.find('\n', from);
    if (end == std::string::npos) end = unitText.size();
    const std::string_view line(unitText.data() + from, end - from);
    if (line.starts_with("WorkingDirectory=")) {
      std::string folder;
      const std::string_view value = line.substr(17);
      for (std::size_t i = 0; i < value.size(); ++i) {
        folder += value[i];
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
      }
      workingDirectory = folder;
    } else if (line.starts_with("ExecStart=")) {
      if (start) return std::nullopt;  // more than one: not a unit of ours
      start = std::string(line.substr(10));
    }
    from = end + 1;
  }
  if (!start) return std::nullopt;
  if (start->starts_with(":/usr/bin/env ")) {
    const auto file = unquotedWord(std::string_view(*start).substr(14));
    if (!workingDirectory || !file || !file->starts_with("./")) return std::nullopt;
    return (std::filesystem::path(*workingDirectory) / file->substr(2)).string();
  }
  if (!start->starts_with(":")) return std::nullopt;
  return unquotedWord(std::string_view(*start).substr(1));
}

namespace {

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  const bool same = std::filesystem::equivalent(a, b, error);
  return error ? a.lexically_normal() == b.lexically_normal() : same;
}

// Refuses a unit that starts another folder's agent (or a program it cannot tell): installing over
// it would switch the running agent's settings file and outbox at its next restart, removing it
// would stop another folder's watch.
void refuseOtherFoldersUnit(const std::filesystem::path& unitPath, const std::string& unit,
                            const std::string& executablePath, bool install) {
  std::string text;
  try {
    text = readFileBytes(unitPath, 1024 * 1024);
  } catch (const std::exception&) {
    return;  // no unit (or none to read): nothing of another folder's to keep
  }
  const std::optional<std::string> program = agentUnitProgram(text);
  const std::string here = std::filesystem::path(executablePath).parent_path().string();
  if (!program)
    throw std::runtime_error("The unit " + unit + " (" + unitPath.string() +
                             ") was not written by an agent's /INSTALL: it starts no program "
                             "this agent can tell; remove it first if it is no longer wanted");
  if (sameFile(*program, executablePath)) return;
  const std::string there = std::filesystem::path(*program).parent_path().string();
  throw std::runtime_error(
      "The unit " + unit + " starts the agent of another folder, " + shown(there) +
      " (this one is in " + shown(here) + "); " +
      (install ? "uninstall that one first with \"" : "uninstall it from its own folder with \"") +
      shown(*program) + " /UNINSTALL\"");
}

}  // namespace

void SystemdServiceRegistry::install(const ServiceDefinition& service,
                                     const std::string& executablePath) {
  const std::string unit = service.name + ".service";
  const std::string text = agentUnitFile(service, executablePath);
  const auto target = unitDirectory_ / unit;
  refuseMaskedUnit(target, unit);
  refuseOtherFoldersUnit(target, unit, executablePath, true);
  // Only root may change what root runs: 0644 whatever the umask or an earlier file's mode.
  const bool existed = access(target.c_str(), F_OK) == 0;
  writeFileAtomically(target, text, {0644, false});
  bool reloaded = false;
  try {
    systemctl({"daemon-reload"});
    reloaded = true;
    systemctl({"enable", "--quiet", unit});
  } catch (...) {
    // An install that failed leaves no unit of ours behind for systemd to find later.
    if (!existed && unlink(target.c_str()) == 0 && reloaded) {
      try {
        systemctl({"daemon-reload"});
      } catch (...) {
        // The install's own error is the one to report.
      }
    }
    throw;
  }
}

void SystemdServiceRegistry::uninstall(const ServiceDefinition& service,
                                       const std::string& executablePath) {
  const std::string unit = service.name + ".service";
  const auto target = unitDirectory_ / unit;
  refuseMaskedUnit(target, unit);
  if (access(target.c_str(), F_OK) != 0) throw systemError(target.string(), errno);
  refuseOtherFoldersUnit(target, unit, executablePath, false);
  // A unit removed while its agent runs leaves the agent running, unseen by systemd ("not-found")
  // and still mailing: it is stopped first.
  systemctl({"stop", unit});
  systemctl({"disable", "--quiet", unit});
  if (unlink(target.c_str()) != 0) throw systemError(target.string(), errno);
  systemctl({"daemon-reload"});
}

}  // namespace qm::platform
