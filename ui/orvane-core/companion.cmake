# The phone companion and the secret store, in the same library.
target_sources(orvane_core PRIVATE
  src/secure_storage/secure_storage.cpp
  src/companion/shared.cpp
  src/companion/files.cpp
  src/companion/identity.cpp
  src/companion/trust.cpp
  src/companion/archive.cpp
  src/companion/archive_files.cpp
  src/companion/archive_list.cpp
  src/companion/envelope.cpp
  src/companion/host_server.cpp
  src/companion/jobs.cpp
  src/companion/host_factory.cpp)
target_link_libraries(orvane_core
  PUBLIC platform_ui platform_crypto platform_http nlohmann_json::nlohmann_json
  PRIVATE ov_base ov_json platform_fs)

if(BUILD_TESTING)
  add_executable(orvane_companion_tests
    tests/companion/shared_tests.cpp
    tests/companion/files_tests.cpp
    tests/companion/secure_storage_tests.cpp
    tests/companion/identity_tests.cpp
    tests/companion/trust_tests.cpp
    tests/companion/archive_tests.cpp
    tests/companion/archive_list_tests.cpp
    tests/companion/host_server_tests.cpp
    tests/companion/jobs_tests.cpp
    tests/companion/host_factory_tests.cpp)
  target_include_directories(orvane_companion_tests PRIVATE tests/companion)
  target_link_libraries(orvane_companion_tests PRIVATE orvane_core platform_channel_qt platform_fs)
  tarnwell_qt_tests(orvane_companion_tests)

  # A job through the computer's real video compression.
  add_executable(orvane_companion_media_tests tests/companion/media_job_test.cpp)
  target_include_directories(orvane_companion_media_tests PRIVATE tests/companion)
  target_link_libraries(orvane_companion_media_tests PRIVATE orvane_core ov_media platform_channel_qt platform_fs)
  tarnwell_qt_tests(orvane_companion_media_tests)
endif()

if(TARNWELL_BUILD_BENCH)
  add_executable(orvane_companion_bench bench/companion_bench.cpp bench/companion_host_modes.cpp)
  target_link_libraries(orvane_companion_bench PRIVATE orvane_core platform_channel_qt)
endif()
