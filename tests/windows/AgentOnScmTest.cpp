// The service watch's agent on the real SCM (mail and clock stand-ins): a service stopped and
// started again between two passes has a new process id, which the agent reports as a stop and a
// start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScmTestService.h"
#include "ScratchFolder.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeMailTransport.h"
#include "platform/fake/FakeSystemLog.h"
#include "platform/windows/ScmServiceControl.h"
#include "statwell/SettingsFile.h"
#include "statwell/agent/ServiceWatchAgent.h"

namespace statwell {
namespace {

std::string settingsFor(const std::string& service) {
  return R"(<?xml version="1.0" encoding="ISO-8859-1"?>
<detect><servicedetect><computer address=""><service name=")" +
         service +
         R"(" display="Watched" mailaddress="ops@example.test" subject="[servicename]" )"
         R"x(body="[laststatus] to [status]: [reason]"><events SERVICE_STOPPED="True" )x"
         R"(SERVICE_RUNNING="True"></events></service></computer><settings checkinterval="10">)"
         R"(<smtpserver address="mail.example.test" userID="agent" fromemail="a@example.test" )"
         R"(port="25"></smtpserver></settings></servicedetect></detect>
)";
}

TEST(AgentOnScmTest, ARestartBetweenTwoPassesIsAStopAndAStart) {
  ScmTestService watched;
  watched.start();
  ScratchFolder dir;
  writeInPlace(dir / "Log.txt", "");
  writeInPlace(dir / "Statwell.xml", settingsFor(watched.name()));
  qm::fake::FakeClock clock;
  qm::fake::FakeSystemLog systemLog;
  qm::fake::FakeMailTransport mail;
  qm::platform::ScmServiceControl services;
  agent::SettingsFile settingsFile;
  ServiceWatchAgent agent{{settingsFile, services, mail, systemLog, clock, dir.path()}};
  // A pass stores its alerts; they are delivered here rather than left to the sender's thread.
  const auto pass = [&] {
    clock.set(*agent.timer().deadline());
    agent.timer().fireIfDue();
    agent.sender().deliverPending();
  };
  agent.start();
  pass();  // records RUNNING
  EXPECT_TRUE(mail.sent.empty());

  watched.stop();
  watched.start();
  pass();
  std::vector<std::string> bodies;
  for (const auto& sent : mail.sent) bodies.push_back(sent.message.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"RUNNING to STOPPED: stopped and started again",
                                              "STOPPED to RUNNING: active (running)"}));
  pass();  // the same run: nothing new
  EXPECT_EQ(mail.sent.size(), 2u);
}

}  // namespace
}  // namespace statwell
