# Keeps a full build small on disk: CI machines share one disk, and a build
# with every test executable carrying its own copy of the debug information
# came to 11 GB.

# Thin archives: the static libraries refer to their objects instead of
# copying them; nothing outside the build links them.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

option(TARNWELL_TEST_DEBUG_INFO
  "Keep debug information in test and benchmark executables (for a debugger; about 20 times their size)" OFF)

# Test, benchmark and fuzz executables linked without debug information; the
# objects keep theirs, so turning the option on only relinks.
function(tarnwell_strip_test_debug_info)
  if(TARNWELL_TEST_DEBUG_INFO OR TARNWELL_SANITIZE)
    return()
  endif()
  _tarnwell_executables_below("${CMAKE_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    _tarnwell_is_test_target(${target} is_test)
    if(is_test OR target MATCHES "_(tests|bench)$")
      target_link_options(${target} PRIVATE -Wl,--strip-debug)
    endif()
  endforeach()
endfunction()

option(TARNWELL_DEBUG_INFO
  "Compile with debug information (RelWithDebInfo's -g); CI turns it off, which roughly halves compile time" ON)
if(NOT TARNWELL_DEBUG_INFO)
  foreach(lang C CXX ASM)
    string(REGEX REPLACE "(^| )-g[0-9]*( |$)" " " CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
endif()
