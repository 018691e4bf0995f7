// Bench mode of the media engine: times one digest or one full decode of a
// file (and for the digest how long a cancel takes to end it), or one whole
// compression job. The figures go to standard output as one JSON line;
// tools/bench/media_peers.sh sets the checks beside openssl and ffmpeg,
// tools/bench/compress_peers.sh the job beside ffmpeg's own encode and decode.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <platform/media/media.hpp>

#include "ov_media/media_engine.hpp"

namespace om = ov_media;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int hash(const std::string& path) {
    om::Job job("bench");
    const auto start = Clock::now();
    auto digest = om::OrvaneMediaEngine::hash(path, job);
    const double whole = seconds_since(start);
    if (!digest) {
        std::fprintf(stderr, "%s\n", digest.error().text.c_str());
        return 1;
    }
    // A cancel half a second in: from the flag to "Cancelled".
    om::Job cancelled("cancel");
    Clock::time_point flagged{};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        flagged = Clock::now();
        cancelled.cancel();
    });
    auto stopped = om::OrvaneMediaEngine::hash(path, cancelled);
    const auto ended = Clock::now();
    canceller.join();
    const double to_cancel = stopped ? -1 : std::chrono::duration<double>(ended - flagged).count();
    std::printf("{\"mode\":\"hash\",\"seconds\":%.4f,\"digest\":\"%s\",\"cancelSeconds\":%.6f}\n", whole,
                digest->c_str(), to_cancel);
    return 0;
}

int decode(const std::string& path) {
    const auto start = Clock::now();
    auto asset = platform::media::Asset::open(path);
    if (!asset) {
        std::fprintf(stderr, "%s\n", asset.error().text.c_str());
        return 1;
    }
    om::MediaInfo info;
    info.asset = *asset;
    om::Job job("bench");
    auto decoded = om::OrvaneMediaEngine::decode(info, job);
    const double whole = seconds_since(start);
    if (!decoded) {
        std::fprintf(stderr, "%s\n", decoded.error().text.c_str());
        return 1;
    }
    std::printf("{\"mode\":\"decode\",\"seconds\":%.4f}\n", whole);
    return 0;
}

// One whole compression job with the tools of `tools` into `folder`.
int job(const std::string& path, const std::string& tools, const std::string& folder) {
    namespace pc = platform::channel;
    std::mutex lock;
    std::condition_variable ended;
    std::optional<pc::Map> last;
    om::MediaEngineOptions options;
    options.resource_directory = tools;
    om::OrvaneMediaEngine engine(std::move(options), [&](pc::Map event) {
        if (*event.find("type")->get_string() == "progress") return;
        const std::lock_guard guard(lock);
        last = std::move(event);
        ended.notify_all();
    });
    const auto start = Clock::now();
    auto started = engine.start(pc::Map{{"jobId", "bench"}, {"inputPath", path}, {"outputDirectory", folder}});
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().text.c_str());
        return 1;
    }
    std::unique_lock guard(lock);
    ended.wait(guard, [&] { return last.has_value(); });
    const double whole = seconds_since(start);
    const std::string type = *last->find("type")->get_string();
    if (type != "complete") {
        const auto* message = last->find("message");
        std::fprintf(stderr, "%s: %s\n", type.c_str(), message != nullptr ? message->get_string()->c_str() : "");
        return 1;
    }
    std::printf("{\"mode\":\"job\",\"seconds\":%.4f}\n", whole);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "hash") == 0) return hash(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "decode") == 0) return decode(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "job") == 0) return job(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: ov_media_bench hash|decode <file> | job <clip> <tools folder> <output folder>\n");
    return 2;
}
