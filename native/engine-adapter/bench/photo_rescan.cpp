// A folder of photos scanned twice through the window's plugin and the real
// engine, with the real analysis: the first scan analyses every photo, the
// second finds what it can in the engine's analysis cache.
//
//   engine_adapter_photo_rescan_bench [count]     (default 200)
//
// Prints the time of each scan, how many photos the second one reused, and
// the ratio of the two.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "engine_adapter/plugin.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_ffi/runtime.hpp"
#include "ov_ffi/testing.hpp"
#include "platform/system/testing.hpp"
#include "platform/vision/testing.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace pc = platform::channel;
namespace pt = platform::vision::testing;
using Clock = std::chrono::steady_clock;
using pc::Value;

// The identity a filesystem scan records for a file, as the folder photo
// sources hand it on.
pc::Map scanned_identity(const std::string& path) {
    // The braces zero the struct, so its fields have defined values before stat fills them.
    struct stat s {};
    ::stat(path.c_str(), &s);
    // Seconds and nanoseconds go in separate fields, for modification and for status change. flags
    // is a constant 0, as Linux's struct stat has no such field.
    return pc::Map{{"device", Value::int64(std::int64_t(s.st_dev))}, {"inode", Value::int64(std::int64_t(s.st_ino))},
                   {"mode", Value::int64(s.st_mode)},  {"links", Value::int64(std::int64_t(s.st_nlink))},
                   {"size", Value::int64(s.st_size)}, {"modified", Value::int64(s.st_mtim.tv_sec)},
                   {"nanos", Value::int64(s.st_mtim.tv_nsec)}, {"changed", Value::int64(s.st_ctim.tv_sec)},
                   {"changeNanos", Value::int64(s.st_ctim.tv_nsec)}, {"flags", Value::int64(0)}};
}

// The photos whose analysis the job reused.
std::size_t reused(const std::string& job) {
    // A set, so that several metadata events for one assetId count as one photo.
    std::set<std::string> hits;
    // Without an events text the "[]" takes its place and the count comes to 0.
    const auto page = nlohmann::json::parse(ov_ffi::runtime::events_json(job, 0).value_or("[]"), nullptr, false);
    // Takes either a bare array or an object with an "events" list. The conditional yields a
    // temporary, whose life the reference extends to the end of the function.
    const auto& events = page.is_array() ? page : page.value("events", nlohmann::json::array());
    for (const auto& e : events) {
        const auto payload = e.value("payload", nlohmann::json::object());
        if (payload.value("type", "") == "metadata" && payload.value("analysisCacheHit", false))
            hits.insert(payload.value("assetId", ""));
    }
    return hits.size();
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const test_support::TempDir scratch("ov-photo-rescan");
    const std::string root = scratch.path();
    const std::string home = root + "/home";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(root + "/photos");
    pc::List files;
    for (int i = 0; i < count; ++i) {
        const std::string path = root + "/photos/p" + std::to_string(i) + ".jpg";
        const auto bytes = pt::encode(pt::scene(1024, 768, std::uint32_t(i)), pt::Encoding::jpeg);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // The file must be complete before its identity is taken, or size and times would differ
        // from what the scan finds. The stream above is a temporary and already closed here. Both
        // scans get this same list.
        files.emplace_back(pc::Map{{"path", path}, {"identity", scanned_identity(path)}});
    }
    // The engine starts from a reset and a database in the new scratch folder, so the first scan
    // has no earlier analysis to find. The home is set only once initialize has succeeded.
    ov_ffi::runtime::testing::reset_engine_for_tests();
    if (!ov_ffi::runtime::initialize(root + "/engine.sqlite") || !ov_ffi::runtime::testing::set_engine_home_for_tests(home))
        return 1;
    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    pc::PluginRegistry registry{messenger.native()};
    pc::MethodChannel ui{messenger.ui(), "orvane/engine_adapter"};
    const auto system = std::make_shared<platform::system::FakeSystem>();
    auto plugin = orvane_engine::OrvaneEnginePlugin::register_with(
        registry.registrar_for("OrvaneEnginePlugin"),
        {system, home, "/opt/tarnwell.app", [] { return 0; }, nullptr, {}, nullptr, nullptr});
    // Runs one scan to its end and returns the milliseconds, or nullopt if it timed out or was
    // answered with anything but completed = true.
    const auto scan = [&](const std::string& job) -> std::optional<double> {
        std::optional<pc::Reply> reply;
        const auto start = Clock::now();
        ui.invoke("scanFolderPhotos", pc::Map{{"jobId", job}, {"files", Value(files)}},
                  [&](pc::Reply r) { reply = std::move(r); });
        // The reply is delivered through the queue, so this thread has to pump it until the
        // callback has filled reply, for 30 minutes at most.
        if (!queue.run_until([&] { return reply.has_value(); }, std::chrono::minutes(30))) return std::nullopt;
        if (!(*reply == pc::Reply::success(pc::Map{{"completed", true}}))) return std::nullopt;
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    // The order is the measurement: the first scan fills the cache that the second one reads.
    // Separate job names let reused look at the second scan's events alone.
    const auto first = scan("first");
    const auto second = scan("second");
    if (!first || !second) {
        std::fprintf(stderr, "a scan failed\n");
        return 1;
    }
    // reused has to be asked before the engine is reset below. A ratio near 1 means the cache
    // saved little; 200 ms after 2,000 ms gives 0.100.
    std::printf("%d photos: first scan %.0f ms, second scan %.0f ms (%zu reused), second/first %.3f\n", count, *first,
                *second, reused("second"), *second / *first);
    // The plugin is released before the reset, so it doesn't outlive the engine state its scans
    // worked with.
    plugin.reset();
    ov_ffi::runtime::testing::reset_engine_for_tests();
    return 0;
}
