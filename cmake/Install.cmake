# Installation (make install) and the Debian package (make package).
#
# The manual page and the bash and zsh completions are generated at build
# time from the program itself (tools/gen_manpage, tools/gen_completion): the
# generators link zelk_core, build the registry exactly as the entry point
# does and read the operation tables, the engine's flag sets and the help
# texts, so the documents cannot drift from the program.
#
#   cmake --install build --prefix /usr/local        (DESTDIR honoured)
#   cd build && cpack -G DEB                          (zelk_<version>_<arch>.deb)

include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# ---------------------------------------------------------------------------
# Generated documents.
add_library(zelk_cli_model OBJECT tools/cli_model.cpp)
target_link_libraries(zelk_cli_model PUBLIC zelk_core)
target_compile_options(zelk_cli_model PRIVATE ${ZELK_WARNINGS})

add_executable(gen_completion tools/gen_completion.cpp)
target_link_libraries(gen_completion PRIVATE zelk_cli_model zelk_core)
target_compile_options(gen_completion PRIVATE ${ZELK_WARNINGS})

add_executable(gen_manpage tools/gen_manpage.cpp)
target_link_libraries(gen_manpage PRIVATE zelk_cli_model zelk_core)
target_compile_options(gen_manpage PRIVATE ${ZELK_WARNINGS})

# The page's date: the date of the commit it was built from.
set(_zelk_man_date "")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cs
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _zelk_man_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT _zelk_man_date)
  string(TIMESTAMP _zelk_man_date "%Y-%m-%d" UTC)  # honours SOURCE_DATE_EPOCH
endif()

find_program(ZELK_GZIP gzip REQUIRED)
set(ZELK_SHARE_DIR ${CMAKE_BINARY_DIR}/share)
set(ZELK_MAN_PAGE ${ZELK_SHARE_DIR}/man/man1/zelk.1)
set(ZELK_BASH_COMPLETION ${ZELK_SHARE_DIR}/bash-completion/completions/zelk)
set(ZELK_ZSH_COMPLETION ${ZELK_SHARE_DIR}/zsh/vendor-completions/_zelk)

add_custom_command(
  OUTPUT ${ZELK_MAN_PAGE} ${ZELK_MAN_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELK_SHARE_DIR}/man/man1
  COMMAND gen_manpage --template ${CMAKE_SOURCE_DIR}/docs/man/zelk.1.in --date ${_zelk_man_date}
          --output ${ZELK_MAN_PAGE}
  COMMAND ${ZELK_GZIP} -9 -n -f -k ${ZELK_MAN_PAGE}
  DEPENDS gen_manpage ${CMAKE_SOURCE_DIR}/docs/man/zelk.1.in
  COMMENT "Generating the manual page zelk(1)"
  VERBATIM)
add_custom_command(
  OUTPUT ${ZELK_BASH_COMPLETION} ${ZELK_ZSH_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELK_SHARE_DIR}/bash-completion/completions
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELK_SHARE_DIR}/zsh/vendor-completions
  COMMAND gen_completion --bash ${ZELK_BASH_COMPLETION} --zsh ${ZELK_ZSH_COMPLETION}
  DEPENDS gen_completion
  COMMENT "Generating the bash and zsh completions"
  VERBATIM)
add_custom_target(zelk_docs ALL DEPENDS ${ZELK_MAN_PAGE}.gz ${ZELK_BASH_COMPLETION} ${ZELK_ZSH_COMPLETION})

