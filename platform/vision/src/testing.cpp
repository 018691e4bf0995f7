/*
 * Builds pictures in memory and writes them out as JPEG, PNG, TIFF, WebP or HEIC bytes for the
 * decoders to be tried on. A Picture holds interleaved RGBA bytes, while drawing is done in
 * OpenCV's BGR, so channels are swapped on the way in and out. Synthetic pictures draw from a
 * generator seeded by the caller, so adding or reordering a draw changes what a given seed yields.
 * Metadata is spliced as ready-made segments into a finished JPEG, straight after its two-byte
 * start marker. TIFFs pass through libtiff into a byte vector by way of the client procedures, and
 * the vector is complete only after TIFFClose.
 */
#include <algorithm>
#include <cstring>
#include <fstream>
#include <tuple>
#include <random>
#include <stdexcept>

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/vision/testing.hpp"

namespace platform::vision::testing {
namespace {

cv::Mat bgra_of(const Picture& p) {
    // The const_cast only satisfies Mat's constructor: the wrapped pixels are read, and cvtColor
    // allocates a separate buffer for the result, which therefore outlives the Picture.
    cv::Mat rgba(p.height, p.width, CV_8UC4, const_cast<std::uint8_t*>(p.rgba.data()));
    cv::Mat bgra;
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    return bgra;
}

// A TIFF held in memory, written through libtiff's client procedures.
struct MemoryTiff {
    std::vector<std::uint8_t> bytes;
    // The position the next read or write starts from; it may lie past the end of bytes after a
    // seek.
    std::size_t at = 0;
};

tmsize_t memory_tiff_read(thandle_t h, void* into, tmsize_t n) {
    auto& m = *static_cast<MemoryTiff*>(h);
    // The inner min keeps the unsigned subtraction from wrapping when the position is past the
    // end. With 10 bytes held, a read of 8 at position 6 gives 4, and one at position 12 gives 0.
    const std::size_t count = std::min(std::size_t(n), m.bytes.size() - std::min(m.at, m.bytes.size()));
    std::memcpy(into, m.bytes.data() + m.at, count);
    m.at += count;
    return tmsize_t(count);
}

tmsize_t memory_tiff_write(thandle_t h, void* from, tmsize_t n) {
    auto& m = *static_cast<MemoryTiff*>(h);
    // Grows only when the write runs past the end, so libtiff can go back and overwrite an offset
    // it wrote earlier without cutting off what follows. Any gap left by a seek is filled with
    // zeros.
    if (m.bytes.size() < m.at + std::size_t(n)) m.bytes.resize(m.at + std::size_t(n));
    std::memcpy(m.bytes.data() + m.at, from, std::size_t(n));
    m.at += std::size_t(n);
    return n;
}

toff_t memory_tiff_seek(thandle_t h, toff_t offset, int whence) {
    auto& m = *static_cast<MemoryTiff*>(h);
    // toff_t is unsigned, so a backward step arrives as a huge value and comes out right through
    // wrap-around in the addition. The buffer is not resized here; only a write does that.
    m.at = std::size_t(whence == SEEK_CUR ? m.at + offset : whence == SEEK_END ? m.bytes.size() + offset : offset);
    return m.at;
}

// Nothing to release: the MemoryTiff belongs to the caller that opened the handle, which still
// needs its bytes after the close.
int memory_tiff_close(thandle_t) { return 0; }
toff_t memory_tiff_size(thandle_t h) { return static_cast<MemoryTiff*>(h)->bytes.size(); }
// Zero tells libtiff that the file cannot be mapped, so it falls back on the read procedure; the
// unmap below then has nothing to undo.
int memory_tiff_map(thandle_t, void**, toff_t*) { return 0; }
void memory_tiff_unmap(thandle_t, void*, toff_t) {}

// libheif may hand the file over in several pieces, so each is appended to the vector passed as
// user data.
heif_error write_to_vector(heif_context*, const void* data, size_t size, void* user) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(user);
    out->insert(out->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// Copies the RGBA pixels into a libheif image, encodes it as HEVC and collects the file through
// write_to_vector. Throws when the linked libheif offers no HEVC encoder.
std::vector<std::uint8_t> encode_heic(const Picture& p, int quality) {
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok)
        throw std::runtime_error("no HEVC encoder");
    heif_encoder_set_lossy_quality(encoder, quality);
    heif_image* image = nullptr;
    heif_image_create(p.width, p.height, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &image);
    heif_image_add_plane(image, heif_channel_interleaved, p.width, p.height, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Copied row by row because libheif chooses the stride, which may exceed width * 4, whereas
    // the Picture's rows are packed without padding.
    for (int y = 0; y < p.height; ++y) std::memcpy(plane + std::size_t(y) * stride, &p.rgba[std::size_t(y) * p.width * 4], p.width * 4);
    heif_context_encode_image(ctx, image, encoder, nullptr, nullptr);
    heif_encoder_release(encoder);
    heif_image_release(image);
    std::vector<std::uint8_t> out;
    // The 1 is the version of libheif's writer interface, whose only callback is the write
    // function.
    heif_writer writer{1, &write_to_vector};
    heif_context_write(ctx, &writer, &out);
    heif_context_free(ctx);
    return out;
}

// Stores the low 16 bits high byte first and drops the rest, so 0x1234 becomes 12 34. It
// overwrites in place: the vector must already reach at + 2 bytes.
void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    v[at] = std::uint8_t(x >> 8);
    v[at + 1] = std::uint8_t(x);
}
void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    put16(v, at, x >> 16);
    put16(v, at + 2, x & 0xFFFF);
}

// A big-endian TIFF block: IFD0 (orientation, EXIF and GPS pointers), the
// EXIF IFD (original date, offset) and the GPS IFD (date, time).
std::vector<std::uint8_t> exif_block(std::uint16_t orientation, const std::string& date, const std::string& offset,
                                     const std::string& gps_date, double gps_seconds) {
    // 50 bytes in all: an 8-byte header, the entry count at 8, three 12-byte entries at 10, 22 and
    // 34, and a zero next-IFD offset at 46. The appended IFDs start right behind, at offset 50.
    std::vector<std::uint8_t> v(8 + 2 + 3 * 12 + 4, 0);
    v[0] = 'M'; v[1] = 'M'; put16(v, 2, 42); put32(v, 4, 8);
    put16(v, 8, 3);
    auto entry = [&](std::size_t at, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        put16(v, at, tag); put16(v, at + 2, type); put32(v, at + 4, count);
        // A value shorter than the four-byte field is left-justified in it, so a single 16-bit
        // number goes into the first two bytes; put32 would place it in the last two in this byte
        // order.
        if (type == 3 && count == 1) put16(v, at + 8, value); else put32(v, at + 8, value);
    };
    // Appends an IFD at the end of the block and returns its offset for the pointer in IFD0. The
    // table is reserved first, with longer values following it: one entry at start 50 puts the
    // first such value at 50 + 2 + 12 + 4 = 68. An empty list still gives a valid table of zero
    // entries.
    auto append_ifd = [&](std::vector<std::tuple<std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>> entries) {
        std::size_t start = v.size();
        std::size_t data = start + 2 + entries.size() * 12 + 4;
        v.resize(data, 0);
        put16(v, start, std::uint16_t(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto& [tag, type, bytes] = entries[i];
            // Text counts its bytes, the closing NUL included; the other values here are rationals
            // of 8 bytes each, so the 24-byte time counts 3.
            std::uint32_t count = type == 2 ? std::uint32_t(bytes.size()) : std::uint32_t(bytes.size() / 8);
            std::size_t at = start + 2 + i * 12;
            put16(v, at, tag); put16(v, at + 2, type); put32(v, at + 4, count);
            // Up to four bytes are stored in the entry itself; anything longer is stored behind
            // the table and the entry holds its offset.
            if (bytes.size() <= 4) {
                std::copy(bytes.begin(), bytes.end(), v.begin() + at + 8);
            } else {
                // The offset has to be taken before the insert, while the vector's size is still
                // where the value will begin.
                put32(v, at + 8, std::uint32_t(v.size()));
                v.insert(v.end(), bytes.begin(), bytes.end());
                // Pads to an even length, since TIFF wants values and IFDs to begin on word
                // boundaries.
                if (v.size() & 1) v.push_back(0);
            }
        }
        return std::uint32_t(start);
    };
    auto ascii = [](const std::string& s) { std::vector<std::uint8_t> b(s.begin(), s.end()); b.push_back(0); return b; };
    entry(10, 274, 3, 1, orientation);
    std::vector<std::tuple<std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>> exif, gps;
    if (!date.empty()) exif.emplace_back(0x9003, 2, ascii(date));
    if (!offset.empty()) exif.emplace_back(0x9011, 2, ascii(offset));
    if (!gps_date.empty()) gps.emplace_back(0x001D, 2, ascii(gps_date));
    // A negative number of seconds leaves the time out, while zero is midnight and is written.
    if (gps_seconds >= 0) {
        std::vector<std::uint8_t> r(24, 0);
        std::vector<std::uint8_t> tmp(4);
        auto rational = [&](std::size_t at, std::uint32_t num, std::uint32_t den) {
            std::vector<std::uint8_t> x(8); put32(x, 0, num); put32(x, 4, den);
            std::copy(x.begin(), x.end(), r.begin() + at);
        };
        // Works in whole milliseconds, with 0.5 added because the cast truncates. For 3661.5
        // seconds that is 3661500, which gives 1/1 hours, 1/1 minutes and 1500/1000 seconds.
        auto ms = std::uint32_t(gps_seconds * 1000 + 0.5);
        rational(0, ms / 3600000, 1);
        rational(8, ms / 60000 % 60, 1);
        rational(16, ms % 60000, 1000);
        gps.emplace_back(0x0007, 5, r);
    }
    // TIFF requires the entries of an IFD in ascending tag order, and the date was added before
    // the time although its tag is higher. The EXIF entries are already added in order.
    std::sort(gps.begin(), gps.end(), [](auto& a, auto& b) { return std::get<0>(a) < std::get<0>(b); });
    std::uint32_t exif_at = append_ifd(exif);
    std::uint32_t gps_at = append_ifd(gps);
    // The pointers come last because the offsets are known only once both IFDs have been appended.
    entry(22, 0x8769, 4, 1, exif_at);
    entry(34, 0x8825, 4, 1, gps_at);
    return v;
}

Picture picture_of(const cv::Mat& bgr) {
    Picture p{bgr.cols, bgr.rows, std::vector<std::uint8_t>(std::size_t(bgr.cols) * bgr.rows * 4)};
    // Wraps the Picture's own storage. Size and type already match what cvtColor produces, so it
    // writes in place instead of allocating, and it sets alpha to 255.
    cv::Mat rgba(bgr.rows, bgr.cols, CV_8UC4, p.rgba.data());
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    return p;
}

// Dark lines of words on white, from a 4 % margin down; each line's ink box.
std::vector<PixelBox> print_lines(cv::Mat& page) {
    static const char* const words[] = {"Invoice", "number", "4711", "for", "the", "storage", "of", "boxes",
                                        "paid", "in", "full", "on", "delivery", "thank", "you", "kindly"};
    const double scale = page.cols / 900.0;
    // Margin, line advance and text scale all follow the page width, with lower limits for tiny
    // pages. A 420-pixel page gets scale 0.467, margin 16 and advance 19, so its first baseline is
    // at y = 35.
    const int margin = std::max(4, page.cols / 25);
    const int advance = std::max(8, int(42 * scale));
    std::vector<PixelBox> lines;
    for (int line = 0, y = margin + advance; y < page.rows - margin; ++line, y += advance) {
        const int thickness = std::max(1, int(std::lround(2 * scale)));
        // Lines of differing lengths, each as many words as fit.
        std::string text;
        // The word limit cycles through 2 to 8 by line number: 2, 7, 5, 3 for the first four
        // lines. A line ends sooner when the next word would cross the right margin.
        for (int w = 0, count = 2 + line * 5 % 7; w < count; ++w) {
            std::string longer = text + (w ? " " : "") + words[(line * 3 + w) % 16];
            int baseline = 0;
            if (cv::getTextSize(longer, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline).width > page.cols - 2 * margin)
                break;
            text = std::move(longer);
        }
        // Each line is drawn on its own empty mask, so the bounding box covers that line alone and
        // not the print above it.
        cv::Mat ink(page.size(), CV_8U, cv::Scalar(0));
        cv::putText(ink, text, cv::Point(margin, y), cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255), thickness,
                    cv::LINE_AA);
        cv::Rect box = cv::boundingRect(ink);
        // Tested before the page is painted, so a line that runs too low is neither printed nor
        // reported and the list matches the page.
        if (box.empty() || box.br().y > page.rows - margin / 2) break;
        // Only the stronger half of the antialiased mask is painted, while the box counts every
        // non-zero pixel, so a box may reach slightly beyond the dark ink.
        page.setTo(cv::Scalar(40, 40, 40), ink > 128);
        lines.push_back({box.x, box.y, box.width, box.height});
    }
    return lines;
}

}  // namespace

