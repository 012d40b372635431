#pragma once
// Commands and files inside the systemd sandbox that service_status_systemd.sh booted; its PID is
// in QM_SANDBOX_PID.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::test {

inline std::string sandboxPid() {
  const char* pid = std::getenv("QM_SANDBOX_PID");
  if (pid == nullptr || *pid == '\0') throw std::runtime_error("QM_SANDBOX_PID is not set");
  return pid;
}

// The host's path of a path inside the sandbox.
inline std::filesystem::path inSandboxPath(const std::string& inside) {
  return "/proc/" + sandboxPid() + "/root" + inside;
}

// Runs a command inside the sandbox and returns its exit code.
inline int inSandbox(std::vector<std::string> args) {
  std::vector<std::string> argv = {"nsenter", "-t", sandboxPid(), "-a"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // The host's path to the sandbox's bus means nothing inside it.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void writeSandboxFile(const std::string& inside, const std::string& text) {
  const auto path = inSandboxPath(inside);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readSandboxFile(const std::string& inside) {
  std::ifstream in(inSandboxPath(inside), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qm::test
