# Test executables share one precompiled header (GoogleTest, nlohmann-json and
# the std headers most tests use) and compile their own files for speed: -Og
# -g1 instead of -O2 -g, which is where most of a test file's compile time goes.
# The code under test keeps the build's own flags.
#
# Applied by tarnwell_setup_tests() to every executable that links GoogleTest,
# so a new component's tests get it without an edit.

if(TARNWELL_DEBUG_INFO)
  set(_tarnwell_test_default "$<$<CONFIG:RelWithDebInfo>:-Og;-g1>")
else()
  set(_tarnwell_test_default "$<$<CONFIG:RelWithDebInfo>:-Og>")
endif()
set(TARNWELL_TEST_COMPILE_OPTIONS "${_tarnwell_test_default}" CACHE STRING
    "Compile options of test files (the precompiled header is built with the same)")

# ccache caches PCH builds and uses only when told to tolerate them; 4.7 takes
# that from the environment, not the command line.
function(_tarnwell_test_flags target)
  target_compile_options(${target} PRIVATE ${TARNWELL_TEST_COMPILE_OPTIONS})
  # GoogleTest's assertions guard their own else; in a batch g++ no longer
  # sees that and warns on every `if (c) EXPECT_...`.
  target_compile_options(${target} PRIVATE
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-dangling-else>)
  if(CCACHE_PROGRAM)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND}" -E env CCACHE_SLOPPINESS=pch_defines,time_macros "${CCACHE_PROGRAM}")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
    endif()
  endif()
endfunction()

add_library(tarnwell_test_pch STATIC "${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp")
target_link_libraries(tarnwell_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json Threads::Threads)
target_precompile_headers(tarnwell_test_pch PRIVATE
  <gtest/gtest.h> <nlohmann/json.hpp>
  <algorithm> <atomic> <chrono> <expected> <filesystem> <fstream> <functional> <map> <optional> <set>
  <string> <string_view> <thread> <vector>)
_tarnwell_test_flags(tarnwell_test_pch)

function(tarnwell_setup_tests)
  _tarnwell_executables_below("${CMAKE_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(qt ${target} TARNWELL_QT_TESTS)
    if(qt)
      target_precompile_headers(${target} REUSE_FROM tarnwell_qt_test_main)
      _tarnwell_test_flags(${target})
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT links MATCHES "(^|;)GTest::(gtest|gtest_main|gmock|gmock_main)(;|$)")
      continue()
    endif()
    # Qt's targets build position-independent code, which the shared header
    # is not; they set TARNWELL_NO_TEST_PCH and keep only the test flags.
    get_target_property(no_pch ${target} TARNWELL_NO_TEST_PCH)
    if(NOT no_pch)
      target_precompile_headers(${target} REUSE_FROM tarnwell_test_pch)
    endif()
    _tarnwell_test_flags(${target})
  endforeach()
endfunction()

# Tests of user-interface code: the same flags, a QApplication on Qt's
# offscreen platform around GoogleTest (qt_test/qt_test_main.cpp), a second
# precompiled header with the Qt and QCoro headers the tests use, and the
# helpers of qt_test/tarnwell/qt_test.hpp. A target opts in with
# tarnwell_qt_tests(<target> [TIMEOUT <seconds>] [LANGUAGE <languages>]), which
# also registers its tests with ctest: each bounded by the timeout when one is
# given, and with LANGUAGE (the desktop's language list, "en_US:en") set when
# the tests read the system's languages.
add_library(tarnwell_qt_test_main STATIC "${CMAKE_CURRENT_LIST_DIR}/qt_test/qt_test_main.cpp")
target_include_directories(tarnwell_qt_test_main PUBLIC "${CMAKE_CURRENT_LIST_DIR}/qt_test")
# Qt Test's usage requirements define folders of each target that links it,
# which would make every test target's flags differ from the header's; only
# its headers and library are taken.
target_include_directories(tarnwell_qt_test_main PUBLIC $<TARGET_PROPERTY:Qt6::Test,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(tarnwell_qt_test_main PUBLIC GTest::gtest Qt6::Widgets $<LINK_ONLY:Qt6::Test> QCoro6::Core
  Threads::Threads)
target_precompile_headers(tarnwell_qt_test_main PRIVATE
  <gtest/gtest.h>
  <QApplication> <QCoreApplication> <QObject> <QSignalSpy> <QString> <QStringList> <QTest> <QTimer> <QVariant>
  <qcoro/qcorotask.h>
  <algorithm> <chrono> <coroutine> <functional> <map> <memory> <optional> <string> <string_view> <vector>)
_tarnwell_test_flags(tarnwell_qt_test_main)

function(tarnwell_qt_tests target)
  cmake_parse_arguments(ARG "" "TIMEOUT;LANGUAGE;RESOURCE_LOCK" "" ${ARGN})
  set(bound)
  if(ARG_TIMEOUT)
    list(APPEND bound TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND bound RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_LANGUAGE)
    # a property of its own: a second ENVIRONMENT entry would not survive discovery's lists
    list(APPEND bound ENVIRONMENT_MODIFICATION "LANGUAGE=set:${ARG_LANGUAGE}")
  endif()
  target_link_libraries(${target} PRIVATE tarnwell_qt_test_main)
  set_property(TARGET ${target} PROPERTY TARNWELL_QT_TESTS ON)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${bound})
endfunction()

# The screens once more on a real X display (Xvfb, the X11 platform): the
# offscreen platform lays out and paints in ways that hide some faults. One
# ctest run of the whole executable, <target>.x11; skipped, saying why, where
# xvfb-run is not installed (tools/setup.sh installs it).
function(tarnwell_x11_run target)
  add_test(NAME ${target}.x11
    COMMAND sh -c "command -v xvfb-run >/dev/null 2>&1 || { echo 'SKIPPED: xvfb-run not found, the X11 run needs xvfb and xauth (tools/setup.sh)'; exit 0; }; exec xvfb-run -a -s '-screen 0 1600x1200x24' \"$0\"" $<TARGET_FILE:${target}>)
  set_tests_properties(${target}.x11 PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=xcb" SKIP_REGULAR_EXPRESSION "SKIPPED: xvfb-run"
    TIMEOUT 900 RUN_SERIAL ON LABELS x11)
endfunction()

add_executable(tarnwell_qt_test_harness_tests "${CMAKE_CURRENT_LIST_DIR}/qt_test/tests/qt_test_harness_test.cpp")
tarnwell_qt_tests(tarnwell_qt_test_harness_tests)
