// systemd's words for a unit -> state number and status name: every answer is one of the
// numbers the agent records, named by one of its status names, and the freezer decides before
// the active state.
#include <array>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "common/ServiceStatus.h"

namespace {

constexpr std::array<std::string_view, 14> kWords = {
    "loaded",     "not-found",    "masked",      "active",  "reloading", "inactive", "failed",
    "activating", "deactivating", "maintenance", "running", "frozen",    "freezing", "thawing"};

// Mostly systemd's own words, so that the interesting combinations come up; sometimes any text.
std::string word(qm::fuzz::InputReader& input) {
  const std::uint8_t choice = input.byte();
  if (choice < 0xF0) return std::string(kWords[choice % kWords.size()]);
  return std::string(input.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qm::fuzz::check;
  qm::fuzz::InputReader input(data, size);
  qm::platform::UnitProperties unit;
  unit.loadState = word(input);
  unit.activeState = word(input);
  unit.freezerState = word(input);
  const std::string detail = unit.loadState + "/" + unit.activeState + "/" + unit.freezerState;

  const int state = qm::stateNumber(unit);
  check(state >= qm::kStateUnknown && state <= qm::kStatePaused, "a state number is -1 ... 7",
        detail);
  const std::string name = qm::stateName(state);
  check(!name.empty(), "every state number has a status name", detail);
  check((state >= qm::kStateStopped) == (name != "UNKNOWN"),
        "only 1 ... 7 are named other than UNKNOWN", detail);
  if (unit.loadState != "not-found") {
    if (unit.freezerState == "frozen") check(state == qm::kStatePaused, "frozen is paused", detail);
    if (unit.freezerState == "freezing")
      check(state == qm::kStatePausePending, "freezing is pause pending", detail);
    if (unit.freezerState == "thawing")
      check(state == qm::kStateContinuePending, "thawing is continue pending", detail);
  }

  const std::string service(input.text());
  const std::string unitName = qm::unitNameFor(service);
  check(unitName.starts_with(service), "a unit name starts with the service key", unitName);
  check(unitName.find('.') != std::string::npos && !unitName.ends_with("."),
        "a unit name has a type suffix", unitName);
  return 0;
}
