#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qm::platform {

// Win32 error codes (GetLastError) with the system's own text for them, e.g. "Access is denied.".
const std::error_category& windowsCategory();

// The system's text for a Win32 error code, without its closing period and line end; the code in
// hexadecimal when the system has none.
std::string windowsErrorText(DWORD code);

[[noreturn]] void throwWindowsError(DWORD code, const std::string& what);

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring wideText(std::string_view text);
std::string utf8Text(std::wstring_view text);

// A kernel handle, closed with the object.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (*this) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A handle of the Service Control Manager or of one of its services.
class ServiceHandle {
 public:
  ServiceHandle() = default;
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceHandle() { reset(); }
  ServiceHandle(ServiceHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ServiceHandle& operator=(ServiceHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;

  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(SC_HANDLE handle = nullptr) {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
    handle_ = handle;
  }

 private:
  SC_HANDLE handle_ = nullptr;
};

}  // namespace qm::platform
