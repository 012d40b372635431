#include "platform/linux/SecureShell.h"

#include "common/TextCase.h"
#include "platform/linux/Spawn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

namespace qm::platform {

bool isLocalComputer(std::string_view computer) {
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return isLocalComputer(computer, host.data());
}

bool isLocalComputer(std::string_view computer, std::string_view ownHostName) {
  std::string_view name = computer;
  if (name.starts_with("\\\\")) name.remove_prefix(2);
  if (name.empty() || name == "127.0.0.1" || name == "::1" || equalsIgnoreCase(name, "localhost"))
    return true;
  return !ownHostName.empty() && equalsIgnoreCase(name, ownHostName);
}

std::string remoteHost(std::string_view address) {
  std::string_view host = address;
  if (host.starts_with("\\\\")) host.remove_prefix(2);
  const auto refuse = [&](const char* why) -> std::string {
    std::string shown;
    for (const char c : address) {
      const auto byte = static_cast<unsigned char>(c);
      shown += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    throw RemoteAddressError("Invalid computer address \"" + shown + "\": " + why);
  };
  if (host.empty()) return refuse("it is empty");
  if (host.front() == '-') return refuse("it must not begin with \"-\"");
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f)
      return refuse("it must not hold blanks or control characters");
  }
  // A host name, an IPv4 or IPv6 address (with a zone), optionally after "user@": nothing that a
  // shell, ssh's own expansions or its configuration could read as more than a name.
  const std::size_t at = host.find('@');
  const std::string_view user =
      at == std::string_view::npos ? std::string_view() : host.substr(0, at);
  const std::string_view name = at == std::string_view::npos ? host : host.substr(at + 1);
  const auto plain = [](std::string_view text, std::string_view extra) {
    return std::all_of(text.begin(), text.end(), [&](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_' || extra.find(c) != std::string_view::npos;
    });
  };
  // "%" only as the zone of an IPv6 address; in a name, ssh could take it for an expansion.
  const bool ipv6 = name.find(':') != std::string_view::npos;
  if (name.empty() || !plain(user, "") || !plain(name, ipv6 ? ":%" : ":") ||
      (at != std::string_view::npos && user.empty()))
    return refuse("it holds characters that a host name cannot have");
  return std::string(host);
}

std::string shellQuoted(std::string_view word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::vector<std::string> sshCommand(const SshSettings& settings, std::string_view address,
                                    const std::vector<std::string>& remoteCommand) {
  const std::string host = remoteHost(address);
  std::vector<std::string> argv = {
      "ssh",
      "-T",  // no terminal: nothing on the other side may prompt either
      "-x",
      "-a",
      "-oBatchMode=yes",
      "-oStrictHostKeyChecking=yes",
      "-oUpdateHostKeys=no",
      "-oLogLevel=ERROR",
      "-oConnectTimeout=" + std::to_string(settings.connectTimeout.count()),
      "-oServerAliveInterval=" + std::to_string(settings.aliveInterval.count()),
      "-oServerAliveCountMax=" + std::to_string(settings.aliveCountMax),
  };
  if (!settings.controlFolder.empty()) {
    argv.push_back("-oControlMaster=auto");
    // %C: a hash of the connection, short and free of characters ssh would expand.
    argv.push_back("-oControlPath=" + (settings.controlFolder / "%C").string());
    argv.push_back("-oControlPersist=" + std::to_string(settings.persist.count()));
  } else {
    argv.push_back("-oControlMaster=no");
    argv.push_back("-oControlPath=none");
  }
  argv.push_back("--");
  argv.push_back(host);
  // ssh hands the command to the other side's shell as one line: every word is quoted, so that
  // nothing in it (a match, a cursor) can change what runs there.
  for (const std::string& word : remoteCommand) argv.push_back(shellQuoted(word));
  return argv;
}

void endSharedConnection(const SshSettings& settings, std::string_view address,
                         std::chrono::milliseconds bound) noexcept {
  if (settings.controlFolder.empty()) return;
  try {
    // The same control path as the commands' (%C hashes the host, port and user).
    spawnAndWait({"ssh", "-oBatchMode=yes", "-oLogLevel=QUIET",
                  "-oControlPath=" + (settings.controlFolder / "%C").string(), "-O", "exit", "--",
                  remoteHost(address)},
                 bound);
  } catch (const std::exception&) {
    // Nothing to end, or nothing that could end it: the connection ends with its persist time.
  }
}

std::filesystem::path defaultControlFolder() {
  std::filesystem::path folder;
  if (const char* runtime = std::getenv("RUNTIME_DIRECTORY"); runtime && *runtime) {
    // systemd may list several folders, separated by colons; the first is the agent's own.
    const std::string_view list(runtime);
    folder = std::string(list.substr(0, list.find(':')));
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    folder = std::filesystem::path(xdg) / "quorvex";
  } else {
    folder = "/run/quorvex-" + std::to_string(::getuid());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat status {};
  // Somebody else's folder (or no folder) is no place for our control sockets.
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::getuid())
    return {};
  return folder;
}

std::string sshFailureText(std::string_view address, std::string_view errorOutput) {
  const std::string computer(address);
  if (errorOutput.find("Host key verification failed") != std::string_view::npos)
    return "The host key of \"" + computer +
           "\" is not known or has changed: add the right key to the known hosts of the account "
           "the program runs as";
  if (errorOutput.find("Permission denied") != std::string_view::npos)
    return "\"" + computer + "\" refused the login of the account the program runs as";
  std::string text;
  for (const char c : errorOutput) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') continue;
    text += c == '\n' ? ' ' : (byte < 0x20 || byte == 0x7f ? '?' : c);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.empty()) return "Cannot reach \"" + computer + "\" over SSH";
  return "Cannot reach \"" + computer + "\" over SSH: " + text;
}

}  // namespace qm::platform