// Pass null for lines when the boxes are not wanted; otherwise the previous contents are replaced.
Picture printed_page(int width, int height, std::vector<PixelBox>* lines) {
    cv::Mat page(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
    auto boxes = print_lines(page);
    if (lines) *lines = std::move(boxes);
    return picture_of(page);
}

Picture sheets_on_table(int width, int height, const std::vector<Quad>& sheets, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 9);
    cv::Mat table(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Wavy grain with knots of noise: many edges, none of them straight.
            double grain = std::sin(y * 0.21 + 3 * std::sin(x * 0.013)) * 28 + std::sin(x * 0.05 + y * 0.011) * 10;
            double v = 105 + grain + noise(rng);
            auto clip = [](double c) { return std::uint8_t(std::clamp(c, 0.0, 255.0)); };
            // Blue, green, red: the unequal factors tint the grain brown, so a v of 105 becomes
            // 47, 78, 115.
            table.at<cv::Vec3b>(y, x) = cv::Vec3b(clip(v * 0.45), clip(v * 0.75), clip(v * 1.1));
        }
    for (const Quad& q : sheets) {
        cv::Mat sheet(594, 420, CV_8UC3, cv::Scalar(236, 240, 242));
        print_lines(sheet);
        // The corners run top left, top right, bottom right, bottom left. A Quad must list its
        // corners in the same order, or the sheet comes out turned, mirrored or crossed.
        std::vector<cv::Point2f> from{{0, 0}, {420, 0}, {420, 594}, {0, 594}}, to;
        for (auto& c : q) to.emplace_back(float(c[0]), float(c[1]));
        cv::Mat h = cv::getPerspectiveTransform(from, to);
        cv::Mat warped, mask;
        cv::warpPerspective(sheet, warped, h, table.size(), cv::INTER_AREA);
        // A white sheet warped by the same transform marks where the paper lands. Without it the
        // black surroundings of the warped sheet would overwrite the table. Where sheets overlap,
        // the later one lies on top.
        cv::warpPerspective(cv::Mat(sheet.size(), CV_8U, cv::Scalar(255)), mask, h, table.size(), cv::INTER_AREA);
        warped.copyTo(table, mask > 127);
    }
    // Blurred after the sheets are laid, so that their cut-out edges soften together with the
    // grain.
    cv::GaussianBlur(table, table, cv::Size(0, 0), 0.8);
    return picture_of(table);
}

