// qm_test_service.exe: the smallest Windows service, for the tests to watch. It reaches RUNNING
// with a process of its own, and stops on a stop control.
#include <windows.h>

namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr;

void report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  ::SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI handler(DWORD control, DWORD, void*, void*) {
  if (control != SERVICE_CONTROL_STOP)
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
  report(SERVICE_STOP_PENDING);
  ::SetEvent(stopEvent);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t** argv) {
  statusHandle = ::RegisterServiceCtrlHandlerExW(argv[0], handler, nullptr);
  if (statusHandle == nullptr) return;
  report(SERVICE_RUNNING);
  ::WaitForSingleObject(stopEvent, INFINITE);
  report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wchar_t name[] = L"";  // ignored for a service of its own process
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
