#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "platform/linux/UniqueFd.h"

extern char** environ;

namespace qm::test {

// A real SMTP server that asks for a login (aiosmtpd, run by tests/unit/auth_smtp_peer.py with
// Debian's /usr/bin/python3), with certificates from a CA of its own made for the test. It tells
// what it saw, line by line, before it answers: "COMMAND <verb>" per command,
// "MAIL tls=<yes|no> login=<name|->" per accepted message. It ends when this object goes.
class AuthSmtpPeer {
 public:
  // mode: "starttls", "starttls-other" (a certificate for another name), "smtps" or "plain".
  AuthSmtpPeer(const std::string& mode, const std::string& login, const std::string& password,
               const std::string& address = "127.0.0.1", int port = 0)
      : address_(address) {
    int toPeer[2];
    int fromPeer[2];
    if (::pipe2(toPeer, O_CLOEXEC) != 0 || ::pipe2(fromPeer, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    input_ = platform::UniqueFd(toPeer[1]);
    platform::UniqueFd childInput(toPeer[0]);
    output_ = platform::UniqueFd(fromPeer[0]);
    platform::UniqueFd childOutput(fromPeer[1]);
    const std::string log = (folder_ / "peer.log").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childInput.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, childOutput.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {
        "/usr/bin/python3", QM_AUTH_SMTP_PEER, folder_.path().string(), mode, login,
        password,           address,           std::to_string(port)};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("could not start /usr/bin/python3");

    const std::string first = readLine(std::chrono::seconds(30));
    if (!first.starts_with("PORT "))
      throw std::runtime_error("the SMTP peer did not start: " + first + "\n" + readBytes(log));
    port_ = std::stoi(first.substr(5));
  }

  ~AuthSmtpPeer() {
    input_.reset();  // the peer ends when its input does
    if (!waitForExit(std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  AuthSmtpPeer(const AuthSmtpPeer&) = delete;
  AuthSmtpPeer& operator=(const AuthSmtpPeer&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // The test CA, which signed the server's certificates.
  std::filesystem::path caFile() const { return folder_ / "ca.pem"; }
  std::string log() const { return readBytes(folder_ / "peer.log"); }

  // Every line said so far. A line is said before the answer that it is about, so whatever the
  // server saw before a client's last reply is here once the client is done.
  std::vector<std::string> lines() {
    while (hasInput(std::chrono::milliseconds(0))) {
      const std::string line = readLine(std::chrono::milliseconds(0));
      if (line.empty()) break;
      seen_.push_back(line);
    }
    return seen_;
  }

  // The verbs of the commands seen so far, in order.
  std::vector<std::string> commands() {
    std::vector<std::string> verbs;
    for (const std::string& line : lines())
      if (line.starts_with("COMMAND ")) verbs.push_back(line.substr(8));
    return verbs;
  }

  std::vector<std::string> mails() {
    std::vector<std::string> found;
    for (const std::string& line : lines())
      if (line.starts_with("MAIL ")) found.push_back(line);
    return found;
  }

 private:
  bool hasInput(std::chrono::milliseconds bound) {
    if (pending_.find('\n') != std::string::npos) return true;
    pollfd fd{output_.get(), POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(bound.count())) > 0;
  }

  // The next line, or empty when none came within the bound or the peer ended.
  std::string readLine(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{output_.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return {};
      char buffer[4096];
      const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
      if (got <= 0) return {};
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  bool waitForExit(std::chrono::seconds bound) {
    platform::UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pidFd.get() >= 0) {
      pollfd fd{pidFd.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(bound.count() * 1000)) <= 0) return false;
    }
    ::waitpid(pid_, nullptr, 0);
    return true;
  }

  ScratchFolder folder_;
  std::string address_;
  pid_t pid_ = -1;
  int port_ = 0;
  platform::UniqueFd input_;
  platform::UniqueFd output_;
  std::string pending_;
  std::vector<std::string> seen_;
};

}  // namespace qm::test
