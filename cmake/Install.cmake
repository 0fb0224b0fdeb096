# Installation (make install) and the Debian packages (make package).
#
# The manual page and the bash and zsh completions are generated at build
# time from the program itself (tools/gen_manpage, tools/gen_completion): the
# generators link zelk_core, build the registry exactly as the entry point
# does and read the operation tables, the engine's flag sets and the help
# texts, so the documents cannot drift from the program.
#
#   cmake --install build --prefix /usr/local        (DESTDIR honoured)
#   scripts/package build                             (build/zelk_*.deb, build/zelk-gateway_*.deb)
#
# The packages are what `cmake --install --prefix /usr` installs, shared
# out between zelk and zelk-gateway by debian/*.install; debhelper adds what
# only a Debian package has (debian/rules). A file installed here that no
# debian/*.install names fails the package build (dh_missing).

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

# The machine-readable copyright file of the packages, installed with the
# documentation.
install(FILES debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The programs installed, each with its manual page: zelk, and zelk-gateway
# where it is built (cmake/Gateway.cmake). The hardening test checks each.
set(ZELK_PROGRAMS zelk)
if(TARGET zelk-gateway)
  list(APPEND ZELK_PROGRAMS zelk-gateway)
endif()

# ---------------------------------------------------------------------------
# Tests: install into a scratch root and use what was installed; build the
# packages, check them and their programs, install and remove them. The
# reproducibility test builds the packages twice from fresh clones (some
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
