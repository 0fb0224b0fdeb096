# zelk-gateway: the platform's services on this machine (gateway/). It keeps
# its state in SQLite and serves HTTP with Boost.Asio (header-only, with the
# Boost already used); neither reaches zelk itself, which links only
# zelk_core. cpp-httplib is for the tests' and the benchmark's clients only.
#
#   zelk_gateway_core   every unit of gateway/ but the entry point
#   zelk-gateway        the program (installed with its manual page)
#   zelk_gateway_tests  the gateway's tests, beside their units (part of the test run)
#   zelk_bench_gateway_load  concurrent load on the gateway (make bench only)
#   zelk_bench_gateway_reads small reads beside long listings and writes (make bench only)
#
# ZELK_BUILD_GATEWAY=OFF leaves it out, and with it the need for SQLite:
# `make` and `make run` build zelk alone (scripts/build configures a new
# build directory so unless asked for the gateway).

option(ZELK_BUILD_GATEWAY "Build zelk-gateway, the local gateway" ON)
# POSIX sockets and signals: not part of a Windows build as it stands.
if(WIN32 OR NOT ZELK_BUILD_GATEWAY)
  return()
endif()

find_package(SQLite3 REQUIRED)

file(GLOB ZELK_GATEWAY_ALL CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/gateway/*.cpp)
set(ZELK_GATEWAY_SOURCES)
set(ZELK_GATEWAY_TEST_SOURCES)
foreach(f IN LISTS ZELK_GATEWAY_ALL)
  if(f MATCHES "_test\\.cpp$")
    list(APPEND ZELK_GATEWAY_TEST_SOURCES ${f})
  elseif(NOT f MATCHES "/main\\.cpp$" AND NOT f MATCHES "_fuzz\\.cpp$")  # fuzz targets: cmake/Fuzz.cmake
    list(APPEND ZELK_GATEWAY_SOURCES ${f})
  endif()
endforeach()

add_library(zelk_gateway_core STATIC ${ZELK_GATEWAY_SOURCES})
target_link_libraries(zelk_gateway_core PUBLIC zelk_core SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto
                      Threads::Threads)
target_compile_options(zelk_gateway_core PRIVATE ${ZELK_WARNINGS})

add_executable(zelk-gateway gateway/main.cpp)
target_link_libraries(zelk-gateway PRIVATE zelk_gateway_core)
target_compile_options(zelk-gateway PRIVATE ${ZELK_WARNINGS})

# The manual page, written by hand (docs/man/zelk-gateway.1), installed compressed.
find_program(ZELK_GZIP gzip REQUIRED)
set(ZELK_GATEWAY_MAN_PAGE ${CMAKE_BINARY_DIR}/share/man/man1/zelk-gateway.1.gz)
add_custom_command(
  OUTPUT ${ZELK_GATEWAY_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/man/man1
  COMMAND ${ZELK_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/docs/man/zelk-gateway.1 > ${ZELK_GATEWAY_MAN_PAGE}
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/zelk-gateway.1
  COMMENT "Compressing the manual page zelk-gateway(1)")
add_custom_target(zelk_gateway_docs ALL DEPENDS ${ZELK_GATEWAY_MAN_PAGE})

include(GNUInstallDirs)
install(TARGETS zelk-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZELK_GATEWAY_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# make install and make package build the documents (target zelk_docs)
# before installing: the gateway and its page come with them.
function(_zelk_gateway_with_docs)
  if(TARGET zelk_docs)
    add_dependencies(zelk_docs zelk-gateway zelk_gateway_docs)
  endif()
endfunction()
cmake_language(DEFER CALL _zelk_gateway_with_docs)

# The load generators of make bench (scripts/bench), cpp-httplib clients.
if(ZELK_BUILD_BENCHMARKS)
  find_package(PkgConfig REQUIRED)
  if(NOT TARGET PkgConfig::HTTPLIB)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  endif()
  add_executable(zelk_bench_gateway_load bench/gateway_load.cpp)
  target_link_libraries(zelk_bench_gateway_load PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
                        Threads::Threads)
  target_compile_options(zelk_bench_gateway_load PRIVATE ${ZELK_WARNINGS})
  # Small reads beside long listings (and writes).
  add_executable(zelk_bench_gateway_reads bench/gateway_reads.cpp)
  target_link_libraries(zelk_bench_gateway_reads PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
                        Threads::Threads)
  target_compile_options(zelk_bench_gateway_reads PRIVATE ${ZELK_WARNINGS})
endif()

if(ZELK_BUILD_TESTS)
  add_executable(zelk_gateway_tests ${ZELK_GATEWAY_TEST_SOURCES})
  target_link_libraries(zelk_gateway_tests PRIVATE zelk_gateway_core zelk_testsupport GTest::gtest_main)
  target_compile_options(zelk_gateway_tests PRIVATE ${ZELK_WARNINGS})
  target_compile_definitions(zelk_gateway_tests PRIVATE
    ZELK_GATEWAY_BINARY_PATH="$<TARGET_FILE:zelk-gateway>")
  add_dependencies(zelk_gateway_tests zelk zelk-gateway)
  gtest_discover_tests(zelk_gateway_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600)

  # The OpenAPI document through Redocly's linter (the npm tools of
  # tools/openapi, installed by scripts/deps openapi).
  add_test(NAME openapi.lint
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/openapi/lint_test.sh $<TARGET_FILE:zelk-gateway>
                   ${CMAKE_SOURCE_DIR}/tools/openapi)
  set_tests_properties(openapi.lint PROPERTIES LABELS openapi TIMEOUT 300)

  # The installed program and its page, from a scratch root.
  add_test(NAME packaging.gateway
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/gateway_install_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(packaging.gateway PROPERTIES LABELS packaging TIMEOUT 300
                       RESOURCE_LOCK zelk_install_manifest)

  # make demo's session against this build, and what it says about a port
  # it cannot take.
  add_test(NAME scripts.demo
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/demo_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(scripts.demo PROPERTIES LABELS scripts TIMEOUT 300)

  # The examples of the README, the manual pages and zelk-gateway --help
  # leave the reader's default credential alone.
  add_test(NAME docs.examples
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/docs_examples_test.sh ${CMAKE_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR})
  set_tests_properties(docs.examples PROPERTIES LABELS docs TIMEOUT 60)
endif()
