# Link and code-generation choices that keep the start-up of zelk cheap.
#
# A command that sends no request costs little more than starting a process,
# so what the loader does before main counts. Measured with `make bench`
# (docs/performance.md explains the figures):
#
#   - libstdc++ and libgcc linked statically (ZELK_STATIC_LIBSTDCXX): the
#     loader no longer maps libstdc++.so, libgcc_s.so and libm.so nor binds
#     thousands of their symbols (the largest single cost: about 1.6 million
#     instructions and 60 page faults). The Debian package declares them in
#     its Static-Built-Using field, so that a security update of the
#     compiler's run-time libraries is known to need a rebuild of zelk;
#   - unused functions and data dropped (-ffunction-sections,
#     -fdata-sections, --gc-sections): a smaller image, fewer pages touched;
#   - no libm: nothing the program keeps calls it, but the static libstdc++
#     refers to it from code that --gc-sections drops afterwards, so the
#     default libraries are named by hand without it (checked below).
#
# The program is a position-independent executable (cmake/Hardening.cmake),
# whose constant data the loader must relocate at each start, writing to
# every page of it that holds a pointer:
#
#   - the operation tables hold no pointers (cli/extension/ops/table.h packs
#     them into offsets): 1800 relocations and 8 written pages fewer;
#   - relative relocations packed (-z pack-relative-relocs, where the linker
#     and the C library have it): the loader reads 376 bytes instead of 37 KB.
#
# libcurl and libcrypto are not linked at all: they are opened on first use
# (cli/internal/platform/dynlib.h).
#
# zelk_apply_performance(<target>) gives another executable the same choices;
# the benchmarks build their start-up baseline with it, so that the baseline
# and the program differ only in what the program does.

option(ZELK_STATIC_LIBSTDCXX "Link libstdc++ and libgcc into zelk statically (GCC or Clang on Linux)" ON)
option(ZELK_LEAN_LINK "With the static libstdc++, link zelk against libc alone, without libm" ON)

# An instrumented build (cmake/Sanitizers.cmake) keeps the toolchain's own
# link: the sanitizer runtimes intercept functions of libstdc++ (__cxa_throw,
# for one) that a static libstdc++ would define inside the program instead.
set(_zelk_gnu_elf FALSE)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$" AND NOT ZELK_SANITIZE)
  set(_zelk_gnu_elf TRUE)
endif()
set(_zelk_static_runtime FALSE)
if(_zelk_gnu_elf AND ZELK_STATIC_LIBSTDCXX)
  set(_zelk_static_runtime TRUE)
endif()

# Whether the default libraries can be named without libm: a program that
# uses the same parts of libstdc++ as zelk (std::from_chars and std::to_chars
# on double) must link with them.
set(_zelk_lean_libs -Wl,-Bstatic -lstdc++ -Wl,-Bdynamic -lgcc -lgcc_eh -lc -lgcc -lgcc_eh)
if(_zelk_static_runtime AND ZELK_LEAN_LINK AND NOT DEFINED ZELK_LEAN_LINK_WORKS)
  include(CheckCXXSourceCompiles)
  include(CMakePushCheckState)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_QUIET ON)
  set(CMAKE_REQUIRED_FLAGS "-ffunction-sections -fdata-sections")
  set(CMAKE_REQUIRED_LINK_OPTIONS -nodefaultlibs -Wl,--gc-sections -Wl,--as-needed)
  set(CMAKE_REQUIRED_LIBRARIES ${_zelk_lean_libs})
  check_cxx_source_compiles([[
    #include <charconv>
    #include <cstdio>
    #include <map>
    #include <stdexcept>
    #include <string>
    int main(int argc, char** argv) {
      double d = 0;
      std::from_chars(argv[0], argv[0] + argc, d);
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      std::map<std::string, int> m{{std::string(buf, r.ptr), 1}};
      try {
        if (argc > 5) throw std::runtime_error("x");
      } catch (const std::exception& e) {
        std::puts(e.what());
      }
      return static_cast<int>(m.size()) - 1;
    }
  ]] ZELK_LEAN_LINK_WORKS)
  cmake_pop_check_state()
endif()

# Relative relocations packed (DT_RELR, glibc 2.36 and binutils 2.38 on):
# the table the loader reads at start shrinks from 24 bytes per relocated
# pointer to a few bits.
if(_zelk_gnu_elf AND NOT DEFINED ZELK_LINK_RELR)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" ZELK_LINK_RELR)
endif()

function(zelk_apply_performance target)
  if(NOT _zelk_gnu_elf)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,-O1 -Wl,--as-needed)
  if(ZELK_LINK_RELR)
    target_link_options(${target} PRIVATE LINKER:-z,pack-relative-relocs)
  endif()
  if(NOT _zelk_static_runtime)
    return()
  endif()
  if(ZELK_LEAN_LINK AND ZELK_LEAN_LINK_WORKS)
    target_link_options(${target} PRIVATE -nodefaultlibs)
    # After every other library of the target, as the compiler driver would
    # place its defaults.
    target_link_libraries(${target} PRIVATE ${_zelk_lean_libs})
  else()
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

if(_zelk_gnu_elf)
  # Lets --gc-sections drop single unused functions and objects.
  target_compile_options(zelk_core PRIVATE -ffunction-sections -fdata-sections)
  target_compile_options(zelk PRIVATE -ffunction-sections -fdata-sections)
endif()
zelk_apply_performance(zelk)
