# The Windows build (MinGW-w64; scripts/windows builds the libraries and runs the tests under
# Wine): the service watch's agent, the libraries it is made of and the tests that run as Windows
# programs. The consoles (no Qt for MinGW in Debian) and the event watch stay Linux-only.

# Windows 7 and later; wide-character Win32 calls; no min/max macros in the way of std::min.
target_compile_definitions(qm_flags INTERFACE _WIN32_WINNT=0x0601 UNICODE _UNICODE
                                              WIN32_LEAN_AND_MEAN NOMINMAX
                                              # localtime_r and gmtime_r
                                              _POSIX_THREAD_SAFE_FUNCTIONS=200112L)

# scripts/windows installed these under QM_WINDOWS_DEPS (see the toolchain file).
find_package(CURL REQUIRED CONFIG)
find_package(pugixml REQUIRED CONFIG)
# The names the shared folders link by on Linux.
add_library(PkgConfig::PUGIXML INTERFACE IMPORTED)
target_link_libraries(PkgConfig::PUGIXML INTERFACE pugixml::pugixml)

enable_language(RC)
add_subdirectory(src/platform)
add_subdirectory(src/platform/fake)
add_subdirectory(src/common)
add_subdirectory(src/statwell)
add_subdirectory(src/statwell/agent)

if(QM_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
