/*
 * Turns Win32 error codes into text and exceptions, and converts strings between UTF-8 and UTF-16.
 * windowsErrorText supplies the text both for the error category's messages and for thrown errors.
 * The category also maps common codes to portable conditions.
 */
#include "platform/windows/WinError.h"

#include <cstdio>

namespace qm::platform {
namespace {

class WindowsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
    return windowsErrorText(static_cast<DWORD>(code));
  }
  // So that portable code can compare with std::errc.
  std::error_condition default_error_condition(int code) const noexcept override {
    // For example, ERROR_ACCESS_DENIED compares equal to std::errc::permission_denied. An unmapped
    // code stays a condition of this category.
    switch (static_cast<DWORD>(code)) {
      case WAIT_TIMEOUT:
        return std::errc::timed_out;
      case ERROR_ACCESS_DENIED:
        return std::errc::permission_denied;
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return std::errc::no_such_file_or_directory;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      case ERROR_LOCK_VIOLATION:
      case ERROR_SHARING_VIOLATION:
        return std::errc::resource_unavailable_try_again;
      default:
        return std::error_condition(code, *this);
    }
  }
};

}  // namespace

const std::error_category& windowsCategory() {
  // There is one instance per process because categories compare by identity, and a local static
  // is initialised only once even with several threads.
  static const WindowsCategory category;
  return category;
}

std::string windowsErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  // Asks for US English text whatever the system's language, in a buffer the system allocates and
  // LocalFree releases.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = utf8Text(std::wstring_view(buffer, length));
  if (buffer != nullptr) ::LocalFree(buffer);
  // Trims line ends, spaces and periods, so "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  // A code with no text reads as its eight hex digits; 43981, for example, would read "error
  // 0x0000ABCD".
  if (text.empty()) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "error 0x%08lX", static_cast<unsigned long>(code));
    text = hex;
  }
  return text;
}

void throwWindowsError(DWORD code, const std::string& what) {
  // Because the code goes into windowsCategory, a catch site can compare it with std::errc.
  throw std::system_error(static_cast<int>(code), windowsCategory(), what);
}

std::wstring wideText(std::string_view text) {
  // Empty input returns at once, since a zero length would make the conversion calls fail.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // The first call, with no output, only measures the length; the second converts into a string of
  // exactly that size.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string utf8Text(std::wstring_view text) {
  // Uses the same two-call scheme as wideText, from UTF-16 to UTF-8.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

}  // namespace qm::platform
