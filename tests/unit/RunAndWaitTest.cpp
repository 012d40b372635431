/*
 * Tests runAndWait, which starts a program from an argument vector and waits up to a bound. It
 * gives the exit code, 128 plus the signal number when a signal ended the program, ENOENT when the
 * program cannot be started, or kStillActive when the bound or a stop request ends the wait first.
 * A script test checks that blanks, semicolons and "$(x)" reach the program as they stand.
 */
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "ScratchFolder.h"
#include "console/CommandRunner.h"

namespace qm::console {
namespace {

using std::chrono::milliseconds;

// One row of the table: the suffix of the test name, the argument vector, and the expected result.
struct ExitCase {
  const char* name;
  std::vector<std::string> argv;
  int expected;
};

class RunAndWaitExit : public testing::TestWithParam<ExitCase> {};

INSTANTIATE_TEST_SUITE_P(
    RunAndWait, RunAndWaitExit,
    testing::Values(
        ExitCase{"Success", {"true"}, 0}, ExitCase{"Failure", {"false"}, 1},
        ExitCase{"OwnCode", {"sh", "-c", "exit 7"}, 7},
        // Its output away from ours, so that nothing waits for it to end.
        ExitCase{"StillRunning", {"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, kStillActive},
        ExitCase{"KilledBySignal", {"sh", "-c", "kill -TERM $$"}, 128 + 15},
        ExitCase{"NoSuchProgram", {"/nonexistent/StatwellAgent", "/INSTALL"}, ENOENT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(RunAndWaitExit, GivesTheExitCodeOrWhyNot) {
  // Only the still-running case must see the bound pass, so it gets 200 ms; the others get 20 s to
  // end on their own.
  const milliseconds wait =
      GetParam().expected == kStillActive ? milliseconds(200) : milliseconds(20000);
  EXPECT_EQ(runAndWait(GetParam().argv, wait), GetParam().expected);
}

TEST(RunAndWait, AFolderWithBlanksAndArgumentsPassUnchanged) {
  ScratchFolder folder;
  std::filesystem::create_directory(folder / "my agent dir");
  const auto program = folder / "my agent dir" / "StatwellAgent";
  const auto out = folder / "args.txt";
  {
    std::ofstream script(program);
    // Each argument is written inside brackets, so "[a b;c]" proves it arrived as one argument,
    // not split at the blank or semicolon.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"" << out.string()
           << "\"\n";
  }
  // The script must be executable to be started directly by path.
  chmod(program.c_str(), 0755);
  ASSERT_EQ(runAndWait({program.string(), "/INSTALL", "a b;c", "$(x)"}, milliseconds(20000)), 0);
  std::ifstream in(out);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(args, "[/INSTALL][a b;c][$(x)]");
}

TEST(RunAndWait, AStopRequestEndsTheWaitEarly) {
  std::stop_source stop;
  // The stop may be requested before or after runAndWait starts waiting; in both orders the result
  // must be kStillActive.
  std::jthread requester([&stop] { stop.request_stop(); });
  // The wait would last ten minutes; the stop request ends it, the program keeps running.
  EXPECT_EQ(runAndWait({"sh", "-c", "exec >/dev/null 2>&1; sleep 60"}, milliseconds(600000),
                       stop.get_token()),
            kStillActive);
}

}  // namespace
}  // namespace qm::console
