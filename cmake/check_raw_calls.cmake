# cmake -DSOURCE_DIR=<tree> -DFOLDERS=<a,b> [-DALLOWED=<files>] -P check_raw_calls.cmake
# Fails on a raw system call in production sources outside platform/: every
# file-system, random and process call goes through a platform layer. Tests,
# benchmarks and fuzz targets are left out: they build their fixtures by hand.
# ALLOWED lists files (relative to SOURCE_DIR) that may still hold one.

cmake_minimum_required(VERSION 3.25)

set(calls "open|openat|read|write|close|readdir|getrandom|stat|lstat|fstat|fstatat|newfstatat|statx")
# Commas: a list passed through a test's command line arrives split.
string(REPLACE "," ";" FOLDERS "${FOLDERS}")
set(failures "")
foreach(folder IN LISTS FOLDERS)
  file(GLOB_RECURSE files "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.hpp"
       "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.c")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH relative "${SOURCE_DIR}" "${file}")
    if(relative MATCHES "(^|/)(platform|tests|bench|fuzz|testing)/" OR relative IN_LIST ALLOWED)
      continue()
    endif()
    file(STRINGS "${file}" lines REGEX "::(${calls})[ \t]*\\(|syscall[ \t]*\\(")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*//")
        continue()
      endif()
      # Qualified names (platform::fs::open, Codec<T>::read) and members are not raw calls.
      string(REGEX REPLACE "[A-Za-z0-9_>:]::(${calls})[ \t]*\\(" "" unqualified "${line}")
      string(REGEX REPLACE "[A-Za-z0-9_.>]syscall[ \t]*\\(" "" unqualified "${unqualified}")
      if(unqualified MATCHES "::(${calls})[ \t]*\\(|syscall[ \t]*\\(")
        string(STRIP "${line}" shown)
        list(APPEND failures "${relative}: ${shown}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Raw system calls outside platform/:\n  ${text}")
endif()
