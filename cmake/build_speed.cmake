# What a cold build costs. CI may run on two cores with a cold compiler cache,
# and a new user's first start compiles everything; most of an object's time
# is the headers it includes, so each target compiles its files in batches
# (a unity build), and the links go through lld where it is installed.
# Included after the third-party libraries, which keep their own form.

option(TARNWELL_UNITY_BUILD
  "Compile each target's files in batches: a cold build parses shared headers once per batch" ON)
set(TARNWELL_UNITY_BATCH_SIZE 8 CACHE STRING "Files compiled together in one batch of a unity build")
set(CMAKE_UNITY_BUILD ${TARNWELL_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${TARNWELL_UNITY_BATCH_SIZE})
# A batch includes the .cpp files, so g++ takes a type defined in one for a
# header's and warns when it holds a member of a file-local type.
add_compile_options($<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>)

set(TARNWELL_LINKER "lld" CACHE STRING "Linker for -fuse-ld= (lld, gold, bfd); empty for the compiler's default")
if(TARNWELL_LINKER)
  include(CheckLinkerFlag)
  string(MAKE_C_IDENTIFIER "TARNWELL_LINKER_${TARNWELL_LINKER}_WORKS" works)
  check_linker_flag(CXX "-fuse-ld=${TARNWELL_LINKER}" ${works})
  if(${works})
    add_link_options("-fuse-ld=${TARNWELL_LINKER}")
  else()
    message(STATUS "Linker ${TARNWELL_LINKER} not usable; linking with the compiler's default")
  endif()
endif()

# Files that still compile alone in a unity build: each defines a file-local
# name that another file of its target defines too. Paths from the tree's
# root; the property is set in the folder that defines the target.
set(TARNWELL_UNITY_ALONE
  # `using namespace ov_ffi` makes a later ::testing ambiguous
  engine/ov-ffi/cleanup/tests/trash_test.cpp
  engine/ov-ffi/cleanup/tests/fresh_test.cpp
  # helpers and types of the same names as their neighbours'
  companion/host/bench/companion_host_modes.cpp
  engine/ov-ffi/runtime/tests/restore_race_crash_test.cpp
  # declares a function `emit`, which Qt's headers earlier in a batch define away
  native/app/src/plugins.cpp
  # replaces the allocation functions: beside other files g++ inlines through
  # them and warns on the pairing it can no longer follow
  engine/ov-bridge/bench/heap_count.cpp
  # page tests with fixtures and helpers of the same names as their neighbours'
  ui/orvane-app/tests/pages_tests.cpp
  ui/orvane-app/tests/media/photos_page_tests.cpp
  ui/orvane-app/tests/access/advanced_clean_tests.cpp
  # the companion's fixtures name its host and client unqualified, as the
  # controller's interface beside them names its own
  ui/orvane-core/tests/companion/client_factory_tests.cpp
)

function(tarnwell_apply_unity_exceptions)
  foreach(file IN LISTS TARNWELL_UNITY_ALONE)
    if(NOT EXISTS "${CMAKE_SOURCE_DIR}/${file}")
      message(FATAL_ERROR "TARNWELL_UNITY_ALONE lists ${file}, which does not exist")
    endif()
    # the innermost component folder holding the file
    set(folder "")
    foreach(component IN LISTS TARNWELL_COMPONENTS ITEMS tests)
      string(LENGTH "${component}" length)
      string(LENGTH "${folder}" kept)
      if(file MATCHES "^${component}/" AND length GREATER kept)
        set(folder "${component}")
      endif()
    endforeach()
    set_source_files_properties("${CMAKE_SOURCE_DIR}/${file}" DIRECTORY "${CMAKE_SOURCE_DIR}/${folder}"
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Targets whose batches follow their folders: a batch never mixes two, so
# that the colours and glyphs each page folder names for itself never meet
# another folder's.
set(TARNWELL_UNITY_BY_FOLDER
  orvane_app
)

function(tarnwell_apply_unity_folders)
  foreach(target IN LISTS TARNWELL_UNITY_BY_FOLDER)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    set_property(TARGET ${target} PROPERTY UNITY_BUILD_MODE GROUP)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.cpp$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE path)
      cmake_path(GET path PARENT_PATH folder)
      file(RELATIVE_PATH group "${dir}" "${folder}")
      string(MAKE_C_IDENTIFIER "${target}_${group}" group)
      # a large folder in batches of the usual size
      if(NOT DEFINED count_${group})
        set(count_${group} 0)
      endif()
      math(EXPR batch "${count_${group}} / ${TARNWELL_UNITY_BATCH_SIZE}")
      math(EXPR count_${group} "${count_${group}} + 1")
      string(APPEND group "_${batch}")
      set_source_files_properties("${path}" TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${group}")
    endforeach()
  endforeach()
endfunction()

# The files of each target that may meet in one batch, for the check of
# file-local names (cmake/check_file_locals.py): all its batched files, or
# those of one folder for a target whose batches follow its folders. One
# line each: the group, a tab, the file's path from the tree's root.
function(tarnwell_write_unity_groups out_file)
  _tarnwell_targets_below("${CMAKE_SOURCE_DIR}" targets)
  set(lines "")
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    if(NOT sources)
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.cpp$" OR source MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${path}" in_source)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${path}" in_build)
      if(NOT in_source OR in_build)
        continue()
      endif()
      get_source_file_property(alone "${path}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
      if(alone)
        continue()
      endif()
      set(group "${target}")
      if(target IN_LIST TARNWELL_UNITY_BY_FOLDER)
        cmake_path(GET path PARENT_PATH folder)
        file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${folder}")
        string(APPEND group ":${folder}")
      endif()
      file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}" "${path}")
      string(APPEND lines "${group}\t${relative}\n")
    endforeach()
  endforeach()
  file(WRITE "${out_file}.new" "${lines}")
  file(COPY_FILE "${out_file}.new" "${out_file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${out_file}.new")
endfunction()
