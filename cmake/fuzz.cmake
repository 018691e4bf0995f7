# Fuzz targets. With TARNWELL_FUZZ=ON (clang only) each target is a libFuzzer
# program and every library is built with coverage for it; otherwise each is a
# plain program that replays its checked-in corpus, registered as a test.
#
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
#         -DTARNWELL_FUZZ=ON -DTARNWELL_SANITIZE=address,undefined -DBUILD_TESTING=OFF -DTARNWELL_BUILD_BENCH=OFF
#   cmake --build build-fuzz --target ov_json_record_fuzz
#   build-fuzz/base/ov-json/ov_json_record_fuzz -max_total_time=300 new-inputs base/ov-json/fuzz/corpus/ov_json_record_fuzz

option(TARNWELL_FUZZ "Build the fuzz targets with libFuzzer (needs clang)" OFF)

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

add_library(tarnwell_fuzz_support INTERFACE)
target_include_directories(tarnwell_fuzz_support INTERFACE ${CMAKE_CURRENT_LIST_DIR}/fuzz)

# tarnwell_fuzz_target(<name> SOURCES <files> LIBRARIES <targets>)
# The corpus is the component's fuzz/corpus/<name>/ folder.
function(tarnwell_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 FUZZ "" "" "SOURCES;LIBRARIES")
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  if(TARNWELL_FUZZ)
    add_executable(${name} ${FUZZ_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  elseif(BUILD_TESTING)
    add_executable(${name} ${FUZZ_SOURCES} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fuzz/replay_main.cpp)
    add_test(NAME fuzz.${name} COMMAND ${name} ${corpus})
  else()
    return()
  endif()
  target_link_libraries(${name} PRIVATE tarnwell_fuzz_support ${FUZZ_LIBRARIES})
endfunction()
