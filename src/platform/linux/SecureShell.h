#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Other computers are reached the agentless way: OpenSSH as the account that runs the program, with
// that account's keys and known hosts. Nothing is ever asked for (batch mode), a host key that is
// not known or has changed is an error and is never written to the known hosts, and every wait has
// a bound. Connections to one computer are shared (OpenSSH connection multiplexing) so that later
// commands need no new handshake.

namespace qm::platform {

// A computer address that must not reach ssh: one that ssh would read as an option, or that holds
// blanks or control characters. what() is the text the programs report.
class RemoteAddressError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct SshSettings {
  // Where shared connections keep their control sockets; empty: every command connects anew.
  std::filesystem::path controlFolder;
  std::chrono::seconds connectTimeout{10};
  // A silent connection is given up after aliveInterval * aliveCountMax.
  std::chrono::seconds aliveInterval{5};
  int aliveCountMax = 2;
  // How long an idle shared connection is kept open after its last command.
  std::chrono::seconds persist{600};
};

// Whether `computer` names this machine, which is reached directly rather than over SSH: empty,
// "127.0.0.1", "::1", "localhost" or its own host name (letter case ignored), with or without two
// leading backslashes.
bool isLocalComputer(std::string_view computer);
// The same against a host name asked already (empty: none known).
bool isLocalComputer(std::string_view computer, std::string_view ownHostName);

// The host name that ssh gets for a computer address: the address without the two leading
// backslashes of a Windows-style "\\computer". Throws RemoteAddressError for an empty address,
// one that begins with "-", or one that holds blanks, control characters or DEL.
std::string remoteHost(std::string_view address);

// A word as a POSIX shell reads it back unchanged: in single quotes, a quote as '\''.
std::string shellQuoted(std::string_view word);

// The argument vector that runs `remoteCommand` (each word quoted for the other side's shell) on
// `address` (checked by remoteHost); argv[0] is the ssh program.
std::vector<std::string> sshCommand(const SshSettings& settings, std::string_view address,
                                    const std::vector<std::string>& remoteCommand);

// Ends the shared connection to `address` (ssh -O exit), waiting at most `bound`; nothing when
// sharing is off or the address cannot reach ssh. Never throws.
void endSharedConnection(const SshSettings& settings, std::string_view address,
                         std::chrono::milliseconds bound) noexcept;

// The folder for shared connections of this process: $RUNTIME_DIRECTORY (the agent's own runtime
// folder under systemd), else $XDG_RUNTIME_DIR/quorvex, else /run/quorvex-<uid>. Created (0700)
// when missing; empty when it cannot be made, which turns sharing off.
std::filesystem::path defaultControlFolder();

// A clearer text for what ssh wrote to stderr when it could not run the command, naming the
// computer (e.g. a host key that is not known). Empty input gives a generic text.
std::string sshFailureText(std::string_view address, std::string_view errorOutput);

}  // namespace qm::platform
