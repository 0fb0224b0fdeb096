# Installation (make install) and the Debian package (make package).
#
# The manual page and the bash and zsh completions are generated at build
# time from the program itself (tools/gen_manpage, tools/gen_completion): the
# generators link zelk_core, build the registry exactly as the entry point
# does and read the operation tables, the engine's flag sets and the help
# texts, so the documents cannot drift from the program.
#
#   cmake --install build --prefix /usr/local        (DESTDIR honoured)
#   scripts/package build                             (build/zelk_<version>_<arch>.deb)
#
# The package is what `cmake --install --prefix /usr` installs, plus the
# files only a Debian package has (control fields, changelog.Debian.gz,
# md5sums), made by scripts/package from the settings written below into
# package.conf. A program or manual page added here is packaged with no
# other change.

include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# ---------------------------------------------------------------------------
# Generated documents.
add_library(zelk_cli_model OBJECT tools/cli_model.cpp tools/template.cpp)
target_link_libraries(zelk_cli_model PUBLIC zelk_core)
target_compile_options(zelk_cli_model PRIVATE ${ZELK_WARNINGS})

add_executable(gen_completion tools/gen_completion.cpp)
target_link_libraries(gen_completion PRIVATE zelk_cli_model zelk_core)
target_compile_options(gen_completion PRIVATE ${ZELK_WARNINGS})
# The scripts' templates, read when the generator runs (--templates names
# another folder).
set(ZELK_COMPLETION_TEMPLATES ${CMAKE_SOURCE_DIR}/tools/completion)
target_compile_definitions(gen_completion PRIVATE ZELK_COMPLETION_TEMPLATES="${ZELK_COMPLETION_TEMPLATES}")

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
  COMMAND gen_completion --templates ${ZELK_COMPLETION_TEMPLATES} --bash ${ZELK_BASH_COMPLETION}
          --zsh ${ZELK_ZSH_COMPLETION}
  DEPENDS gen_completion ${ZELK_COMPLETION_TEMPLATES}/zelk.bash.in ${ZELK_COMPLETION_TEMPLATES}/zelk.zsh.in
  COMMENT "Generating the bash and zsh completions"
  VERBATIM)
add_custom_target(zelk_docs ALL DEPENDS ${ZELK_MAN_PAGE}.gz ${ZELK_BASH_COMPLETION} ${ZELK_ZSH_COMPLETION})

# ---------------------------------------------------------------------------
# What is installed, relative to the prefix: one line per program or page.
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

# The documentation keeps the layout of the repository, so that the
# README's links (docs/...) hold where it is installed.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "man" EXCLUDE)

# ---------------------------------------------------------------------------
# The Debian package's settings.
set(ZELK_REPOSITORY_URL "https://git.morix.example/platform/zelk"
    CACHE STRING "Where zelk's sources live and where problems are reported (<url>/issues)")
set(ZELK_PACKAGE_MAINTAINER "zelk project <zelk@morix.example>"
    CACHE STRING "Maintainer field of the Debian package: name <address> of whoever builds and ships it")
set(ZELK_PACKAGE_REVISION "1" CACHE STRING "Debian revision of the package (<version>-<revision>)")
# libcurl is opened with dlopen on the first request (and brings OpenSSL for
# TLS), so dpkg-shlibdeps cannot see it; it is declared here.
set(ZELK_PACKAGE_RUNTIME_DEPENDS "libcurl4 (>= 7.88), libssl3"
    CACHE STRING "Dependencies of the Debian package that the binary loads at run time")