// Blurs a copy in place through a Mat that wraps its storage, alpha included. The kernel size is
// derived from sigma, which must therefore be above zero.
Picture blurred(const Picture& picture, double sigma) {
    Picture out = picture;
    cv::Mat rgba(picture.height, picture.width, CV_8UC4, out.rgba.data());
    cv::GaussianBlur(rgba, rgba, cv::Size(0, 0), sigma);
    return out;
}

// Fills a diagonal gradient between two random colours, then lays 6 to 11 random rectangles and
// circles over it. The result is opaque.
Picture scene(int width, int height, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    cv::Mat m(height, width, CV_8UC3);
    cv::Vec3b a(byte(rng), byte(rng), byte(rng)), b(byte(rng), byte(rng), byte(rng));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Runs from 0 at the top left to just under 1 at the bottom right, so the blend stays
            // within the two colours and never leaves the byte range.
            double t = double(x + y) / (width + height);
            for (int c = 0; c < 3; ++c) m.at<cv::Vec3b>(y, x)[c] = std::uint8_t(a[c] * (1 - t) + b[c] * t);
        }
    std::uniform_int_distribution<int> px(0, width - 1), py(0, height - 1);
    int shapes = 6 + int(rng() % 6);
    for (int i = 0; i < shapes; ++i) {
        cv::Scalar colour(byte(rng), byte(rng), byte(rng));
        if (rng() % 2)
            cv::rectangle(m, cv::Point(px(rng), py(rng)), cv::Point(px(rng), py(rng)), colour, cv::FILLED);
        else
            cv::circle(m, cv::Point(px(rng), py(rng)), std::max(4, int(rng() % (std::min(width, height) / 3 + 1))),
                       colour, cv::FILLED, cv::LINE_AA);
    }
    Picture p{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    cv::Mat rgba(height, width, CV_8UC4, p.rgba.data());
    cv::cvtColor(m, rgba, cv::COLOR_BGR2RGBA);
    return p;
}

