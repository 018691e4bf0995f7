# What a cold build costs. CI may run on two cores with a cold compiler cache,
# and a new user's first start compiles everything: the links go through lld
# where it is installed.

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
