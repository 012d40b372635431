/*
 * Tests ScmServiceRegistry against the real Service Control Manager by installing
 * qm_test_service.exe under a name made unique by the process id, then reading the result back
 * through two helpers: one for the SCM configuration, one for the event source's EventMessageFile
 * registry value. The fixture's TearDown uninstalls whatever a test left behind and swallows any
 * error, so a test that already removed the service, or stopped midway, does not fail a second
 * time. The tests cover install, a repeated install from the same folder, refusal for another
 * folder, stopping a running service on uninstall, and uninstalling an unknown name.
 */
#include "platform/windows/ScmServiceRegistry.h"

#include <gtest/gtest.h>

#include <vector>

#include "ScmTestService.h"
#include "platform/windows/EventLogSystemLog.h"

namespace qm::platform {
namespace {

// A default-constructed value, with exists false, stands for both "no such service" and
// "configuration query failed".
struct InstalledConfig {
  bool exists = false;
  DWORD startType = 0;
  std::wstring command;
  std::wstring displayName;
};

InstalledConfig installedConfig(const std::string& name) {
  ServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ServiceHandle service(::OpenServiceW(scm.get(), wideText(name).c_str(), SERVICE_QUERY_CONFIG));
  if (!service) return {};
  DWORD needed = 0;
  ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  // The string pointers in the config point into buffer, so they are copied into wstrings before
  // buffer is freed.
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service.get(), config, needed, &needed)) return {};
  return {true, config->dwStartType, config->lpBinaryPathName, config->lpDisplayName};
}

std::wstring eventMessageFile(const std::string& source) {
  wchar_t value[1024] = {};
  DWORD size = sizeof value;
  // RRF_NOEXPAND returns the stored text without expanding environment variables; size is in bytes
  // (2048 here), not characters.
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, eventSourceKey(source).c_str(), L"EventMessageFile",
                     RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value, &size) != ERROR_SUCCESS)
    return L"(none)";
  return value;
}

struct ScmServiceRegistryTest : ::testing::Test {
  // The test service's program stands in for an agent: it runs as a service.
  const std::filesystem::path exe = executablePath().parent_path() / "qm_test_service.exe";
  // The process id in the name keeps concurrent test processes from clashing over one service.
  ServiceDefinition definition{"QmRegistryTest" + std::to_string(::GetCurrentProcessId()),
                               "Quorvex Monitor - Registry test"};
  void TearDown() override {
    try {
      ScmServiceRegistry().uninstall(definition, exe.string());
    } catch (...) {
    }
  }
};

TEST_F(ScmServiceRegistryTest, InstallsAnAutomaticServiceWithItsEventSourceAndRemovesBoth) {
  ScmServiceRegistry registry;
  registry.install(definition, exe.string());
  const InstalledConfig config = installedConfig(definition.name);
  ASSERT_TRUE(config.exists);
  EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_AUTO_START));
  // The registered command is the quoted path, so a folder with spaces is not split into
  // arguments.
  EXPECT_EQ(config.command, L"\"" + exe.wstring() + L"\"");
  EXPECT_EQ(config.displayName, wideText(definition.displayName));
  EXPECT_EQ(eventMessageFile(definition.name), exe.wstring());
  // Installing again from the same folder renews the registration.
  registry.install(definition, exe.string());

  registry.uninstall(definition, exe.string());
  EXPECT_FALSE(installedConfig(definition.name).exists);
  EXPECT_EQ(eventMessageFile(definition.name), L"(none)");
}

// The same service name from another folder is another installation: left alone both ways.
TEST_F(ScmServiceRegistryTest, RefusesAnotherFoldersService) {
  ScmServiceRegistry().install(definition, exe.string());
  // This path need not exist; only its folder differs from the installed one.
  const std::filesystem::path elsewhere = exe.parent_path() / "other" / "StatwellAgent.exe";
  ScmServiceRegistry other;
  try {
    other.install(definition, elsewhere.string());
    ADD_FAILURE() << "installed over another folder's service";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "The service \"" + definition.name +
                                         "\" is installed from another folder (" + exe.string() +
                                         "); uninstall it from there first");
  }
  // Uninstall from the other folder is refused too, and the next line shows the first installation
  // is untouched.
  EXPECT_THROW(other.uninstall(definition, elsewhere.string()), std::runtime_error);
  EXPECT_EQ(installedConfig(definition.name).command, L"\"" + exe.wstring() + L"\"");
}

// A running agent is stopped before its service is removed, so that it does not go on unseen.
TEST_F(ScmServiceRegistryTest, UninstallStopsARunningService) {
  ScmServiceRegistry registry;
  registry.install(definition, exe.string());
  {
    ServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ServiceHandle service(
        ::OpenServiceW(scm.get(), wideText(definition.name).c_str(), SERVICE_START));
    // Started outside the registry, so only uninstall's own stop can end it.
    ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << windowsErrorText(::GetLastError());
  }
  registry.uninstall(definition, exe.string());
  EXPECT_FALSE(installedConfig(definition.name).exists);
}

TEST(ScmServiceRegistryErrors, UninstallingWhatIsNotInstalledSaysSo) {
  ScmServiceRegistry registry;
  try {
    registry.uninstall({"QmNeverInstalled", "Never"}, executablePath().string());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // The thrown message is exactly the system text for the missing service.
    EXPECT_EQ(std::string(e.what()), windowsErrorText(ERROR_SERVICE_DOES_NOT_EXIST));
  }
}

}  // namespace
}  // namespace qm::platform
