#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/UniqueFd.h"

namespace qm::test {

using Fd = platform::UniqueFd;

// A TCP socket bound to an ephemeral port of 127.0.0.1; `listening` decides whether it accepts.
inline Fd boundLoopbackSocket(bool listening, int& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind failed");
  }
  if (listening && ::listen(fd.get(), 4) != 0) throw std::runtime_error("listen failed");
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A small SMTP server for one client at a time, on its own thread. It answers from a script and
// records what the client said.
class ScriptedSmtpServer {
 public:
  // A reply that is never sent: the server stays silent and keeps the connection open.
  static inline const std::string kSilent = "<silent>";

  struct Script {
    std::string greeting = "220 scripted.test ESMTP";
    // Replies by whole command line (e.g. "RCPT TO:<b@example.org>") or by verb ("EHLO", "RCPT",
    // "DATA"; "." is the end of the data). Lines of a multi-line reply are joined by CR LF.
    std::map<std::string, std::string> replies = {};
  };

  explicit ScriptedSmtpServer(Script script)
      : script_(std::move(script)),
        listener_(boundLoopbackSocket(true, port_)),
        wake_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedSmtpServer() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
  ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

  int port() const { return port_; }

  // Waits until `count` sessions have ended (the client went away); false when the bound passed.
  bool waitForSessions(int count, std::chrono::seconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, bound, [&] { return sessionsEnded_ >= count; });
  }

  // Waits until a client has connected; false when the bound passed.
  bool waitForConnection(std::chrono::seconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return connected_.wait_for(lock, bound, [&] { return sessionsBegun_ > 0; });
  }

  // The command lines the client sent, without their CR LF, data excluded.
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  // Everything the client sent after "354" up to the line holding the single ".", as it came on
  // the wire (transparency dots included), one entry per DATA.
  std::vector<std::string> data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }

  int sessionsEnded() const {
    std::lock_guard lock(mutex_);
    return sessionsEnded_;
  }

 private:
  std::string replyFor(const std::string& line) const {
    if (auto it = script_.replies.find(line); it != script_.replies.end()) return it->second;
    std::string verb = line.substr(0, line.find_first_of(" :"));
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (auto it = script_.replies.find(verb); it != script_.replies.end()) return it->second;
    static const std::map<std::string, std::string> kDefaults = {
        {"EHLO", "250-scripted.test\r\n250 8BITMIME"},
        {"HELO", "250 scripted.test"},
        {"MAIL", "250 2.1.0 Ok"},
        {"RCPT", "250 2.1.5 Ok"},
        {"DATA", "354 End data with <CR><LF>.<CR><LF>"},
        {".", "250 2.0.0 Ok: queued"},
        {"RSET", "250 Ok"},
        {"NOOP", "250 Ok"},
        {"QUIT", "221 Bye"},
    };
    if (auto it = kDefaults.find(verb); it != kDefaults.end()) return it->second;
    return "502 5.5.2 Error: command not recognized";
  }

  // False when the peer is gone or the server is stopping.
  bool say(int fd, const std::string& reply) {
    if (reply == kSilent) return true;
    const std::string text = reply + "\r\n";
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  // Waits for `fd` to be readable; false when the server is told to stop.
  bool waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  void serve() {
    while (waitReadable(listener_.get())) {
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) continue;
      {
        std::lock_guard lock(mutex_);
        ++sessionsBegun_;
      }
      connected_.notify_all();
      converse(client.get());
      client.reset();
      {
        std::lock_guard lock(mutex_);
        ++sessionsEnded_;
      }
      ended_.notify_all();
    }
  }

  void converse(int fd) {
    if (!say(fd, script_.greeting)) return;
    std::string pending;
    bool inData = false;
    std::string data;
    char buffer[4096];
    while (waitReadable(fd)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find("\r\n"); end != std::string::npos; end = pending.find("\r\n")) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 2);
        std::string reply;
        if (inData) {
          if (line != ".") {
            data += line + "\r\n";
            continue;
          }
          inData = false;
          {
            std::lock_guard lock(mutex_);
            data_.push_back(std::exchange(data, {}));
          }
          reply = replyFor(".");
        } else {
          {
            std::lock_guard lock(mutex_);
            commands_.push_back(line);
          }
          reply = replyFor(line);
          inData = reply.starts_with("354");
        }
        if (!say(fd, reply)) return;
        if (line == "QUIT") return;
      }
    }
  }

  Script script_;
  int port_ = 0;
  Fd listener_;
  Fd wake_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::condition_variable connected_;
  int sessionsBegun_ = 0;
  std::vector<std::string> commands_;
  std::vector<std::string> data_;
  int sessionsEnded_ = 0;
  std::thread thread_;
};

}  // namespace qm::test
