// Times the service watch's questions to many computers reached over SSH: the first pass (every
// connection set up) and later passes (connections kept), as the agent asks them. Prints one line
// per pass: "pass N: S seconds, K of U states known".
//
//   bench_remote_pass --computers=qmr-001,qmr-002,... --units=a.service,b.service [--passes=5]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/ServiceStatus.h"
#include "platform/linux/SecureShell.h"
#include "platform/linux/SystemdServiceControl.h"

namespace {

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= list.size()) {
    const std::size_t comma = list.find(',', from);
    const std::size_t end = comma == std::string::npos ? list.size() : comma;
    if (end > from) parts.push_back(list.substr(from, end - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> computers;
  std::vector<std::string> units;
  int passes = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--computers=")) computers = split(arg.substr(12));
    if (arg.starts_with("--units=")) units = split(arg.substr(8));
    if (arg.starts_with("--passes=")) passes = std::stoi(arg.substr(9));
  }
  if (computers.empty() || units.empty()) {
    std::fprintf(stderr, "usage: %s --computers=A,B,... --units=U,V,... [--passes=N]\n", argv[0]);
    return 2;
  }
  qm::platform::SystemdServiceControl control(std::chrono::seconds(10),
                                              {qm::platform::defaultControlFolder()});
  std::vector<std::pair<std::string, std::vector<std::string>>> requests;
  for (const auto& computer : computers) requests.emplace_back(computer, units);
  for (int pass = 1; pass <= passes; ++pass) {
    const auto begin = std::chrono::steady_clock::now();
    const auto states = qm::queryServiceStatesOfComputers(control, requests);
    control.endPass();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    std::size_t known = 0;
    std::size_t all = 0;
    for (const auto& computer : states)
      for (const int state : computer) {
        ++all;
        if (state != qm::kStateUnknown) ++known;
      }
    std::printf("pass %d: %.3f seconds, %zu of %zu states known\n", pass, took.count(), known, all);
    std::fflush(stdout);
  }
  return 0;
}
