/*
 * Parses an agent program's arguments and then either answers them directly (usage, version,
 * install, uninstall) or runs the agent as a service. parseSwitches reduces the arguments to one
 * command plus flags. runAgent rejects unknown or conflicting switches with exit code 2 before it
 * acts on anything. For a run, it holds a lock file beside the executable and wires the agent's
 * start, stop, timer and reload into the ServiceLoop handlers. Errors from timer passes and
 * reloads are logged and the loop goes on, while an error that escapes the loop ends the process
 * with 1.
 */
#include "common/AgentHost.h"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "common/ErrorDetail.h"
#include "common/TextCase.h"
#include "common/Version.h"
#include "platform/FileIo.h"
#include "platform/ServiceControl.h"

namespace qm {
namespace {

// "/install" and "-Install" match. "--install" does not, because what follows the first character
// is "-install".
bool isSwitch(const std::string& arg, std::string_view name) {
  if (arg.empty() || (arg[0] != '/' && arg[0] != '-')) return false;
  return equalsIgnoreCase(std::string_view(arg).substr(1), name);
}

// Turns an error of any type into text; an exception not derived from std::exception gives
// "Unknown error".
std::string what(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "Unknown error";
  }
}

// Follows an error entry with one that names what its fixed text leaves out (which file, where in
// it, which attribute), when the error knows it.
void writeDetail(platform::SystemLog& log, std::string_view source, const std::exception_ptr& e) {
  // Rethrowing is the way to reach the exception's type from an exception_ptr. Exceptions not
  // derived from std::exception add no entry.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    if (const std::string detail = detailEntry(ex); !detail.empty())
      log.write(source, platform::LogEntryType::Error, detail);
  } catch (...) {
  }
}

}  // namespace

AgentSwitches parseSwitches(const std::vector<std::string>& args) {
  AgentSwitches s;
  for (const std::string& arg : args) {
    // Only the four command switches reach the conflict handling below; SILENT and unknown
    // arguments take the continue.
    AgentCommand command;
    if (isSwitch(arg, "INSTALL")) {
      command = AgentCommand::Install;
    } else if (isSwitch(arg, "UNINSTALL")) {
      command = AgentCommand::Uninstall;
    } else if (arg == "--help" || arg == "-h") {
      command = AgentCommand::Help;
    } else if (arg == "--version") {
      command = AgentCommand::Version;
    } else {
      if (isSwitch(arg, "SILENT"))
        s.silent = true;
      else
        s.unknown.push_back(arg);
      continue;
    }
    // The first command wins and is recorded as written. A second, different command is recorded
    // only once, so conflicting never holds more than two. A repeat of the same command, as in
    // "/INSTALL -install", is no conflict. For "/INSTALL /UNINSTALL --help" the result is Install
    // with conflicting {"/INSTALL", "/UNINSTALL"}.
    if (s.command == AgentCommand::Run) {
      s.command = command;
      s.conflicting = {arg};
    } else if (command != s.command && s.conflicting.size() == 1) {
      s.conflicting.push_back(arg);
    }
  }
  // A single entry means one command and no conflict. It is cleared because callers read any
  // non-empty list as a conflict.
  if (s.conflicting.size() < 2) s.conflicting.clear();
  return s;
}

std::string agentUsage(const std::string& program, const platform::ServiceDefinition& service) {
#ifdef _WIN32
  const std::string install = "  /INSTALL    register the agent as the Windows service \"" +
                              service.name + "\" (automatic start)\n";
  const std::string run =
      "Without a switch the agent runs as that service (the Service Control Manager starts it\n"
      "so), or in a console until Ctrl+C.\n";
#else
  const std::string install = "  /INSTALL    register the agent as the systemd service \"" +
                              service.name + "\" and enable it\n";
  const std::string run =
      "Without a switch the agent runs as that service (systemd starts it so).\n";
#endif
  return "Usage: " + program + " [/INSTALL | /UNINSTALL] [/SILENT]\n" + "       " + program +
         " --help | -h | --version\n" + install +
         "  /UNINSTALL  stop the service and remove its registration\n" +
         "  /SILENT     print nothing on success\n" + "  --help, -h  print this text\n" +
         "  --version   print the version\n" + run +
         "Switches begin with \"/\" or \"-\", in any letter case.\n" +
         "Files beside the program: " + service.name +
         ".xml (settings), Log.txt (start and stop\n" +
         "log; the agent does not start without it).\n";
}

