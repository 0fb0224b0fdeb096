# Instrumented builds: -DZELK_SANITIZE=address,undefined (any list the
# compiler accepts for -fsanitize=) instruments every target of the build,
# the program, its library, the tests and their support code alike. A
# finding is never recovered from: the program stops at the first one.
#
# Included before any target is defined. The options go into the compile
# and link flags themselves, not only into the targets, so that configure
# checks (try_compile) see them too: a link choice that cannot carry the
# sanitizer runtimes (linking with -nodefaultlibs, for one) then fails its
# check and is not taken.
#
# ZELK_SANITIZED is defined for the code, so that a test can relax what an
# instrumented program cannot meet (its peak memory, for one).

set(ZELK_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined (empty: none)")

if(ZELK_SANITIZE)
  string(REPLACE ";" "," _zelk_sanitizers "${ZELK_SANITIZE}")
  string(APPEND CMAKE_CXX_FLAGS " -fsanitize=${_zelk_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -fsanitize=${_zelk_sanitizers}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -fsanitize=${_zelk_sanitizers}")
  add_compile_definitions(ZELK_SANITIZED=1)
  # A result cached by an uninstrumented configure of this build directory
  # does not hold for an instrumented one.
  unset(ZELK_LEAN_LINK_WORKS CACHE)
  message(STATUS "zelk: instrumented with -fsanitize=${_zelk_sanitizers}")
endif()