Picture quadrants(int width, int height) {
    Picture p{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // With an odd side the extra column or row goes to the right or bottom half: a width
            // of 5 splits into 2 and 3.
            bool right = x >= width / 2, bottom = y >= height / 2;
            std::uint8_t* q = p.at(x, y);
            // Four different colours, red and green above blue and yellow, so that any turn or
            // mirroring changes which colour is in which corner.
            const std::uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
            const std::uint8_t* c = colours[(bottom ? 2 : 0) + (right ? 1 : 0)];
            q[0] = c[0]; q[1] = c[1]; q[2] = c[2]; q[3] = 255;
        }
    return p;
}

// Only JPEG and HEIC heed quality. JPEG has no alpha, so it is dropped without compositing; the
// other formats are given all four channels.
std::vector<std::uint8_t> encode(const Picture& picture, Encoding encoding, int quality) {
    if (encoding == Encoding::heic) return encode_heic(picture, quality);
    cv::Mat bgra = bgra_of(picture);
    std::vector<std::uint8_t> out;
    switch (encoding) {
    case Encoding::jpeg: {
        cv::Mat bgr;
        cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
        cv::imencode(".jpg", bgr, out, {cv::IMWRITE_JPEG_QUALITY, quality});
        break;
    }
    case Encoding::png: cv::imencode(".png", bgra, out); break;
    case Encoding::tiff: cv::imencode(".tiff", bgra, out); break;
    // OpenCV takes a WebP quality above 100 as a request for lossless coding.
    case Encoding::webp: cv::imencode(".webp", bgra, out, {cv::IMWRITE_WEBP_QUALITY, 101}); break;
    default: break;
    }
    return out;
}

