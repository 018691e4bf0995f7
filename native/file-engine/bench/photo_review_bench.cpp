// The photo-folder review over generated 12-megapixel JPEGs against
// decoding the same files to their thumbnails alone, in this process: images
// per second of both and their ratio, then the face step's time per image.
//
//   ov_native_photo_review_bench [images (default 1000)] [face samples (default 50)]

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <ov_native/engine.hpp>
#include <ov_native/photo_review.hpp>
#include <platform/vision/testing.hpp>
#include "test_support/temp_dir.hpp"

namespace {

using Seconds = std::chrono::duration<double>;
namespace pvt = platform::vision::testing;

// Replaces the face step alone with an empty reading; whatever else the review asks of its
// analyser still comes from the base class. This keeps face detection out of the comparison with
// plain decoding.
class WithoutFaces final : public ov_native::PhotoAnalyser {
public:
    ov_native::FaceReadings faces(const platform::vision::Image&) const override { return {}; }
};

template <class F>
double timed(F&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 1000;
    const long samples = argc > 2 ? std::atol(argv[2]) : 50;
    const test_support::TempDir scratch("photo-review-bench");
    const std::string root = scratch.path(), home = root + "/home", folder = home + "/Pictures";
    std::filesystem::create_directories(folder);

    // A new scene every 16 images; in between a moving block keeps every
    // picture distinct.
    std::vector<std::string> files;
    pvt::Picture scene;
    for (long i = 0; i < count; ++i) {
        // The index is also the seed, so new scenes appear at images 0, 16, 32 and so on. The
        // block is painted on a copy, which leaves the scene clean for the images that follow.
        if (i % 16 == 0) scene = pvt::scene(4000, 3000, static_cast<std::uint32_t>(i));
        pvt::Picture picture = scene;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 200; ++x) {
                // The block is 200 pixels square and moves 211 pixels to the right per image:
                // image 1 starts at column 211, image 20 at 4220 % 3800 = 420. The modulus keeps
                // it inside the picture, as the last column reached is at most 3799 + 199 = 3998
                // of 4000.
                std::uint8_t* p = picture.at(static_cast<int>((i * 211) % 3800) + x, y + 100);
                // Two bytes of each pixel change with the index (7 and 254 for image 1), so the
                // block differs in colour as well as in place.
                p[0] = static_cast<std::uint8_t>(i * 7);
                p[1] = static_cast<std::uint8_t>(255 - i);
            }
        // Counting from 10000 keeps the numbers at five digits for up to 90,000 images, so the
        // names sort in the order they were made.
        files.push_back(folder + "/IMG_" + std::to_string(10000 + i) + ".jpg");
        const auto bytes = pvt::encode(picture, pvt::Encoding::jpeg, 90);
        std::FILE* out = std::fopen(files.back().c_str(), "wb");
        if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) return 1;
        std::fclose(out);
    }

    const ov_native::PhotoAnalyser plain;
    std::vector<platform::vision::Image> thumbnails;
    long decoded = 0;
    const double decoding = timed([&] {
        for (const auto& file : files)
            if (auto image = plain.thumbnail(file)) {
                ++decoded;
                // Only the first `samples` thumbnails are kept for the face step. The others are
                // freed straight away, so memory does not grow with the number of images.
                if (static_cast<long>(thumbnails.size()) < samples) thumbnails.push_back(std::move(*image));
            }
    });

    ov_native::OVMacEngine engine(home);
    long findings = 0;
    bool completed = false;
    // Findings and completion are learned from the events, not from the return value of the scan.
    engine.settings.emitter = [&](const nlohmann::json& event) {
        if (event["type"] == "finding") ++findings;
        if (event["type"] == "complete") completed = true;
    };
    const auto analyser = std::make_shared<WithoutFaces>();
    const double review = timed([&] {
        // A failed call overrides a "complete" event, so the review counts as completed only if
        // both agree.
        if (!ov_native::scan_photo_folder(engine, "bench", folder, {.analyser = analyser})) completed = false;
    });

    // Stays 0 when no thumbnail was kept, which avoids both front() on an empty vector and a
    // division by zero.
    double faces = 0;
    if (!thumbnails.empty()) {
        (void)plain.faces(thumbnails.front());  // loads the landmark model once
        faces = timed([&] {
                    for (const auto& image : thumbnails) (void)plain.faces(image);
                }) /
                static_cast<double>(thumbnails.size());
    }

    std::printf("images: %ld (decoded %ld), review completed: %s, findings: %ld\n", count, decoded,
                completed ? "yes" : "no", findings);
    std::printf("thumbnail decoding alone: %.2f images/s\n", static_cast<double>(count) / decoding);
    std::printf("review without faces:     %.2f images/s\n", static_cast<double>(count) / review);
    // Both rates share the same image count, so their ratio reduces to the times: 10 s of decoding
    // against 12.5 s of review gives 0.80.
    std::printf("ratio (target >= 0.70):   %.3f\n", decoding / review);
    std::printf("faces: %.1f ms per image over %zu thumbnails\n", faces * 1000, thumbnails.size());
    return completed ? 0 : 1;
}
