# The program's sources: every .cpp under the four source trees, sorted into
# the core library, unit tests, microbenchmarks, fuzz targets and the entry
# point by their names.
#
# Where a unit differs between systems, each system has its own file:
# NAME_win.cpp (and NAME_win_test.cpp) are compiled for Windows only, and
# the units listed in ZELK_POSIX_ONLY_SOURCES everywhere else.
set(ZELK_SOURCE_ROOTS cli Morix tarnel pellomire)
set(ZELK_POSIX_ONLY_SOURCES
  cli/internal/platform/crypto.cpp     # libcrypto; Windows: crypto_win.cpp (CNG)
  cli/internal/platform/dynlib.cpp     # dlopen; Windows delay-loads its system DLLs (cmake/Windows.cmake)
  cli/internal/platform/env_posix.cpp  # environment variables; Windows: env_win.cpp
  cli/internal/platform/http_curl.cpp  # libcurl transport; Windows: http_winhttp_win.cpp (WinHTTP)
  cli/internal/platform/process.cpp    # rlimit, descriptors; Windows: process_win.cpp
)
list(TRANSFORM ZELK_POSIX_ONLY_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)

set(ZELK_CORE_SOURCES)
set(ZELK_TEST_SOURCES)
set(ZELK_PERFTEST_SOURCES)
foreach(root IN LISTS ZELK_SOURCE_ROOTS)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/*.cpp)
  foreach(f IN LISTS found)
    if(WIN32 AND f IN_LIST ZELK_POSIX_ONLY_SOURCES)
      continue()
    endif()
    if(NOT WIN32 AND f MATCHES "_win(_test)?\\.cpp$")
      continue()
    endif()
    if(f MATCHES "_test\\.cpp$")
      list(APPEND ZELK_TEST_SOURCES ${f})
    elseif(f MATCHES "_perftest\\.cpp$")
      list(APPEND ZELK_PERFTEST_SOURCES ${f})
    elseif(f MATCHES "_fuzz\\.cpp$" OR f MATCHES "cli/cmd/zelk/main\\.cpp$")
    else()
      list(APPEND ZELK_CORE_SOURCES ${f})
    endif()
  endforeach()
endforeach()