std::vector<std::uint8_t> jpeg_with_exif(const Picture& picture, std::uint16_t orientation, const std::string& date,
                                         const std::string& offset, const std::string& gps_date, double gps_seconds) {
    auto jpeg = encode(picture, Encoding::jpeg);
    auto block = exif_block(orientation, date, offset, gps_date, gps_seconds);
    std::vector<std::uint8_t> app1{0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), block.begin(), block.end());
    // A segment's length counts its own two bytes but not the marker. With no dates and no time
    // the block is 62 bytes, the segment 72 and the stored length 70.
    put16(app1, 2, std::uint32_t(app1.size() - 2));
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    return jpeg;
}

std::vector<std::uint8_t> jpeg_of_samples(const std::vector<std::uint8_t>& samples, int width, int height,
                                          int components, int space, const std::vector<std::uint8_t>& icc, bool adobe,
                                          const std::function<void(jpeg_compress_struct*)>& tune) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = unsigned(width);
    info.image_height = unsigned(height);
    info.input_components = components;
    info.in_color_space = J_COLOR_SPACE(space);
    jpeg_set_defaults(&info);
    // Stores the samples in the space they are given in. The defaults alone would convert RGB to
    // YCbCr.
    jpeg_set_colorspace(&info, J_COLOR_SPACE(space));
    // Must follow jpeg_set_colorspace, which sets this flag itself according to the space.
    info.write_Adobe_marker = adobe;
    jpeg_set_quality(&info, 95, TRUE);
    // Called after the other settings so that the caller can override any of them, and before
    // compression starts, when they take effect.
    if (tune) tune(&info);
    jpeg_start_compress(&info, TRUE);
    // libjpeg accepts the profile's markers only between the start of compression and the first
    // scanline.
    if (!icc.empty()) jpeg_write_icc_profile(&info, icc.data(), unsigned(icc.size()));
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + std::size_t(info.next_scanline) * width * components);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // The buffer and its size are final only after jpeg_finish_compress. jpeg_mem_dest allocated
    // it with malloc and destroying the compressor does not release it, hence the separate free.
    std::vector<std::uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return bytes;
}

