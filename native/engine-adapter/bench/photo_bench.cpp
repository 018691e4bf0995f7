// Folder photo costs, one mode per process so that each peak resident size is
// its own:
//
//   engine_adapter_photo_bench reader [runs]         a 12-megapixel JPEG decoded
//                                                   through the checked reader and
//                                                   from a plain buffer; the ratio
//   engine_adapter_photo_bench folder sink|null N [analysed]
//                                                   N photos analysed into the
//                                                   plugin's sink with previews, or
//                                                   into a sink that drops all
//   engine_adapter_photo_bench file PATH            one photo file decoded once
//                                                   through the checked reader;
//                                                   its time and peak RSS
//   engine_adapter_photo_bench make jpeg|png PATH W H
//                                                   writes a grainy W x H photo
//                                                   for the file mode
//
// The folder mode stubs the analysis requests unless told "analysed", so its
// figure is the reader, decode, sink and preview work alone; with the real
// analysis it is what a scan costs. The engine's entry points answer 0.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine_adapter/plugin.hpp"
#include "ov_apple/folder_photo_adapter.hpp"
#include "ov_apple/normalized_image.hpp"
#include "platform/fs/files.hpp"
#include "platform/system/testing.hpp"
#include "platform/vision/requests.hpp"
#include "platform/vision/testing.hpp"
#include "test_support/temp_dir.hpp"

extern "C" {
// Defined here with C linkage, so that calls to the engine end in this program. The arguments are
// ignored and nothing is kept, which leaves the engine's own time and memory out of the figures.
int32_t ov_begin_photo_job(const uint8_t*, size_t) { return 0; }
int32_t ov_submit_metadata(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t) { return 0; }
int32_t ov_submit_observation(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t, uint32_t,
                              uint32_t, uint32_t, const uint8_t*, size_t) {
    return 0;
}
}

namespace {

namespace pv = platform::vision;
namespace pt = platform::vision::testing;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the VmHWM line that Linux keeps for the process: the largest resident size so far, which
// doesn't fall when memory is released. "VmHWM:" has 6 characters, and stol skips the blanks after
// them and stops at the unit, so "VmHWM:  5120 kB" gives 5120. Without such a line the result is
// -1.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // The stream is a temporary, closed at the end of this statement, so the file can be read as
    // soon as write returns.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The file has to exist by now, since both value() calls count on a result.
ov_apple::OVFolderFileIdentity identity(const std::string& path) {
    return ov_apple::OVFolderFileIdentity::of(platform::fs::status_followed(path).value()).value();
}

// A request that looks at nothing: run sets an empty result list and reports success, so the
// caller goes on as with an image in which nothing was found.
template <class Obs>
class Instant : public pv::RequestOf<Obs> {
public:
    Instant() : pv::RequestOf<Obs>(1) {}
    std::string_view name() const override { return "instant"; }

protected:
    std::expected<void, pv::VisionError> run(const pv::Image&) override {
        // this-> is required: results belongs to a base class that depends on Obs, where a plain
        // name isn't looked up.
        this->results = std::vector<Obs>{};
        return {};
    }
};

// Gives folder_mode requests that cost next to nothing when the real analysis isn't asked for.
// Each call makes a new object that the caller owns.
struct InstantRequests final : pv::RequestFactory {
    std::unique_ptr<pv::RequestOf<pv::FeaturePrintObservation>> feature_print() const override {
        auto r = std::make_unique<Instant<pv::FeaturePrintObservation>>();
        return r;
    }
    std::unique_ptr<pv::RequestOf<pv::FaceObservation>> face_capture_quality() const override {
        return std::make_unique<Instant<pv::FaceObservation>>();
    }
    std::unique_ptr<pv::RequestOf<pv::FaceObservation>> face_landmarks() const override {
        return std::make_unique<Instant<pv::FaceObservation>>();
    }
    std::unique_ptr<pv::RequestOf<pv::RegionObservation>> text_rectangles() const override {
        return std::make_unique<Instant<pv::RegionObservation>>();
    }
    std::unique_ptr<pv::RequestOf<pv::RegionObservation>> document_segmentation() const override {
        return std::make_unique<Instant<pv::RegionObservation>>();
    }
    std::unique_ptr<pv::RequestOf<pv::ClassificationObservation>> classify_image() const override {
        return std::make_unique<Instant<pv::ClassificationObservation>>();
    }
    std::unique_ptr<pv::RequestOf<pv::SaliencyObservation>> saliency() const override {
        return std::make_unique<Instant<pv::SaliencyObservation>>();
    }
    std::unique_ptr<pv::RequestOf<pv::AestheticsObservation>> aesthetics() const override {
        return std::make_unique<Instant<pv::AestheticsObservation>>();
    }
};

// A scene with grain of 2^bits levels, so that its file is the size of a camera's.
pt::Picture grainy_scene(int width, int height, int bits = 4) {
    pt::Picture picture = pt::scene(width, height, 5);
    // A fixed start gives the same grain for the same size and bits, so that runs can be compared.
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < picture.rgba.size(); ++i) {
        // Every fourth byte is the pixel's alpha. It is left alone, and the noise doesn't advance
        // for it.
        if (i % 4 == 3) continue;
        noise = noise * 1664525u + 1013904223u;
        // Takes the top bits, as the low bits of such a generator repeat after few steps, and
        // centres them around zero. With bits = 4 the shift gives 0 to 15 and the subtraction
        // makes it -8 to 7; with 7 it is -64 to 63. bits must be at least 1, because 0 would shift
        // a 32-bit number by 32.
        const int grain = int(noise >> (32 - bits)) - (1 << (bits - 1));
        // Clamped as int before narrowing: 250 + 7 = 257 becomes 255, where a plain cast would
        // wrap to 1.
        picture.rgba[i] = static_cast<std::uint8_t>(std::clamp(int(picture.rgba[i]) + grain, 0, 255));
    }
    return picture;
}

