# The hardening a Debian package gets by default (dpkg-buildflags with
# hardening=+all), for every target of the build: the program, its library,
# the tests, the tools and the benchmark baselines alike.
#
#   -fPIE / -pie                     position-independent executables, so that
#                                    the program image is randomised too
#   -fstack-protector-strong         stack canaries
#   -D_FORTIFY_SOURCE=2              checked variants of memcpy, snprintf, ...
#   -fstack-clash-protection         stack probes for large frames
#   -fcf-protection                  IBT/SHSTK marks (x86; kept by the linker
#                                    only when every object has them)
#   -Wformat -Werror=format-security
#   -Wl,-z,relro -Wl,-z,now          full RELRO: relocations done at start,
#                                    then read-only
#
# The build must not depend on where it happens: -ffile-prefix-map removes
# the source and build directories from anything the compiler records
# (__FILE__, debug information), so that two builds of one commit in two
# directories give the same program (tests/packaging/reproducible_test.sh).
#
# Included before any target is defined, after cmake/Sanitizers.cmake.

# Paths recorded by the compiler: the source directory as ".", the build
# directory as "build" (one inside the other comes out relative either way).
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)

# The flags below are those of ELF programs on Linux; a build for another
# system brings its own.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

check_pie_supported(OUTPUT_VARIABLE _zelk_pie_output LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "zelk: the toolchain cannot link position-independent executables: ${_zelk_pie_output}")
endif()
# Code for executables (-fPIE), the static libraries included: -fPIC, what
# CMake gives a static library with POSITION_INDEPENDENT_CODE, makes every
# function with external linkage interposable and so keeps the compiler from
# inlining it.
add_compile_options(-fPIE)
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>)

set(ZELK_HARDENING_FLAGS -fstack-protector-strong -Wformat -Werror=format-security)
# An instrumented build checks memory accesses itself; the fortified
# functions would only hide some of them from AddressSanitizer.
if(NOT ZELK_SANITIZE)
  list(APPEND ZELK_HARDENING_FLAGS -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "ZELK_HAS${flag}" var)
  check_cxx_compiler_flag(${flag} ${var})
  if(${var})
    list(APPEND ZELK_HARDENING_FLAGS ${flag})
  endif()
endforeach()
add_compile_options(${ZELK_HARDENING_FLAGS})

add_link_options(-Wl,-z,relro -Wl,-z,now)