std::vector<std::uint8_t> jpeg_with_icc(const Picture& picture, const std::vector<std::uint8_t>& icc) {
    auto jpeg = encode(picture, Encoding::jpeg, 95);
    // Two chunks, so that joining them in sequence order matters.
    std::size_t half = icc.size() / 2;
    std::vector<std::uint8_t> segments;
    for (int part = 0; part < 2; ++part) {
        std::size_t from = part ? half : 0, to = part ? icc.size() : half;
        // The 18 bytes are marker 2, length 2, identifier 12 with its NUL, sequence number and
        // chunk count. The length field holds 16 bits, so a chunk may have at most 65519 bytes.
        std::vector<std::uint8_t> seg(18 + (to - from), 0);
        seg[0] = 0xFF;
        seg[1] = 0xE2;
        std::memcpy(seg.data() + 4, "ICC_PROFILE", 12);
        seg[16] = std::uint8_t(part + 1);
        seg[17] = 2;
        std::memcpy(seg.data() + 18, icc.data() + from, to - from);
        put16(seg, 2, std::uint32_t(seg.size() - 2));
        segments.insert(segments.end(), seg.begin(), seg.end());
    }
    jpeg.insert(jpeg.begin() + 2, segments.begin(), segments.end());
    return jpeg;
}

namespace {

// Takes over the profile and closes it. The first save, with no buffer, only reports the size
// needed; the second fills the vector.
std::vector<std::uint8_t> saved_and_closed(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<std::uint8_t> out(size);
    cmsSaveProfileToMem(profile, out.data(), &size);
    cmsCloseProfile(profile);
    return out;
}

}  // namespace