int runAgent(const std::vector<std::string>& args, const platform::ServiceDefinition& service,
             const std::string& executablePath, AgentHostParts parts, AgentService& agent) {
  const AgentSwitches switches = parseSwitches(args);
  const std::filesystem::path exe(executablePath);
  // Unknown switches are checked before conflicts, and only the first one is named. Both cases
  // exit with 2 before the service is touched.
  if (!switches.unknown.empty()) {
    parts.err << "Unknown switch: " << switches.unknown.front() << "\n"
              << agentUsage(exe.filename().string(), service);
    return 2;
  }
  if (!switches.conflicting.empty()) {
    parts.err << "Conflicting switches: " << switches.conflicting[0] << " and "
              << switches.conflicting[1] << "; give one of them\n"
              << agentUsage(exe.filename().string(), service);
    return 2;
  }
  if (switches.command == AgentCommand::Help) {
    parts.out << agentUsage(exe.filename().string(), service);
    return 0;
  }
  if (switches.command == AgentCommand::Version) {
    parts.out << exe.filename().string() << " " << versionText() << "\n";
    return 0;
  }

  // Install or Uninstall; Run goes on to the service loop below.
  if (switches.command != AgentCommand::Run) {
    const bool install = switches.command == AgentCommand::Install;
    const char* verb = install ? "install" : "uninstall";
    try {
      if (install) {
        parts.registry.install(service, executablePath);
        // The agent appends to its log file but never creates it; an installation provides it.
        platform::createFileIfMissing(exe.parent_path() / "Log.txt", "", 0640);
      } else {
        parts.registry.uninstall(service, executablePath);
      }
    } catch (const std::exception& e) {
      parts.err << "Service \"" << service.displayName << "\" failed to " << verb
                << " with error: \"" << e.what() << "\"\n";
      return 1;
    }
    // The verb plus "ed" gives "installed" or "uninstalled".
    if (!switches.silent) parts.out << "Service " << verb << "ed successfully\n";
    return 0;
  }

  // A second agent in the same folder would send every alert twice.
  platform::HeldLock instance;
  try {
    instance =
        platform::holdLockFile(exe.parent_path() / ("." + exe.filename().string() + ".lock"));
  } catch (const std::exception& e) {
    parts.systemLog.write(service.name, platform::LogEntryType::Error, e.what());
    parts.err << e.what() << "\n";
    return 1;
  }

  PollTimer& timer = agent.timer();
  // Set only once start returns, so the final error message can tell a failed start from a failed
  // stop.
  bool started = false;
  // An error's fixed text, followed by an entry with what it knows of where it happened.
  const auto report = [&](const std::exception_ptr& error) {
    parts.systemLog.write(service.name, platform::LogEntryType::Error, what(error));
    writeDetail(parts.systemLog, service.name, error);
  };
  platform::ServiceLoop::Handlers handlers;
  handlers.start = [&] {
    agent.start();
    started = true;
  };
  handlers.stop = [&] { agent.stop(); };
  handlers.nextDeadline = [&] { return timer.deadline(); };
  // Errors from a timer pass are logged and swallowed, so one failed pass does not end the
  // service.
  handlers.due = [&] {
    try {
      timer.fireIfDue();
    } catch (const platform::QuestionAbandoned&) {
      // A stop request cut the pass short; the stop itself is what gets written.
    } catch (...) {
      report(std::current_exception());
    }
  };
  handlers.reload = [&] {
    parts.systemLog.write(service.name, platform::LogEntryType::Information,
                          "Reloading the settings file");
    try {
      agent.reload();
    } catch (...) {
      report(std::current_exception());
    }
  };
  try {
    parts.loop.run(handlers);
  } catch (const StartRefused&) {
    timer.setEnabled(false);
    return 1;
  } catch (...) {
    // A stop that failed has still stopped: the loop has ended and the timer is off.
    timer.setEnabled(false);
    parts.systemLog.write(service.name, platform::LogEntryType::Error,
                          std::string("Service failed on ") + (started ? "stop" : "start") + ": " +
                              what(std::current_exception()));
    writeDetail(parts.systemLog, service.name, std::current_exception());
    return 1;
  }
  return 0;
}

}  // namespace qm
