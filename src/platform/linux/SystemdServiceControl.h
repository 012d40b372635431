#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "platform/ServiceControl.h"
#include "platform/linux/CHandle.h"
#include "platform/linux/SecureShell.h"

namespace qm::platform {

// What is kept of one other computer across passes. While `busy`, a thread of its own asks it and
// alone uses `bus`; everything else is guarded by `mutex`.
struct RemoteComputer {
  CHandle<sd_bus, sd_bus_close_unref> bus;
  std::mutex mutex;
  bool busy = false;
  std::vector<std::string> askedUnits;  // the question last put
  bool askedReasons = false;
  std::optional<std::vector<std::optional<UnitProperties>>> answer;  // not yet taken
  std::optional<std::string> unreachable;
  std::map<std::string, std::string> unitErrors;
  std::optional<std::string> hostName;          // as the computer last gave it
  std::map<std::string, std::string> lastSeen;  // by unit: its state as last answered
};

// The service manager is systemd, asked over D-Bus. The local computer is reached on the system
// bus (which honours DBUS_SYSTEM_BUS_ADDRESS). Any other computer is reached over SSH, as
// `systemctl -H` does: its systemd-stdio-bridge connects to its system bus. Every connection is
// kept across passes and opened again after a failure.
class SystemdServiceControl : public ServiceControl {
 public:
  // Runs a question to another computer on a thread of its own; throws when no thread can be had.
  using ThreadStarter = std::function<void(std::function<void()>)>;

  explicit SystemdServiceControl(std::chrono::microseconds callTimeout = std::chrono::seconds(10),
                                 SshSettings ssh = {}, ThreadStarter startThread = {});
  ~SystemdServiceControl() override;

  std::optional<UnitProperties> unitProperties(const std::string& computer,
                                               const std::string& unit) override;
  std::vector<std::optional<UnitProperties>> unitPropertiesOf(
      const std::string& computer, const std::vector<std::string>& units) override;
  // Other computers are asked at the same time, each on a thread of its own.
  std::vector<std::vector<std::optional<UnitProperties>>> unitPropertiesOfComputers(
      const std::vector<ComputerUnits>& requests) override;
  std::vector<std::optional<std::vector<std::optional<UnitProperties>>>>
  unitPropertiesOfComputersWithin(const std::vector<ComputerUnits>& requests,
                                  std::chrono::milliseconds wait) override;
  std::optional<std::string> unreachableReason(const std::string& computer) const override;
  std::optional<std::string> unitError(const std::string& computer,
                                       const std::string& unit) const override;
  void endPass() override;
  void keepComputers(const std::set<std::string>& computers) override;
  // This machine's host name is asked once a pass.
  bool isThisComputer(const std::string& computer) const override;
  std::optional<std::string> hostName(const std::string& computer) override;
  // From this machine's journal: systemd's own entries about the run.
  std::optional<UnitProperties> endedRun(const std::string& computer, const std::string& unit,
                                         const std::string& invocationId) override;

  // Ends what the questions to other computers started: the programs still running and the shared
  // SSH connections, which would otherwise outlive an agent run outside systemd. For the end of
  // the program.
  void endAll() noexcept;

  // Property calls sent since the start, for the benchmark.
  std::uint64_t propertyReads() const { return gets_->load(); }

  // A question still waiting when `descriptor` becomes readable (a stop request) is given up
  // with QuestionAbandoned within moments; the threads asking other computers end on their own.
  void abandonWhenReadable(int descriptor) { abortFd_ = descriptor; }

  // Whether `computer` names this machine: empty, "127.0.0.1", "::1", "localhost" or its own
  // host name, with or without two leading backslashes.
  static bool isLocalComputer(const std::string& computer);

 private:
  using BusPtr = CHandle<sd_bus, sd_bus_close_unref>;

  struct Finished;

  sd_bus* localBus();
  std::vector<std::optional<UnitProperties>> askThisComputer(const std::vector<std::string>& units,
                                                             bool reasons);
  const std::string& ownHostName() const;
  std::shared_ptr<RemoteComputer> remoteFor(const std::string& computer);
  // Takes the computer's answer to exactly this question when one is there (true); otherwise puts
  // the question to it on a thread of its own, unless one is being asked already (false). A
  // thread that cannot be started gives an answer without states at once (true).
  bool takeOrAsk(const ComputerUnits& request,
                 std::optional<std::vector<std::optional<UnitProperties>>>& answer);

  std::chrono::microseconds callTimeout_;
  SshSettings ssh_;
  ThreadStarter startThread_;
  BusPtr localBus_;                                 // every spelling of this machine shares it
  std::string localBusAddress_;                     // DBUS_SYSTEM_BUS_ADDRESS when it was opened
  mutable std::optional<std::string> ownHostName_;  // for the pass under way
  mutable std::chrono::steady_clock::time_point ownHostNameAsked_;
  std::optional<std::string> localUnreachable_;
  std::map<std::string, std::string> localUnitErrors_;
  std::map<std::string, std::shared_ptr<RemoteComputer>> remotes_;  // by the address as written
  int abortFd_ = -1;
  std::shared_ptr<Finished> finished_;  // shared with the threads, which may outlive a question
  std::shared_ptr<std::atomic<std::uint64_t>> gets_;
};

}  // namespace qm::platform