// Both times run from the same start, so source_ms is a part of total_ms and not an addition to
// it. Width and height stay 0 unless decoded is true.
struct CheckedDecode {
    bool decoded = false;
    double source_ms = 0, total_ms = 0;
    std::int64_t width = 0, height = 0;
};

// The file decoded to the analysis size through the checked reader, as a
// folder photo scan reads it.
CheckedDecode checked_decode(const std::string& path, const ov_apple::OVFolderFileIdentity& expected) {
    CheckedDecode out;
    const auto start = Clock::now();
    // The function passed last answers success every time, so it never stops the reading. The
    // clock is already running, which puts the opening of the file inside both times.
    const auto reader = std::make_shared<const ov_apple::OVLocalImageReader>(
        platform::fs::open_following(path, O_RDONLY).value(), expected, [] { return ov_apple::Result<>(); });
    // The callback holds reader by reference, so source must not leave this function. reader is
    // declared first and therefore destroyed after it.
    auto source = pv::ImageSource::from_callback(
        [&](std::uint64_t offset, std::span<std::uint8_t> into) {
            return reader->bytes(into.data(), std::int64_t(offset), std::int64_t(into.size()));
        },
        std::uint64_t(expected.size));
    // Covers opening the file, building the reader and creating the source, but not the decode.
    out.source_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (source) {
        // The size must stay equal to the one in reader_mode's plain run, or the ratio would
        // compare different work.
        auto image = ov_apple::OVNormalizedImage::decode(*source, 768);
        if (image) {
            out.decoded = true;
            out.width = image->width();
            out.height = image->height();
        }
    }
    out.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return out;
}

int file_mode(const std::string& path) {
    // Taken before the decode, so that the distance to the final peak shows what the decode added.
    const long before = peak_rss_kib();
    const auto expected = identity(path);
    const CheckedDecode run = checked_decode(path, expected);
    if (!run.decoded) {
        std::fprintf(stderr, "%s: not decoded\n", path.c_str());
        return 1;
    }
    std::printf("%s (%lld bytes) to %lldx%lld: %.0f ms, peak RSS %ld KiB (%ld KiB before)\n", path.c_str(),
                static_cast<long long>(expected.size), static_cast<long long>(run.width),
                static_cast<long long>(run.height), run.total_ms, peak_rss_kib(), before);
    return 0;
}

