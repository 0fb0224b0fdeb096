# The core (cli/extension and cli/internal) knows no concrete extension: no
# file of it includes a header of an extension's folder. The extensions are
# named once, in the composition root beside the entry point
# (cli/cmd/zelk/extensions.cpp).
#
#   cmake -DSOURCE_DIR=<tree> "-DEXTENSIONS=Morix;tarnel;pellomire" -P core_includes_test.cmake
if(NOT SOURCE_DIR OR NOT EXTENSIONS)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=DIR -DEXTENSIONS=A;B -P core_includes_test.cmake")
endif()

list(JOIN EXTENSIONS "|" alternatives)
file(GLOB_RECURSE files
  ${SOURCE_DIR}/cli/extension/*.h ${SOURCE_DIR}/cli/extension/*.cpp
  ${SOURCE_DIR}/cli/internal/*.h ${SOURCE_DIR}/cli/internal/*.cpp)
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no source of the core under ${SOURCE_DIR}")
endif()

set(found)
foreach(f IN LISTS files)
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](${alternatives})/")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
    string(STRIP "${line}" line)
    list(APPEND found "${rel}: ${line}")
  endforeach()
endforeach()

if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "the core includes an extension's header:\n  ${text}")
endif()
message(STATUS "${count} files of the core, none includes ${alternatives}")
