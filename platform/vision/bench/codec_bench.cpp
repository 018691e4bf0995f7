// What the photo decoders read and how long they take, through a counting
// read callback as the folder adapter's reader serves a file:
//
//   platform_vision_codec_bench reads [megapixels] [runs]   a grainy PNG: bytes read / file size
//   platform_vision_codec_bench scans [repeats] [runs]      a flat 4032x3024 progressive JPEG with its
//                                                           last (tiny) scan repeated: ms to the answer
//   platform_vision_codec_bench tiff [runs]                 12-megapixel TIFFs: ms per decode to 768
//   platform_vision_codec_bench strip-tiff <file> [side]    writes a side x side (14142: the pixel bound)
//                                                           16-bit RGBA TIFF in one deflate strip, for
//                                                           platform_vision_decode_peak <file> 200000000
//
// Each line gives the median of the runs; a figure is compared as a ratio
// against another build's line from the same script.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

#include "platform/vision/image.hpp"
#include "platform/vision/testing.hpp"

namespace pv = platform::vision;
namespace pt = platform::vision::testing;

namespace {

// What one decoder asked of its callback: calls that gave data, and the bytes they gave.
struct Counted {
    std::size_t reads = 0, bytes = 0;
};

// The callback holds references to both arguments, so the file and the counters must outlive every
// source made from it.
pv::ReadCallback counting(const std::vector<std::uint8_t>& file, Counted& counted) {
    return [&file, &counted](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
        // A read at or past the end gives 0 bytes and is not counted.
        if (offset >= file.size()) return 0;
        // Cuts a read that runs over the end: at offset 90 of a 100-byte file, a 64-byte buffer
        // gets 10 bytes.
        const std::size_t n = std::min<std::size_t>(into.size(), file.size() - offset);
        std::memcpy(into.data(), file.data() + offset, n);
        ++counted.reads;
        counted.bytes += n;
        return n;
    };
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count it gives the upper
// of the two middle values, 3 for {1, 2, 3, 4}; with no runs it gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One decode to 768 through the callback: ms, and whether it gave a picture.
std::pair<double, std::string> timed_decode(const std::vector<std::uint8_t>& file) {
    Counted counted;
    // The clock starts before the source is opened, so the time covers opening as well as
    // decoding.
    const auto start = std::chrono::steady_clock::now();
    auto source = pv::ImageSource::from_callback(counting(file, counted), file.size());
    std::string answer = source ? "ok" : source.error().reason;
    if (source) {
        auto image = pv::decode(*source, 768);
        answer = image ? "ok" : image.error().reason;
    }
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(), answer};
}

// Flat grey, so that its refinement scans are a few bytes each.
std::vector<std::uint8_t> progressive_flat_jpeg(int width, int height) {
    return pt::jpeg_of_samples(std::vector<std::uint8_t>(std::size_t(width) * height * 3, 128), width, height, 3,
                               JCS_YCbCr, {}, false, [](jpeg_compress_struct* info) { jpeg_simple_progression(info); });
}

// Measures how much of a PNG is read in opening the source and in decoding it, apart. Returns 1 as
// soon as either fails, without printing a line.
int reads(double megapixels, int runs) {
    // Solves width * height = pixels for a 4:3 picture: 12 megapixels give the square root of
    // 16,000,000, so 4000 wide and 3000 high.
    const int width = int(std::lround(std::sqrt(megapixels * 1e6 * 4 / 3))), height = width * 3 / 4;
    const auto file = pt::encode(pt::grainy(width, height, 5), pt::Encoding::png);
    Counted at_source, decoding;
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        Counted counted;
        const auto start = std::chrono::steady_clock::now();
        auto source = pv::ImageSource::from_callback(counting(file, counted), file.size());
        if (!source) return 1;
        // A snapshot of the counts after opening; subtracted below, it leaves what the decode
        // alone read. The printed counts are those of the last run, while the time is the median
        // of all.
        at_source = counted;
        auto image = pv::decode(*source, 768);
        if (!image) return 1;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        decoding = {counted.reads - at_source.reads, counted.bytes - at_source.bytes};
    }
    std::printf("png %dx%d file_bytes=%zu source_bytes=%zu decode_bytes=%zu reads=%zu read_ratio=%.3f median_ms=%.1f\n",
                width, height, file.size(), at_source.bytes, decoding.bytes, at_source.reads + decoding.reads,
                double(at_source.bytes + decoding.bytes) / double(file.size()), median(ms));
    return 0;
}

// Compares a progressive JPEG with the same file carrying many more scans, to show what extra
// scans cost when they add hardly any bytes.
int scans(int repeats, int runs) {
    auto file = progressive_flat_jpeg(4032, 3024);
    // Starts at the end-of-image marker, the last two bytes, and walks back to the nearest FF DA,
    // which opens the last scan.
    std::size_t last = file.size() - 2;
    while (last > 0 && !(file[last] == 0xFF && file[last + 1] == 0xDA)) --last;
    // The scan from its marker up to, but without, the end-of-image marker.
    const std::vector<std::uint8_t> scan(file.begin() + std::ptrdiff_t(last), file.end() - 2);
    auto repeated = file;
    // Each copy goes in just before the end-of-image marker, so the file still ends properly. The
    // position is taken anew each time, as an insertion may move the vector's storage.
    for (int i = 0; i < repeats; ++i) repeated.insert(repeated.end() - 2, scan.begin(), scan.end());
    for (const auto* f : {&file, &repeated}) {
        std::vector<double> ms;
        std::string answer;
        for (int i = 0; i < runs; ++i) {
            auto [t, a] = timed_decode(*f);
            ms.push_back(t);
            answer = a;
        }
        std::printf("jpeg 4032x3024 progressive, %d scans repeated (%zu bytes each), %zu bytes: median_ms=%.1f answer=%s\n",
                    f == &file ? 0 : repeats, scan.size(), f->size(), median(ms), answer.c_str());
    }
    return 0;
}

