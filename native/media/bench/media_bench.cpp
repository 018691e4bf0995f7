// Bench mode of the media checks: times one digest or one full decode of a
// file, and for the digest how long a cancel takes to end it. The figures go
// to standard output as one JSON line; tools/bench/media_peers.sh sets them
// beside openssl and ffmpeg.
#include <chrono>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "hash") == 0) return hash(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "decode") == 0) return decode(argv[2]);
    std::fprintf(stderr, "usage: ov_media_bench hash|decode <file>\n");
    return 2;
}