int make_mode(const std::string& kind, const std::string& path, int width, int height) {
    // Heavy grain: a large file for its pixel count, as a high-quality original is.
    const pt::Picture picture = grainy_scene(width, height, 7);
    // Only the exact word "png" selects PNG; any other kind is written as JPEG.
    write(path, kind == "png" ? pt::encode(picture, pt::Encoding::png) : pt::encode(picture, pt::Encoding::jpeg, 100));
    std::printf("%s: %lld bytes\n", path.c_str(), static_cast<long long>(stdfs::file_size(path)));
    return 0;
}

int reader_mode(int runs) {
    const test_support::TempDir scratch("ov-photo-bench");
    const std::string folder = scratch.path();
    const std::string path = folder + "/photo.jpg";
    write(path, pt::encode(grainy_scene(4000, 3000), pt::Encoding::jpeg, 92));
    const auto expected = identity(path);
    // Sums over the runs, divided by their number only when printed.
    double checked = 0, plain = 0, reading = 0, plain_reading = 0;
    const auto plain_run = [&] {
        const auto start = Clock::now();
        auto bytes = pt::read_file(path);
        plain_reading += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // The decoded image is a temporary, so its release falls inside the timed span.
        // checked_decode does the same: its image goes out of scope before total_ms is taken.
        const bool decoded = ov_apple::OVNormalizedImage::decode(std::move(bytes), 768).has_value();
        plain += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return decoded;
    };
    const auto checked_run = [&] {
        const CheckedDecode run = checked_decode(path, expected);
        reading += run.source_ms;
        checked += run.total_ms;
        return run.decoded;
    };
    if (!plain_run() || !checked_run()) return 1;  // warm-up, not counted
    // The two lambdas add to these sums during the warm-up as well, so they go back to 0 before
    // the counted runs.
    checked = plain = reading = plain_reading = 0;
    // Alternating which goes first, so neither pays a warm-up alone.
    for (int run = 0; run < runs; ++run) {
        // Even runs begin with the plain buffer, odd ones with the checked reader; with 5 runs the
        // plain buffer leads in 0, 2 and 4. If the first decode fails, && skips the second and the
        // mode ends with 1.
        const bool ok = run % 2 ? (checked_run() && plain_run()) : (plain_run() && checked_run());
        if (!ok) return 1;
    }
    // The ratio is taken from the sums, as dividing both by runs would cancel out: 300 ms against
    // 250 ms is 1.2 either way. The target is only printed; missing it doesn't change the exit
    // code.
    std::printf("12 MP JPEG (%lld bytes) to 768: checked reader %.1f ms (reading %.1f), plain buffer %.1f ms "
                "(reading %.1f), ratio %.3f (target <= 1.15)\n",
                static_cast<long long>(expected.size), checked / runs, reading / runs, plain / runs,
                plain_reading / runs, checked / plain);
    return 0;
}

