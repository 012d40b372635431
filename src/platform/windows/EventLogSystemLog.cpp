/*
 * Writes an agent's log lines to the Windows Application event log, and creates or deletes the
 * registry key that names the executable as the event source's message file. Each write call opens
 * the source, reports one string as event 1, and closes it again; if anything fails, the line goes
 * to stderr instead. Registration and removal touch only the key that eventSourceKey builds under
 * HKEY_LOCAL_MACHINE.
 */
#include "platform/windows/EventLogSystemLog.h"

#include <cstdio>

#include "platform/windows/WinError.h"

namespace qm::platform {
namespace {

// The one message of the agents' message table (EventMessages.mc): "%1".
constexpr DWORD kTextEvent = 1;

// Error and Warning return their own types; Information and any other value fall through to the
// information type.
WORD eventType(LogEntryType type) {
  switch (type) {
    case LogEntryType::Error:
      return EVENTLOG_ERROR_TYPE;
    case LogEntryType::Warning:
      return EVENTLOG_WARNING_TYPE;
    case LogEntryType::Information:
      break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

// Closes the key it holds when it leaves scope, so each throw in registerEventSource still
// releases the handle. Copying is deleted, so the key is closed only once.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

void EventLogSystemLog::write(std::string_view source, LogEntryType type,
                              std::string_view text) noexcept {
  // Stays false if text conversion throws, the source cannot be opened or the report fails; the
  // line then goes to stderr.
  bool written = false;
  try {
    const std::wstring wideSource = wideText(source);
    const std::wstring wide = wideText(text);
    if (HANDLE log = ::RegisterEventSourceW(nullptr, wideSource.c_str())) {
      const wchar_t* strings[] = {wide.c_str()};
      // One insertion string fills message 1's "%1"; the category is 0, with no user SID and no
      // raw data.
      written = ::ReportEventW(log, eventType(type), 0, kTextEvent, nullptr, 1, 0, strings,
                               nullptr) != FALSE;
      ::DeregisterEventSource(log);
    }
  } catch (...) {
    // Out of memory: the line is lost, the agent goes on.
  }
  // %.*s prints exactly size() bytes, because a string_view need not end in a null.
  if (!written || echo_)
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(source.size()), source.data(),
                 static_cast<int>(text.size()), text.data());
}

std::wstring eventSourceKey(const std::string& source) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + wideText(source);
}

void registerEventSource(const std::string& source, const std::wstring& executablePath) {
  const std::wstring keyPath = eventSourceKey(source);
  RegistryKey key;
  LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0,
                                     KEY_SET_VALUE, nullptr, key.out(), nullptr);
  const auto fail = [&](LSTATUS code) {
    throwWindowsError(static_cast<DWORD>(code),
                      "Cannot register the event source \"" + source + "\"");
  };
  if (status != ERROR_SUCCESS) fail(status);
  // Counts the terminating null wchar_t as well: a 10-character path gives (10 + 1) * 2 = 22
  // bytes.
  const auto bytes = static_cast<DWORD>((executablePath.size() + 1) * sizeof(wchar_t));
  status = ::RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(executablePath.c_str()), bytes);
  if (status != ERROR_SUCCESS) fail(status);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  status = ::RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&types), sizeof types);
  if (status != ERROR_SUCCESS) fail(status);
}

void unregisterEventSource(const std::string& source) {
  const LSTATUS status = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey(source).c_str());
  // A source whose key is already gone counts as removed, so a second uninstall does not throw.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    throwWindowsError(static_cast<DWORD>(status),
                      "Cannot remove the event source \"" + source + "\"");
}

}  // namespace qm::platform
