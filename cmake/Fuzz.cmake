# libFuzzer targets (make fuzz). Every *_fuzz.cpp under the source trees is
# one target, named after its file and linked with zelk_core; every
# gateway/*_fuzz.cpp one linked with the gateway's library
# (zelk_gateway_core, with SQLite). The libraries' code is instrumented for
# coverage feedback. Built only with -DZELK_FUZZ=ON and clang; scripts/fuzz
# configures build-fuzz that way, with the gateway, together with
# -DZELK_SANITIZE=address,undefined so that a target stops at the first
# memory error or undefined behaviour.

option(ZELK_FUZZ "Build the libFuzzer targets (clang only)" OFF)

# The targets' sources: those linked with zelk_core, and the gateway's.
set(ZELK_FUZZ_CORE_SOURCES)
foreach(root IN LISTS ZELK_SOURCE_ROOTS)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/*_fuzz.cpp)
  list(APPEND ZELK_FUZZ_CORE_SOURCES ${found})
endforeach()
file(GLOB ZELK_FUZZ_GATEWAY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/gateway/*_fuzz.cpp)

if(ZELK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZELK_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  target_compile_options(zelk_core PRIVATE -fsanitize=fuzzer-no-link)

  set(ZELK_FUZZ_TARGETS)
  function(zelk_fuzz_target file library)
    get_filename_component(name ${file} NAME_WE)
    add_executable(${name} ${file})
    target_link_libraries(${name} PRIVATE ${library})
    target_compile_options(${name} PRIVATE ${ZELK_WARNINGS} -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(ZELK_FUZZ_TARGETS ${ZELK_FUZZ_TARGETS} ${name} PARENT_SCOPE)
  endfunction()
  foreach(f IN LISTS ZELK_FUZZ_CORE_SOURCES)
    zelk_fuzz_target(${f} zelk_core)
  endforeach()
  if(ZELK_FUZZ_GATEWAY_SOURCES AND NOT TARGET zelk_gateway_core)
    message(FATAL_ERROR "the gateway's fuzz targets need the gateway: configure with -DZELK_BUILD_GATEWAY=ON")
  endif()
  if(ZELK_FUZZ_GATEWAY_SOURCES)
    target_compile_options(zelk_gateway_core PRIVATE -fsanitize=fuzzer-no-link)
    foreach(f IN LISTS ZELK_FUZZ_GATEWAY_SOURCES)
      zelk_fuzz_target(${f} zelk_gateway_core)
    endforeach()
  endif()
  list(SORT ZELK_FUZZ_TARGETS)
  add_custom_target(fuzz_targets DEPENDS ${ZELK_FUZZ_TARGETS})
  # The list scripts/fuzz runs.
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")
  foreach(t IN LISTS ZELK_FUZZ_TARGETS)
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${t}\n")
  endforeach()
endif()

# Without libFuzzer, the test suite builds every target with
# fuzz/replay_main.cpp and runs it over its committed seeds
# (fuzz_replay.<name>): the targets compile with the tree they test, and
# their properties hold on the seeds, under the sanitizers too in make check.
if(NOT ZELK_FUZZ AND ZELK_BUILD_TESTS AND NOT WIN32)
  function(zelk_fuzz_replay file library)
    get_filename_component(name ${file} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" seeds ${name})
    add_executable(${name}_replay ${file} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${library})
    target_compile_options(${name}_replay PRIVATE ${ZELK_WARNINGS})
    add_test(NAME fuzz_replay.${seeds} COMMAND ${name}_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus/${seeds})
    set_tests_properties(fuzz_replay.${seeds} PROPERTIES LABELS fuzz_replay TIMEOUT 300)
  endfunction()
  foreach(f IN LISTS ZELK_FUZZ_CORE_SOURCES)
    zelk_fuzz_replay(${f} zelk_core)
  endforeach()
  if(TARGET zelk_gateway_core)
    foreach(f IN LISTS ZELK_FUZZ_GATEWAY_SOURCES)
      zelk_fuzz_replay(${f} zelk_gateway_core)
    endforeach()
  endif()
endif()