int folder_mode(bool with_sink, int count, bool real_analysis) {
    const test_support::TempDir scratch("ov-photo-bench");
    const std::string folder = scratch.path();
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        paths.push_back(folder + "/p" + std::to_string(i) + ".jpg");
        // Encoded and written before the clock starts, with i as the scene's seed. This work stays
        // out of the time per photo but does count towards the process's peak RSS.
        write(paths.back(), pt::encode(pt::scene(1024, 768, std::uint32_t(i)), pt::Encoding::jpeg));
    }
    const InstantRequests requests;
    // Locals are destroyed in reverse order: the sink goes first, then the plugin, then the
    // registry, messenger and queue it was built on. Keep the declarations in this order.
    platform::channel::PumpedQueue queue;
    platform::channel::Messenger messenger{queue};
    platform::channel::PluginRegistry registry{messenger.native()};
    const auto system = std::make_shared<platform::system::FakeSystem>();
    auto plugin = orvane_engine::OrvaneEnginePlugin::register_with(
        registry.registrar_for("OrvaneEnginePlugin"),
        {system, folder, "/opt/tarnwell.app", [] { return 3; }, nullptr, {}, nullptr, nullptr});
    // Takes any arguments and reports success, so one lambda fits the six sink callbacks that
    // return a Result.
    const auto ok = [](auto&&...) -> ov_apple::Result<> { return {}; };
    ov_apple::OVApplePushSink sink =
        with_sink ? plugin->sink()
                  : ov_apple::OVApplePushSink(ok, ok, ok, ok, ok, ok, [](auto&&...) {}, [](auto&&...) {},
                                              [](auto&&...) { return true; });
    // The share of the time spent inside the sink's pushes.
    double pushing = 0;
    // The capture copies the present callback before the assignment replaces it, so the wrapper
    // calls the earlier one and not itself. pushing is held by reference, so the sink may be
    // called only while this function runs.
    sink.metadata = [inner = sink.metadata, &pushing](const std::string& j, const std::string& a, std::string_view m) {
        const auto start = Clock::now();
        auto r = inner(j, a, m);
        pushing += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return r;
    };
    // Wrapped like metadata. Time spent in the sink's other callbacks isn't added to pushing.
    sink.observation = [inner = sink.observation, &pushing](const std::string& j, const std::string& a,
                                                            ov_apple::OVApplePushSink::Bytes rgba, std::int64_t w,
                                                            std::int64_t h, std::string_view s) {
        const auto start = Clock::now();
        auto r = inner(j, a, rgba, w, h, s);
        pushing += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return r;
    };
    const auto start = Clock::now();
    for (const auto& path : paths) {
        const nlohmann::json record = {{"assetIdentifier", path}, {"assetId", path}, {"source", "folder"}};
        // Each photo's record is pushed before its analysis, inside the timed span, and the first
        // failure ends the mode.
        if (auto pushed = sink.metadata("bench", path, record.dump()); !pushed) return 1;
        // Called directly and answered by its return value, so the queue isn't pumped here and the
        // clock covers the whole call, including the identity lookup made for its arguments.
        auto analysed = ov_apple::OVFolderPhotoAdapter::analyze(
            "bench", path, ov_apple::file_url(path), identity(path), sink, [] { return ov_apple::Result<>(); }, {},
            record, std::nullopt, real_analysis ? pv::linux_requests() : requests, system->version());
        if (!analysed) {
            std::fprintf(stderr, "%s\n", ov_apple::description(analysed.error()).c_str());
            return 1;
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The time in the sink is part of the time per photo: 10 ms with 2 in the sink leaves 8 for
    // reading, decoding and analysis.
    std::printf("%s: %d photos, %.2f ms per photo (%.2f in the sink), peak RSS %ld KiB\n",
                with_sink ? "sink with previews" : "null sink", count, ms / count, pushing / count, peak_rss_kib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // atoi gives 0 for text that is no number; raising it to 1 keeps the averages from dividing by
    // zero. The photo count of the folder mode is treated the same way.
    if (mode == "reader") return reader_mode(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
    if (mode == "folder" && argc > 3)
        return folder_mode(std::string(argv[2]) == "sink", std::max(1, std::atoi(argv[3])),
                           argc > 4 && std::string(argv[4]) == "analysed");
    if (mode == "file" && argc > 2) return file_mode(argv[2]);
    if (mode == "make" && argc > 5) return make_mode(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    std::fprintf(stderr, "usage: %s reader [runs] | folder sink|null <count> [analysed] | file <path> | "
                 "make jpeg|png <path> <width> <height>\n", argv[0]);
    // Also reached when a known mode has too few arguments. 2 tells a wrong call from a failed
    // run, which returns 1.
    return 2;
}
