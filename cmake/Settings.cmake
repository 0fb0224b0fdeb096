# Build-time settings: the release identity and the hosts of the built-in
# environment profiles. Each can be overridden with -D<NAME>=<value>.

set(ZELK_VERSION "v${PROJECT_VERSION}" CACHE STRING "Version text reported by 'zelk version'")

set(_zelk_commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _zelk_git_rev OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _zelk_git_rc ERROR_QUIET)
  if(_zelk_git_rc EQUAL 0 AND _zelk_git_rev)
    set(_zelk_commit "${_zelk_git_rev}")
  endif()
endif()
set(ZELK_COMMIT "${_zelk_commit}" CACHE STRING "Source revision reported by 'zelk version'")

set(ZELK_LOCAL_API_BASE_URL  "http://api.morix.localhost"  CACHE STRING "API gateway of the local development lane")
set(ZELK_LOCAL_AUTH_BASE_URL "http://auth.morix.localhost" CACHE STRING "Authorisation server of the local development lane")
set(ZELK_LOCAL_DOCS_URL      "http://docs.morix.localhost/dev/morix/" CACHE STRING "Documentation of the local development lane")
set(ZELK_PROD_API_BASE_URL   "https://api.morix.example"   CACHE STRING "API gateway of the production lane")
set(ZELK_PROD_AUTH_BASE_URL  "https://auth.morix.example"  CACHE STRING "Authorisation server of the production lane")
set(ZELK_PROD_DOCS_URL       "https://docs.morix.example/dev/morix/" CACHE STRING "Documentation of the production lane")

# The settings reach only the two units that use them, so changing one
# recompiles two files.
function(zelk_apply_settings target)
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/cli/internal/version/version.cpp
    TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS
    ZELK_VERSION_TEXT="${ZELK_VERSION}" ZELK_COMMIT_TEXT="${ZELK_COMMIT}")
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/cli/internal/config/profile.cpp
    TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS
    ZELK_LOCAL_API_BASE_URL="${ZELK_LOCAL_API_BASE_URL}"
    ZELK_LOCAL_AUTH_BASE_URL="${ZELK_LOCAL_AUTH_BASE_URL}"
    ZELK_LOCAL_DOCS_URL="${ZELK_LOCAL_DOCS_URL}"
    ZELK_PROD_API_BASE_URL="${ZELK_PROD_API_BASE_URL}"
    ZELK_PROD_AUTH_BASE_URL="${ZELK_PROD_AUTH_BASE_URL}"
    ZELK_PROD_DOCS_URL="${ZELK_PROD_DOCS_URL}")
endfunction()
