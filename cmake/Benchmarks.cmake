# The benchmark programs (make bench, scripts/bench): built only with
# -DZELK_BUILD_BENCHMARKS=ON and never part of the test run.
#
#   zelk_perftests        the microbenchmarks (*_perftest.cpp beside their units;
#                         the target itself is defined in CMakeLists.txt)
#   zelk_bench_hello      the start-up baseline: prints one line, with the same
#                         compiler, flags and link choices as zelk
#   zelk_bench_server     the loopback HTTP server answering fixed documents
#   zelk_bench_listing    writes the large listing answer
#   zelk_bench_run        runs commands in turn and reports time, faults and memory

if(NOT ZELK_BUILD_BENCHMARKS)
  return()
endif()

find_package(Threads REQUIRED)

add_executable(zelk_bench_hello bench/hello.cpp)
target_compile_options(zelk_bench_hello PRIVATE ${ZELK_WARNINGS})
if(COMMAND zelk_apply_performance)
  zelk_apply_performance(zelk_bench_hello)
endif()

add_executable(zelk_bench_server bench/bench_server.cpp)
target_compile_options(zelk_bench_server PRIVATE ${ZELK_WARNINGS})
target_link_libraries(zelk_bench_server PRIVATE Threads::Threads)

add_executable(zelk_bench_run bench/runner.cpp)
target_compile_options(zelk_bench_run PRIVATE ${ZELK_WARNINGS})

add_executable(zelk_bench_listing bench/listing.cpp)
target_include_directories(zelk_bench_listing PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(zelk_bench_listing PRIVATE ${ZELK_WARNINGS})

if(TARGET zelk_perftests)
  target_compile_options(zelk_perftests PRIVATE ${ZELK_WARNINGS})
  target_include_directories(zelk_perftests PRIVATE ${CMAKE_SOURCE_DIR})
endif()