std::vector<std::uint8_t> linear_rgb_profile() {
    cmsCIExyY white{0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    // All three channels point at one curve, so it is freed once, after the profile has been
    // saved.
    cmsToneCurve* curves[3] = {linear, linear, linear};
    auto out = saved_and_closed(cmsCreateRGBProfile(&white, &primaries, curves));
    cmsFreeToneCurve(linear);
    return out;
}

std::vector<std::uint8_t> linear_grey_profile() {
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    auto out = saved_and_closed(cmsCreateGrayProfile(cmsD50_xyY(), linear));
    cmsFreeToneCurve(linear);
    return out;
}

std::vector<std::uint8_t> srgb_profile() { return saved_and_closed(cmsCreate_sRGBProfile()); }

Picture grainy(int width, int height, std::uint32_t seed) {
    Picture picture = scene(width, height, seed);
    std::mt19937 rng(seed);
    // Adds noise of -16 to 16 to each colour sample and skips every fourth byte, the alpha. The
    // sum is clamped, since 250 + 16 would otherwise wrap round to 10.
    for (std::size_t i = 0; i < picture.rgba.size(); ++i)
        if (i % 4 != 3) picture.rgba[i] = std::uint8_t(std::clamp(int(picture.rgba[i]) + int(rng() % 33) - 16, 0, 255));
    return picture;
}

std::vector<std::uint8_t> tiff_in_memory(const std::function<void(TIFF*)>& write, const char* mode) {
    MemoryTiff m;
    TIFF* t = TIFFClientOpen("test", mode, &m, &memory_tiff_read, &memory_tiff_write, &memory_tiff_seek,
                             &memory_tiff_close, &memory_tiff_size, &memory_tiff_map, &memory_tiff_unmap);
    if (!t) throw std::runtime_error("libtiff cannot write");
    write(t);
    // Closing writes out the pending data and the directory, so the bytes may be returned only
    // after it.
    TIFFClose(t);
    return m.bytes;
}

std::vector<std::uint8_t> tiff_of_samples(int width, int height, int samples_per_pixel, int sample_bytes,
                                          const std::vector<std::uint8_t>& samples, const TiffLayout& layout,
                                          const std::function<void(TIFF*)>& fields, const char* mode) {
    const std::size_t pixel = std::size_t(samples_per_pixel) * std::size_t(sample_bytes);
    if (samples.size() != std::size_t(width) * std::size_t(height) * pixel) throw std::invalid_argument("samples");
    return tiff_in_memory(
        [&](TIFF* t) {
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(samples_per_pixel));
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, std::uint16_t(sample_bytes * 8));
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, layout.planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
            // The caller's fields, compression among them, must be set before the first tile or
            // scanline is written, as libtiff fixes them at that point.
            fields(t);
            const int planes = layout.planes ? samples_per_pixel : 1;
            // The samples of plane `plane` (all of them when contiguous) of one pixel.
            const std::size_t unit = layout.planes ? std::size_t(sample_bytes) : pixel;
            auto copy = [&](int x, int y, int plane, std::uint8_t* out) {
                std::memcpy(out, samples.data() + (std::size_t(y) * width + x) * pixel + std::size_t(plane) * unit, unit);
            };
            // A tile width of zero selects strips. Otherwise both tile sides must be multiples of
            // 16, which libtiff demands when writing.
            if (layout.tile_width) {
                TIFFSetField(t, TIFFTAG_TILEWIDTH, layout.tile_width);
                TIFFSetField(t, TIFFTAG_TILELENGTH, layout.tile_length);
                std::vector<std::uint8_t> tile(std::size_t(layout.tile_width) * layout.tile_length * unit);
                for (int plane = 0; plane < planes; ++plane)
                    for (std::uint32_t ty = 0; ty < std::uint32_t(height); ty += layout.tile_length)
                        for (std::uint32_t tx = 0; tx < std::uint32_t(width); tx += layout.tile_width) {
                            // The buffer is reused and tiles at the right and bottom edges are
                            // only partly covered, so clearing it keeps the previous tile's
                            // samples out of the padding.
                            std::fill(tile.begin(), tile.end(), 0);
                            for (std::uint32_t y = 0; y < layout.tile_length && ty + y < std::uint32_t(height); ++y)
                                for (std::uint32_t x = 0; x < layout.tile_width && tx + x < std::uint32_t(width); ++x)
                                    copy(int(tx + x), int(ty + y), plane,
                                         &tile[(std::size_t(y) * layout.tile_width + x) * unit]);
                            TIFFWriteTile(t, tile.data(), tx, ty, 0, std::uint16_t(plane));
                        }
                return;
            }
            // Zero rows per strip puts the whole height into a single strip.
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, layout.rows_per_strip ? layout.rows_per_strip : std::uint32_t(height));
            std::vector<std::uint8_t> row(std::size_t(width) * unit);
            // One plane is written completely, top to bottom, before the next, because libtiff
            // cannot jump about inside a compressed strip.
            for (int plane = 0; plane < planes; ++plane)
                for (int y = 0; y < height; ++y) {
                    for (int x = 0; x < width; ++x) copy(x, y, plane, &row[std::size_t(x) * unit]);
                    TIFFWriteScanline(t, row.data(), std::uint32_t(y), std::uint16_t(plane));
                }
        },
        mode);
}

