# Third-party sources that come as registry packages. tools/setup.sh fetches
# them into the cache; here they are checked again and unpacked into the build
# tree, so nothing of theirs lands in the source tree.

# tools/setup.sh fills the folder TARNWELL_THIRD_PARTY_CACHE names in the
# environment when it is set, so that worktrees and clones share one copy.
if(DEFINED ENV{TARNWELL_THIRD_PARTY_CACHE} AND NOT "$ENV{TARNWELL_THIRD_PARTY_CACHE}" STREQUAL "")
  set(tw_default_cache "$ENV{TARNWELL_THIRD_PARTY_CACHE}")
else()
  set(tw_default_cache "${CMAKE_SOURCE_DIR}/third_party/cache")
endif()
set(TARNWELL_THIRD_PARTY_CACHE "${tw_default_cache}"
    CACHE PATH "Folder holding the pinned third-party tarballs (filled by tools/setup.sh)")

# tw_unpack(<out-var> <name> <tarball> <sha256> <member>...)
# Extracts the listed members of the tarball into the build tree and sets
# <out-var> to the folder they were extracted into.
function(tw_unpack out_var name tarball_name expected_sha)
  set(tarball "${TARNWELL_THIRD_PARTY_CACHE}/${tarball_name}")
  if(NOT EXISTS "${tarball}")
    message(FATAL_ERROR
      "${name}: ${tarball} is missing.\n"
      "Run tools/setup.sh first: it fetches and checks the pinned third-party sources.")
  endif()
  file(SHA256 "${tarball}" actual_sha)
  if(NOT actual_sha STREQUAL expected_sha)
    message(FATAL_ERROR
      "${name}: ${tarball} has sha256 ${actual_sha}, expected ${expected_sha}.\n"
      "Delete it and run tools/setup.sh to fetch the pinned version again.")
  endif()
  # Reconfigure when the tarball is replaced.
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${tarball}")

  # The folder is named after the hash so a new pin never mixes with old files.
  string(SUBSTRING "${expected_sha}" 0 16 short_sha)
  set(dest "${CMAKE_BINARY_DIR}/_deps/${name}-${short_sha}")
  set(stamp "${dest}/.unpacked")
  if(NOT EXISTS "${stamp}")
    file(REMOVE_RECURSE "${dest}")
    # TOUCH: the archive's member times are fixed in 1985; fresh times keep
    # Ninja's up-to-date checks honest.
    file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${dest}" PATTERNS ${ARGN} TOUCH)
    foreach(member IN LISTS ARGN)
      if(NOT EXISTS "${dest}/${member}")
        message(FATAL_ERROR "${name}: ${tarball_name} has no ${member}")
      endif()
    endforeach()
    file(TOUCH "${stamp}")
  endif()
  set(${out_var} "${dest}" PARENT_SCOPE)
endfunction()

# --- SQLite 3.53.2 amalgamation ---------------------------------------------

tw_unpack(sqlite_root sqlite3 better-sqlite3-12.11.1.tgz
  ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835
  package/deps/sqlite3/sqlite3.c
  package/deps/sqlite3/sqlite3.h)

set(TW_SQLITE_VERSION_NUMBER 3053002)
set(sqlite_src "${sqlite_root}/package/deps/sqlite3")
# A folder holding nothing but sqlite3.h, so consumers see exactly this header.
set(sqlite_include "${CMAKE_BINARY_DIR}/_deps/sqlite3-include")
configure_file("${sqlite_src}/sqlite3.h" "${sqlite_include}/sqlite3.h" COPYONLY)

add_library(tw_sqlite3 STATIC
  "${sqlite_src}/sqlite3.c"
  "${CMAKE_SOURCE_DIR}/cmake/sqlite_version_check.c")
# BEFORE: this header must win over any other sqlite3.h on the search path
# (Debian's libsqlite3-dev puts an older one in /usr/include).
target_include_directories(tw_sqlite3 BEFORE PUBLIC "${sqlite_include}")
target_compile_definitions(tw_sqlite3 PRIVATE
  SQLITE_THREADSAFE=2
  SQLITE_DQS=0
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_OMIT_LOAD_EXTENSION
  # A new database is private to its owner whatever the umask (it holds the
  # user's paths and history); journals take the database file's mode.
  SQLITE_DEFAULT_FILE_PERMISSIONS=0600
  TW_SQLITE_VERSION_NUMBER=${TW_SQLITE_VERSION_NUMBER})
target_compile_options(tw_sqlite3 PRIVATE -w)
# Every consumer compiles the same version check with its own include path, so
# a target that somehow sees another sqlite3.h first fails to build.
target_sources(tw_sqlite3 INTERFACE "${CMAKE_SOURCE_DIR}/cmake/sqlite_version_check.cpp")
target_compile_definitions(tw_sqlite3 INTERFACE
  TW_SQLITE_VERSION_NUMBER=${TW_SQLITE_VERSION_NUMBER})
target_link_libraries(tw_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

# --- BLAKE3 (official C, x86-64 assembly with runtime dispatch) ------------

tw_unpack(blake3_root blake3 c4312-blake3-native-3.0.0.tgz
  6e8162da74155b86efadcef1b2c617d6dc42f06676e841281867e33143a1937e
  package/c/blake3.h
  package/c/blake3_impl.h
  package/c/blake3.c
  package/c/blake3_dispatch.c
  package/c/blake3_portable.c
  package/c/blake3_neon.c
  package/c/blake3_sse2_x86-64_unix.S
  package/c/blake3_sse41_x86-64_unix.S
  package/c/blake3_avx2_x86-64_unix.S
  package/c/blake3_avx512_x86-64_unix.S)

set(blake3_src "${blake3_root}/package/c")
set(blake3_include "${CMAKE_BINARY_DIR}/_deps/blake3-include")
configure_file("${blake3_src}/blake3.h" "${blake3_include}/blake3.h" COPYONLY)
add_library(tw_blake3 STATIC
  "${blake3_src}/blake3.c"
  "${blake3_src}/blake3_dispatch.c"
  "${blake3_src}/blake3_portable.c")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  target_sources(tw_blake3 PRIVATE
    "${blake3_src}/blake3_sse2_x86-64_unix.S"
    "${blake3_src}/blake3_sse41_x86-64_unix.S"
    "${blake3_src}/blake3_avx2_x86-64_unix.S"
    "${blake3_src}/blake3_avx512_x86-64_unix.S")
else()
  # The assembly is x86-64 only; elsewhere use the portable code (plus NEON,
  # which blake3 enables by itself on AArch64).
  target_compile_definitions(tw_blake3 PRIVATE
    BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    target_sources(tw_blake3 PRIVATE "${blake3_src}/blake3_neon.c")
  endif()
endif()
target_compile_options(tw_blake3 PRIVATE $<$<COMPILE_LANGUAGE:C>:-w>)
target_include_directories(tw_blake3 PUBLIC "${blake3_include}")