// The picture's RGB in samples of `bits`, floating-point ones its codes over
// 255, each pixel's together or in planes.
std::vector<std::uint8_t> tiff_of_picture(const pt::Picture& p, int bits, std::uint32_t rows_per_strip,
                                          bool floats = false, bool planes = false) {
    // Samples are gathered pixel by pixel in every case; the planes flag is only handed on to the
    // writer. A depth of 32 must come with floats set, as the last branch writes two bytes a
    // sample.
    std::vector<std::uint8_t> samples;
    for (std::size_t i = 0; i < p.rgba.size(); ++i) {
        // Every fourth byte is alpha, which the three-sample TIFF has no place for.
        if (i % 4 == 3) continue;
        if (bits == 8) {
            samples.push_back(p.rgba[i]);
        } else if (floats) {
            const float v = float(p.rgba[i]) / 255;
            const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
            samples.insert(samples.end(), b, b + 4);
        } else {
            // Multiplying by 257 stretches 0..255 over the full 16-bit range: 255 becomes 65535
            // and 128 becomes 32896.
            const std::uint16_t v = std::uint16_t(p.rgba[i] * 257);
            const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
            samples.insert(samples.end(), b, b + 2);
        }
    }
    return pt::tiff_of_samples(p.width, p.height, 3, bits / 8, samples, {rows_per_strip, 0, 0, planes}, [&](TIFF* t) {
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        // Without this tag a reader takes the samples for unsigned integers, which is the TIFF
        // default.
        if (floats) TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    });
}

// Times one grainy picture in several layouts, so that the lines differ by sample type, planes and
// strip size and not by content.
int tiffs(int runs) {
    const pt::Picture picture = pt::grainy(4000, 3000, 9);
    struct Kind {
        const char* name;
        std::vector<std::uint8_t> file;
    };
    // All files are encoded here, before any clock starts. The arguments after the picture are
    // bits, rows per strip, floats and planes; 0 rows asks for a single strip.
    const Kind kinds[] = {
        {"8-bit RGB, LZW, strips of 16 rows", tiff_of_picture(picture, 8, 16)},
        {"8-bit RGB, LZW, one strip", tiff_of_picture(picture, 8, 0)},
        {"16-bit RGB, LZW, strips of 16 rows", tiff_of_picture(picture, 16, 16)},
        {"8-bit RGB in planes, LZW, strips of 16 rows", tiff_of_picture(picture, 8, 16, false, true)},
        {"32-bit float RGB, LZW, strips of 16 rows", tiff_of_picture(picture, 32, 16, true)},
        {"32-bit float RGB in planes, LZW, strips of 16 rows", tiff_of_picture(picture, 32, 16, true, true)},
        {"32-bit float RGB in planes, LZW, one strip each", tiff_of_picture(picture, 32, 0, true, true)},
    };
    for (const Kind& k : kinds) {
        std::vector<double> ms;
        std::string answer;
        for (int i = 0; i < runs; ++i) {
            auto [t, a] = timed_decode(k.file);
            ms.push_back(t);
            answer = a;
        }
        // The answer is that of the last run; a failed decode is still timed, and its reason is
        // printed in place of "ok".
        std::printf("tiff 4000x3000 %s: median_ms=%.1f answer=%s\n", k.name, median(ms), answer.c_str());
    }
    return 0;
}

// Builds the whole TIFF in memory and then writes it out; it decodes nothing itself. The default
// side of 14142 gives 199,996,164 pixels, just under 200,000,000.
int strip_tiff(const char* path, std::uint32_t side) {
    const auto bytes = pt::ramp_rgba16_tiff(side, false);
    std::FILE* out = std::fopen(path, "wb");
    // The result of fclose counts too, since buffered bytes may reach the disk only then, and a
    // full disk would show up there.
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) return 1;
    std::printf("tiff %ux%u RGBA 16-bit, one deflate strip: %zu bytes in %s\n", side, side, bytes.size(), path);
    return 0;
}

}  // namespace

// Exits with 0 when the mode ran, 1 when a step of it failed and 2 when the mode is unknown or
// strip-tiff has no file. Arguments left out take defaults, such as 12 megapixels and 3 runs for
// reads.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "reads") return reads(argc > 2 ? std::atof(argv[2]) : 12.0, argc > 3 ? std::atoi(argv[3]) : 3);
    if (mode == "scans") return scans(argc > 2 ? std::atoi(argv[2]) : 1000, argc > 3 ? std::atoi(argv[3]) : 3);
    if (mode == "tiff") return tiffs(argc > 2 ? std::atoi(argv[2]) : 5);
    if (mode == "strip-tiff" && argc > 2)
        return strip_tiff(argv[2], argc > 3 ? std::uint32_t(std::strtoul(argv[3], nullptr, 10)) : 14142);
    std::fprintf(stderr, "usage: %s reads [megapixels] [runs] | scans [repeats] [runs] | tiff [runs] | strip-tiff <file> [side]\n",
                 argv[0]);
    return 2;
}
