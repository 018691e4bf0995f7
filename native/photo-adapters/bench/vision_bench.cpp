// Photo decoding and analysis on 12-megapixel files, one mode per process so
// that each peak resident size is its own:
//
//   ov_apple_vision_bench prepare <folder>        writes photo.jpg and photo.heic
//   ov_apple_vision_bench <mode> <file> [runs]    ms per photo and peak RSS
//
// modes: read (the file only, the memory floor), decode768 (reduced-scale
// decode to 768), full768 (full-size OpenCV decode, then INTER_AREA resize),
// analyze (decode to 768 and the whole analyser). tools/bench/vision.sh runs
// them all and prints the ratios.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_apple/normalized_image.hpp"
#include "ov_apple/vision_analyzer.hpp"
#include "platform/vision/testing.hpp"

namespace pt = platform::vision::testing;

namespace {

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s prepare <folder> | <mode> <file> [runs]\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "prepare") {
        auto scene = pt::scene(4000, 3000, 12);
        write(std::string(argv[2]) + "/photo.jpg", pt::encode(scene, pt::Encoding::jpeg, 90));
        write(std::string(argv[2]) + "/photo.heic", pt::encode(scene, pt::Encoding::heic, 80));
        return 0;
    }
    int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    auto bytes = pt::read_file(argv[2]);
    if (bytes.empty()) return 1;
    double best_ms = 1e300, total_ms = 0;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (mode == "decode768" || mode == "analyze") {
            auto image = ov_apple::OVNormalizedImage::decode(bytes, 768);
            if (!image) return 1;
            if (mode == "analyze") {
                auto s = ov_apple::OVVisionAnalyzer::analyze(image->image(), [] { return ov_apple::Result<>(); });
                if (!s) return 1;
            }
        } else if (mode == "full768") {
            cv::Mat full = cv::imdecode(cv::Mat(1, int(bytes.size()), CV_8UC1, bytes.data()), cv::IMREAD_COLOR);
            if (full.empty()) return 1;
            double scale = 768.0 / std::max(full.cols, full.rows);
            cv::Mat small;
            cv::resize(full, small, cv::Size(), scale, scale, cv::INTER_AREA);
        } else if (mode != "read") {
            return 2;
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The analyser's first run loads the landmark model; the best run is the steady state.
        best_ms = std::min(best_ms, ms);
        total_ms += ms;
    }
    std::printf("%s %s best_ms=%.1f mean_ms=%.1f peak_rss_kib=%ld\n", mode.c_str(), argv[2], best_ms, total_ms / runs,
                peak_rss_kib());
    return 0;
}
