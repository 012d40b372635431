#pragma once

// setenv and unsetenv, which Windows' C library lacks, for the shared tests that set a time zone;
// put before every shared test source of the Windows build.
#include <cstdlib>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}

// An empty value removes the variable.
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
