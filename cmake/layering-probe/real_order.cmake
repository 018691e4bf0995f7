# cmake -DSOURCE_DIR=<project> -DWORK=<folder> -DGENERATOR=<gen> -DLOWER=<component>
#       -DUPPER=<component> -DKIND=links|includes|none -P real_order.cmake
#
# The layering check against the project's own component order: a probe
# project puts one library at each of two real component folders, the lower
# one (by TARNWELL_COMPONENTS) linking or including the upper one, and
# expects the configure to stop; with KIND none the upper links the lower,
# which must pass. So a component moved in the list is checked where it now
# stands, not only in the two-folder probe.

cmake_minimum_required(VERSION 3.25)

include("${SOURCE_DIR}/cmake/components.cmake")
foreach(name IN ITEMS LOWER UPPER)
  list(FIND TARNWELL_COMPONENTS "${${name}}" rank_${name})
  if(rank_${name} LESS 0)
    message(FATAL_ERROR "${${name}} is not a component")
  endif()
endforeach()
if(NOT rank_LOWER LESS rank_UPPER)
  message(FATAL_ERROR "${LOWER} is not listed before ${UPPER}")
endif()

set(tree "${WORK}/src")
file(REMOVE_RECURSE "${WORK}")
file(WRITE "${tree}/probe.cpp" "int probe() { return 0; }\n")
file(WRITE "${tree}/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.25)\n"
  "project(real_order_probe LANGUAGES CXX)\n"
  "include(\"${SOURCE_DIR}/cmake/tarnwell_checks.cmake\")\n"
  "include(\"${SOURCE_DIR}/cmake/components.cmake\")\n"
  "add_subdirectory(${LOWER})\n"
  "add_subdirectory(${UPPER})\n"
  "tarnwell_check_targets()\n")
foreach(side IN ITEMS lower upper)
  string(TOUPPER "${side}" name)
  file(MAKE_DIRECTORY "${tree}/${${name}}/include")
  set(body "add_library(${side}_lib STATIC \${CMAKE_SOURCE_DIR}/probe.cpp)\n"
           "target_include_directories(${side}_lib PUBLIC include)\n")
  if(side STREQUAL "lower" AND KIND STREQUAL "links")
    list(APPEND body "target_link_libraries(lower_lib PRIVATE upper_lib)\n")
  elseif(side STREQUAL "lower" AND KIND STREQUAL "includes")
    list(APPEND body "target_include_directories(lower_lib PRIVATE \${CMAKE_SOURCE_DIR}/${UPPER}/include)\n")
  elseif(side STREQUAL "upper" AND KIND STREQUAL "none")
    list(APPEND body "target_link_libraries(upper_lib PRIVATE lower_lib)\n")
  endif()
  string(JOIN "" body ${body})
  file(WRITE "${tree}/${${name}}/CMakeLists.txt" "${body}")
endforeach()

execute_process(COMMAND "${CMAKE_COMMAND}" -S "${tree}" -B "${WORK}/build" -G "${GENERATOR}"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
if(KIND STREQUAL "none")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "a downward link was refused:\n${out}${err}")
  endif()
elseif(result EQUAL 0)
  message(FATAL_ERROR "${LOWER} ${KIND} ${UPPER}, yet the check passed")
elseif(NOT said MATCHES "lower_lib \\(in ${LOWER}\\) ${KIND} ")
  message(FATAL_ERROR "the configure failed, but not on the layering:\n${out}${err}")
endif()
message(STATUS "layering check: ${LOWER} ${KIND} ${UPPER}: as expected")