# ---------------------------------------------------------------------------
# What is installed, relative to the prefix.
install(TARGETS zelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZELK_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ZELK_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# zsh reads vendor completions from /usr/share/zsh/vendor-completions and
# local ones from /usr/local/share/zsh/site-functions; the place is chosen
# by the prefix given at install time.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(_zelk_zsh_dir \"zsh/vendor-completions\")
  else()
    set(_zelk_zsh_dir \"zsh/site-functions\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/\${_zelk_zsh_dir}\" TYPE FILE
       FILES \"${ZELK_ZSH_COMPLETION}\")
")
install(FILES README.md docs/architecture.md docs/building.md docs/output.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---------------------------------------------------------------------------
# The Debian package.
set(ZELK_PACKAGE_MAINTAINER "zelk maintainers <zelk-maintainers@morix.example>"
    CACHE STRING "Maintainer field of the Debian package")
# libcurl is opened with dlopen on the first request (and brings OpenSSL for
# TLS), so dpkg-shlibdeps cannot see it; it is declared here.
set(ZELK_PACKAGE_RUNTIME_DEPENDS "libcurl4 (>= 7.88), libssl3"
    CACHE STRING "Dependencies of the Debian package that the binary loads at run time")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZELK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the platform's control plane")
set(CPACK_PACKAGE_DESCRIPTION
    "zelk keeps named credentials in a local file, knows three built-in
environment profiles, trades external OIDC tokens for platform access tokens
(RFC 8693) and turns the commands of the identity, marketplace and
device-platform services into HTTPS requests, printing the JSON answers.
Requests to the marketplace and device-platform services are signed with
ZELK-HMAC-SHA256 for service-user access keys. zelk-gateway serves those
services on the local machine, so that every command can be tried offline.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZELK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)

# The Depends field is completed when the package is made, from the built
# binary itself: each library it names (objdump -p) becomes its Debian
# package, with the lowest version its symbol versions need (objdump -T),
# followed by the libraries loaded at run time. A static libstdc++ thus drops
# libstdc++6 by itself. An unknown library stops the packaging. The other
# programs of the package (ZELK_PACKAGE_EXTRA_BINARIES, e.g. zelk-gateway)
# are read the same way.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackZelkDepends.cmake)
string(CONFIGURE [=[
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(_objdump objdump REQUIRED)
  set(_headers "")
  set(_symbols "")
  foreach(_bin "$<TARGET_FILE:zelk>" @ZELK_PACKAGE_EXTRA_BINARIES@)
    execute_process(COMMAND ${_objdump} -p ${_bin} OUTPUT_VARIABLE _h RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "objdump -p ${_bin} failed")
    endif()
    execute_process(COMMAND ${_objdump} -T ${_bin} OUTPUT_VARIABLE _s)
    string(APPEND _headers "${_h}")
    string(APPEND _symbols "${_s}")
  endforeach()

  # The highest version of a symbol-version family (GLIBC_2.34 -> 2.34).
  function(_zelk_floor family out)
    string(REGEX MATCHALL "${family}_[0-9]+(\\.[0-9]+)*" _all "${_symbols}")
    set(_max "")
    foreach(v IN LISTS _all)
      string(REPLACE "${family}_" "" v "${v}")
      if(_max STREQUAL "" OR v VERSION_GREATER _max)
        set(_max "${v}")
      endif()
    endforeach()
    set(${out} "${_max}" PARENT_SCOPE)
  endfunction()

  set(_depends "")
  set(_names "")
  string(REGEX MATCHALL "NEEDED +[^\n]+" _needed "${_headers}")
  foreach(line IN LISTS _needed)
    string(REGEX REPLACE "NEEDED +" "" lib "${line}")
    string(STRIP "${lib}" lib)
    if(lib MATCHES "^(libc|libm|libdl|libpthread|librt)\\.so\\.[0-9]+$" OR lib MATCHES "^ld-linux")
      _zelk_floor(GLIBC v)
      set(dep "libc6")
    elseif(lib STREQUAL "libstdc++.so.6")
      # GLIBCXX_3.4.N -> the first GCC release whose libstdc++ has it.
      _zelk_floor(GLIBCXX x)
      set(_gcc 3.4.25 8 3.4.26 9 3.4.28 10 3.4.29 11 3.4.30 12 3.4.31 13 3.4.32 13.2 3.4.33 14)
      set(v "")
      list(LENGTH _gcc n)
      math(EXPR last "${n} - 1")
      foreach(i RANGE 0 ${last} 2)
        math(EXPR j "${i} + 1")
        list(GET _gcc ${i} cxx)
        list(GET _gcc ${j} gcc)
        if(x VERSION_GREATER_EQUAL cxx)
          set(v "${gcc}")
        endif()
      endforeach()
      set(dep "libstdc++6")
    elseif(lib STREQUAL "libgcc_s.so.1")
      _zelk_floor(GCC v)
      set(dep "libgcc-s1")
    else()
      # Any other library: the package that ships it (a sanitizer runtime
      # in an instrumented build, for instance).
      execute_process(COMMAND dpkg-query -S "*/${lib}" OUTPUT_VARIABLE _owner RESULT_VARIABLE _rc ERROR_QUIET)
      string(REGEX MATCH "^[^:,]+" dep "${_owner}")
      if(NOT _rc EQUAL 0 OR NOT dep)
        message(FATAL_ERROR "the binary needs ${lib}, whose Debian package is unknown")
      endif()
      set(v "")
    endif()
    if(v)
      set(dep "${dep} (>= ${v})")
    endif()
    string(REGEX REPLACE " \\(.*" "" _name "${dep}")
    list(FIND _names "${_name}" _seen)
    if(_seen EQUAL -1)
      list(APPEND _names "${_name}")
      if(_depends)
        string(APPEND _depends ", ")
      endif()
      string(APPEND _depends "${dep}")
    endif()
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_depends}, @ZELK_PACKAGE_RUNTIME_DEPENDS@")
endif()
]=] _zelk_cpack_depends @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackZelkDepends.cmake CONTENT "${_zelk_cpack_depends}")

include(CPack)

# ---------------------------------------------------------------------------
# Tests: install into a scratch root and use what was installed; build the
# package and unpack it.
if(ZELK_BUILD_TESTS)
  add_test(NAME packaging.install
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/install_test.sh ${CMAKE_BINARY_DIR})
  add_test(NAME packaging.deb
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/deb_test.sh ${CMAKE_BINARY_DIR})
  # Both write the build directory's install_manifest.txt (cmake --install
  # and cpack alike): never at the same time.
  set_tests_properties(packaging.install packaging.deb PROPERTIES LABELS packaging TIMEOUT 300
                       RESOURCE_LOCK zelk_install_manifest)
endif()