// Drops alpha and maps 0 to 255 onto 0.0 to 1.0, giving 12 bytes per pixel. The floats are copied
// in the machine's own byte order, which is how libtiff expects samples.
std::vector<std::uint8_t> float_tiff(const Picture& picture) {
    std::vector<std::uint8_t> samples;
    samples.reserve(std::size_t(picture.width) * std::size_t(picture.height) * 12);
    for (std::size_t i = 0; i < picture.rgba.size(); ++i) {
        if (i % 4 == 3) continue;
        const float v = float(picture.rgba[i]) / 255.0f;
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        samples.insert(samples.end(), p, p + 4);
    }
    return tiff_of_samples(picture.width, picture.height, 3, 4, samples, {8, 0, 0, false}, [](TIFF* t) {
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    });
}

// Writes a square 16-bit RGBA picture as one single tile or one single strip, so that a reader has
// to decode it whole. When tiled, side must be a multiple of 16.
std::vector<std::uint8_t> ramp_rgba16_tiff(std::uint32_t side, bool tiled) {
    return tiff_in_memory([&](TIFF* t) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, side);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, side);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        const std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
        // Set ahead of the two fields below, which libtiff knows only once the deflate codec has
        // been chosen.
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
        TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        std::vector<std::uint16_t> row(std::size_t(side) * 4);
        auto fill = [&](std::uint32_t y) {
            for (std::uint32_t x = 0; x < side; ++x) {
                std::uint16_t* p = &row[std::size_t(x) * 4];
                // Red rises by 16 per column and green by 16 per row, so column 100 holds 1600.
                // The cast wraps: column 4096 is back at 0.
                p[0] = std::uint16_t(x * 16);
                p[1] = std::uint16_t(y * 16);
                p[2] = 0x8000;
                p[3] = 0xFFFF;
            }
        };
        if (tiled) {
            TIFFSetField(t, TIFFTAG_TILEWIDTH, side);
            TIFFSetField(t, TIFFTAG_TILELENGTH, side);
            std::vector<std::uint16_t> tile(std::size_t(side) * side * 4);
            for (std::uint32_t y = 0; y < side; ++y) {
                fill(y);
                std::copy(row.begin(), row.end(), tile.begin() + std::ptrdiff_t(std::size_t(y) * side * 4));
            }
            TIFFWriteTile(t, tile.data(), 0, 0, 0, 0);
        } else {
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, side);
            for (std::uint32_t y = 0; y < side; ++y) {
                fill(y);
                TIFFWriteScanline(t, row.data(), y, 0);
            }
        }
    });
}

// A path that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace platform::vision::testing
