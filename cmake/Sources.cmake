# The program's sources: every .cpp under the source trees (the core and each extension), sorted into
# the core library, unit tests, microbenchmarks, fuzz targets and the entry
# point by their names.
#
# Where a unit differs between systems, each system has its own file, and
# the name says which: NAME_posix.cpp (and NAME_posix_test.cpp) are compiled
# on POSIX systems only, NAME_win.cpp (and NAME_win_test.cpp) on Windows
# only; every other file on both. zelk_system_sources applies that rule to
# a folder; no list of files says it again.
#
# The sources are the core's (cli) and those of every extension: each
# top-level folder with a cli/extension folder of its own is one, so a new
# extension's folder is found here without a line of its own.
file(GLOB _zelk_extension_dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/*/cli/extension)
set(ZELK_EXTENSION_ROOTS)
foreach(dir IN LISTS _zelk_extension_dirs)
  string(REGEX REPLACE "/cli/extension$" "" root ${dir})
  list(APPEND ZELK_EXTENSION_ROOTS ${root})
endforeach()
list(SORT ZELK_EXTENSION_ROOTS)
set(ZELK_SOURCE_ROOTS cli ${ZELK_EXTENSION_ROOTS})

# zelk_system_sources(<var> <folder>...): the .cpp files under the folders
# (searched recursively) that this build's system compiles, sorted.
function(zelk_system_sources var)
  if(WIN32)
    set(other posix)
  else()
    set(other win)
  endif()
  set(found)
  foreach(folder IN LISTS ARGN)
    file(GLOB_RECURSE more CONFIGURE_DEPENDS ${folder}/*.cpp)
    list(APPEND found ${more})
  endforeach()
  list(FILTER found EXCLUDE REGEX "_${other}(_test)?\\.cpp$")
  list(SORT found)
  set(${var} ${found} PARENT_SCOPE)
endfunction()

set(ZELK_CORE_SOURCES)
set(ZELK_TEST_SOURCES)
set(ZELK_PERFTEST_SOURCES)
foreach(root IN LISTS ZELK_SOURCE_ROOTS)
  zelk_system_sources(found ${CMAKE_SOURCE_DIR}/${root})
  foreach(f IN LISTS found)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND ZELK_TEST_SOURCES ${f})
    elseif(f MATCHES "_perftest\\.cpp$")
      list(APPEND ZELK_PERFTEST_SOURCES ${f})
    elseif(f MATCHES "_fuzz\\.cpp$" OR f MATCHES "cli/cmd/zelk/main\\.cpp$")
    else()
      list(APPEND ZELK_CORE_SOURCES ${f})
    endif()
  endforeach()
endforeach()