# The machine-readable copyright file, installed with the documentation.
configure_file(packaging/copyright ${CMAKE_BINARY_DIR}/share/doc/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/share/doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Files whose code is compiled into the program but which are not linked at
# run time: the static run-time libraries (cmake/Performance.cmake), the
# header-only Boost.JSON and, in zelk-gateway, Boost.Asio. scripts/package
# names their Debian source packages in the Static-Built-Using field.
set(_zelk_static_files ${ZELK_STATIC_ARCHIVES})
find_file(_zelk_boost_json_header boost/json.hpp PATHS ${Boost_INCLUDE_DIRS} NO_DEFAULT_PATH)
if(_zelk_boost_json_header)
  list(APPEND _zelk_static_files ${_zelk_boost_json_header})
endif()
find_file(_zelk_boost_asio_header boost/asio.hpp PATHS ${Boost_INCLUDE_DIRS} NO_DEFAULT_PATH)
if(_zelk_boost_asio_header AND TARGET zelk-gateway)
  list(APPEND _zelk_static_files ${_zelk_boost_asio_header})
endif()
list(JOIN _zelk_static_files " " _zelk_static_files)

# The programs installed, each with its manual page: zelk, and zelk-gateway
# where it is built (cmake/Gateway.cmake). scripts/package and the
# hardening test check each of them.
set(ZELK_PROGRAMS zelk)
if(TARGET zelk-gateway)
  list(APPEND ZELK_PROGRAMS zelk-gateway)
endif()
list(JOIN ZELK_PROGRAMS " " _zelk_programs)

# package.conf: the settings scripts/package reads (shell assignments).
function(_zelk_shell_quote out value)
  string(REPLACE "'" "'\\''" value "${value}")
  set(${out} "'${value}'" PARENT_SCOPE)
endfunction()
set(_zelk_conf "")
foreach(pair
    "PACKAGE=zelk"
    "VERSION=${PROJECT_VERSION}"
    "REVISION=${ZELK_PACKAGE_REVISION}"
    "MAINTAINER=${ZELK_PACKAGE_MAINTAINER}"
    "HOMEPAGE=${ZELK_REPOSITORY_URL}"
    "RUNTIME_DEPENDS=${ZELK_PACKAGE_RUNTIME_DEPENDS}"
    "RECOMMENDS=ca-certificates"
    "SECTION=utils"
    "PRIORITY=optional"
    "SUMMARY=command-line client of the platform's control plane"
    "STATIC_FILES=${_zelk_static_files}"
    "PROGRAMS=${_zelk_programs}"
    "SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} key)
  math(EXPR eq "${eq} + 1")
  string(SUBSTRING "${pair}" ${eq} -1 value)
  _zelk_shell_quote(value "${value}")
  string(APPEND _zelk_conf "${key}=${value}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/package.conf.in "${_zelk_conf}")
configure_file(${CMAKE_BINARY_DIR}/package.conf.in ${CMAKE_BINARY_DIR}/package.conf COPYONLY)

# ---------------------------------------------------------------------------
# Tests: install into a scratch root and use what was installed; build the
# package, check it and its program, install and remove it. The
# reproducibility test builds the package twice from fresh clones (some
# minutes): it has a label of its own and is left out of `make test`
# (`make reproducible`, .ci/run).
if(ZELK_BUILD_TESTS)
  add_test(NAME packaging.install
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/install_test.sh ${CMAKE_BINARY_DIR})
  add_test(NAME packaging.deb
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/deb_test.sh ${CMAKE_BINARY_DIR})
  add_test(NAME packaging.hardening
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/hardening_test.sh ${CMAKE_BINARY_DIR}
                   ${ZELK_PROGRAMS})
  add_test(NAME packaging.reproducible
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/reproducible_test.sh)
  # The PowerShell completion script of the Windows zip, checked without
  # PowerShell against the bash one (make windows-test runs it too).
  add_test(NAME packaging.powershell_completion
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/packaging/powershell_completion_test.py
                   $<TARGET_FILE:gen_completion>)
  set_tests_properties(packaging.install packaging.deb packaging.hardening packaging.powershell_completion
                       PROPERTIES LABELS packaging TIMEOUT 300)
  set_tests_properties(packaging.reproducible PROPERTIES LABELS reproducible TIMEOUT 3600)
endif()
