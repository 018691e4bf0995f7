# Fuzz targets. With TARNWELL_FUZZ=ON (clang only) each target is a libFuzzer
# program and every library is built with coverage for it; otherwise each is a
# plain program (cmake/fuzz/replay_main.cpp) that replays its checked-in
# corpus and mutates it (bit flips, splices, truncations, repeated and deep
# structure) for a bounded number of runs, registered as the tests
# fuzz.<name> (replay) and fuzz.<name>.mutate (TARNWELL_FUZZ_RUNS runs, or the
# target's RUNS, seed 1).
#
# Longer runs by hand, with the project's compiler under the sanitizers:
#
#   cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_SANITIZE=address,undefined
#   cmake --build build-asan -j3 --target tarnwell_fuzz_targets
#   tools/fuzz.sh build-asan 200000        # every target, 200,000 runs each, seeds from the clock
#   build-asan/base/ov-json/ov_json_record_fuzz --runs=1000000 --seed=7 base/ov-json/fuzz/corpus/ov_json_record_fuzz
#
# A failing input is left as crash-<seed>-<run> in the current folder
# (--artifacts=FOLDER to choose); add it to the corpus once it is fixed.
#
# libFuzzer with clang:
#
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
#         -DTARNWELL_FUZZ=ON -DTARNWELL_SANITIZE=address,undefined -DBUILD_TESTING=OFF -DTARNWELL_BUILD_BENCH=OFF
#   cmake --build build-fuzz --target ov_json_record_fuzz
#   build-fuzz/base/ov-json/ov_json_record_fuzz -max_total_time=300 new-inputs base/ov-json/fuzz/corpus/ov_json_record_fuzz

option(TARNWELL_FUZZ "Build the fuzz targets with libFuzzer (needs clang)" OFF)
set(TARNWELL_FUZZ_RUNS 50000 CACHE STRING "Mutated inputs each fuzz target's mutate test runs")
add_custom_target(tarnwell_fuzz_targets)

if(TARNWELL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARNWELL_FUZZ needs clang, e.g. -DCMAKE_CXX_COMPILER=clang++-16")
  endif()
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link>)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
    # clang 16 has what libstdc++'s <expected> needs but announces an older
    # concepts level, which hides std::expected.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                        $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
  endif()
endif()

# The driver itself: it must find the probe's planted fault and name the input.
if(BUILD_TESTING AND NOT TARNWELL_FUZZ)
  add_executable(tarnwell_fuzz_driver_probe ${CMAKE_CURRENT_LIST_DIR}/fuzz/probe_fuzz.cpp
                                            ${CMAKE_CURRENT_LIST_DIR}/fuzz/replay_main.cpp)
  add_test(NAME fuzz.driver_finds_a_planted_fault
           COMMAND tarnwell_fuzz_driver_probe --runs=200000 --seed=1 --artifacts=${CMAKE_CURRENT_BINARY_DIR}/fuzz-probe
                   ${CMAKE_CURRENT_LIST_DIR}/fuzz/probe_corpus)
  set_tests_properties(fuzz.driver_finds_a_planted_fault PROPERTIES
                       PASS_REGULAR_EXPRESSION "the failing input is in [^\n]*crash-1-[0-9]+")
endif()

add_library(tarnwell_fuzz_support INTERFACE)
target_include_directories(tarnwell_fuzz_support INTERFACE ${CMAKE_CURRENT_LIST_DIR}/fuzz)

# tarnwell_fuzz_target(<name> SOURCES <files> LIBRARIES <targets> [RUNS <n>])
# The corpus is the component's fuzz/corpus/<name>/ folder; RUNS lowers the
# mutate test's count for a target whose inputs are slow to run.
function(tarnwell_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 FUZZ "" "RUNS" "SOURCES;LIBRARIES")
  if(NOT FUZZ_RUNS)
    set(FUZZ_RUNS ${TARNWELL_FUZZ_RUNS})
  endif()
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  if(TARNWELL_FUZZ)
    add_executable(${name} ${FUZZ_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  elseif(BUILD_TESTING)
    add_executable(${name} ${FUZZ_SOURCES} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fuzz/replay_main.cpp)
    add_test(NAME fuzz.${name} COMMAND ${name} ${corpus})
    add_test(NAME fuzz.${name}.mutate COMMAND ${name} --runs=${FUZZ_RUNS} --seed=1
             --artifacts=${CMAKE_CURRENT_BINARY_DIR} ${corpus})
  else()
    return()
  endif()
  target_link_libraries(${name} PRIVATE tarnwell_fuzz_support ${FUZZ_LIBRARIES})
  add_dependencies(tarnwell_fuzz_targets ${name})
endfunction()
