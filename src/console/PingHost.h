#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qm::console {

// How long ssh may take to print its configuration for an address (it normally takes
// milliseconds; a "Match exec" line of the user's configuration may run a program).
inline constexpr std::chrono::milliseconds kSshConfigBound{3000};

// The host that echo requests for a computer address go to. The agents reach a computer over
// ssh, so the address may be "user@host" or an alias of the user's ssh configuration: the host
// is the "hostname" that `ssh -G` prints for it (the program and options before -G are
// `sshProgram`). Where ssh is missing, fails or takes longer than `bound`, it is the address as
// it stands, without a "user@". Throws platform::RemoteAddressError, before ssh runs, for an
// address that ssh could take for an option (one beginning with "-") or that holds blanks or
// control characters.
std::string hostToPing(const std::string& address,
                       const std::vector<std::string>& sshProgram = {"ssh"},
                       std::chrono::milliseconds bound = kSshConfigBound);

}  // namespace qm::console
