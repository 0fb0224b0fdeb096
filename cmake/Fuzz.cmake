# libFuzzer targets (make fuzz). Every *_fuzz.cpp under the source trees is
# one target, named after its file and linked with zelk_core, whose code is
# instrumented for coverage feedback. Built only with -DZELK_FUZZ=ON and
# clang; scripts/fuzz configures build-fuzz that way, together with
# -DZELK_SANITIZE=address,undefined so that a target stops at the first
# memory error or undefined behaviour.

option(ZELK_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(ZELK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZELK_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  target_compile_options(zelk_core PRIVATE -fsanitize=fuzzer-no-link)

  set(ZELK_FUZZ_TARGETS)
  foreach(root IN LISTS ZELK_SOURCE_ROOTS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/*_fuzz.cpp)
    foreach(f IN LISTS found)
      get_filename_component(name ${f} NAME_WE)
      add_executable(${name} ${f})
      target_link_libraries(${name} PRIVATE zelk_core)
      target_compile_options(${name} PRIVATE ${ZELK_WARNINGS} -fsanitize=fuzzer)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      list(APPEND ZELK_FUZZ_TARGETS ${name})
    endforeach()
  endforeach()
  list(SORT ZELK_FUZZ_TARGETS)
  add_custom_target(fuzz_targets DEPENDS ${ZELK_FUZZ_TARGETS})
  # The list scripts/fuzz runs.
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")
  foreach(t IN LISTS ZELK_FUZZ_TARGETS)
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${t}\n")
  endforeach()
endif()
