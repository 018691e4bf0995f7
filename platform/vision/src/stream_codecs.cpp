#include "stream_codecs.hpp"

#include "jpeg.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

// Colour rows come straight out as BGR, an extension of libjpeg-turbo's.
#ifndef JCS_EXTENSIONS
#error "libjpeg-turbo's colour space extensions are needed"
#endif

namespace platform::vision::detail {
namespace {

// ---- JPEG: libjpeg's source manager reads one piece at a time.

struct JpegStream {
    jpeg_source_mgr manager{};
    const Input* input = nullptr;
    std::uint64_t next = 0;  // file offset of the next piece
    std::vector<std::uint8_t> piece;
    const char* failure = nullptr;
};


JpegStream& stream_of(j_decompress_ptr info) { return *reinterpret_cast<JpegStream*>(info->src); }

boolean jpeg_fill(j_decompress_ptr info) {
    JpegStream& s = stream_of(info);
    const std::size_t got = s.input->read(s.next, s.piece);
    if (got == 0) {
        // Past the end before the end marker, or a read that was refused.
        s.failure = s.next >= s.input->size() ? "truncated jpeg" : "short read";
        jpeg::fail(reinterpret_cast<j_common_ptr>(info));
    }
    s.manager.next_input_byte = s.piece.data();
    s.manager.bytes_in_buffer = got;
    s.next += got;
    return TRUE;
}

void jpeg_skip(j_decompress_ptr info, long count) {
    if (count <= 0) return;
    JpegStream& s = stream_of(info);
    const auto n = static_cast<std::size_t>(count);
    if (n <= s.manager.bytes_in_buffer) {
        s.manager.next_input_byte += n;
        s.manager.bytes_in_buffer -= n;
        return;
    }
    s.next += n - s.manager.bytes_in_buffer;
    s.manager.bytes_in_buffer = 0;
}

void jpeg_nothing(j_decompress_ptr) {}

// libjpeg takes in every scan of a multi-scan file before its first row, and
// a repeated scan is only a warning: a file of thousands of tiny scans holds
// a decode for minutes. Each scan walks every block of its components, so
// its cost is the picture's size: the scans may cover the picture's blocks
// this many times over (encoders' progressions cover them five to ten times;
// at 32 a 12-megapixel file still took 1.3 s to refuse) and be at most this
// many (they write a few dozen).
constexpr std::uint64_t kMaxJpegPasses = 16;
constexpr int kMaxJpegScans = 100;

// What one JPEG decode holds; kept outside the function that calls setjmp so
// that nothing there needs a destructor when libjpeg jumps back.
struct JpegJob {
    const RowPlan& plan;
    JpegStream stream;
    jpeg::Errors errors;
    jpeg_progress_mgr progress{};
    int scan = 0;                // the last scan counted
    std::uint64_t blocks = 0;    // of the scans counted, their components' blocks
    jpeg_decompress_struct info{};
    std::unique_ptr<RowSink> sink;
    std::unique_ptr<SrgbTransform> inks;
    std::vector<std::uint8_t> row, converted;
    bool inverted = false;
    const char* failure = nullptr;
};

void jpeg_prepare(JpegJob& job, bool cmyk) {
    const int w = int(job.info.output_width), h = int(job.info.output_height);
    job.row.resize(std::size_t(w) * std::size_t(job.info.output_components));
    Samples samples = job.info.output_components == 1 ? Samples::grey : Samples::bgr;
    if (cmyk) {
        job.converted.resize(std::size_t(w) * 3);
        if (job.plan.profile.is(cmsSigCmykData)) {
            job.inks = std::make_unique<SrgbTransform>(job.plan.profile.get(),
                                                       job.inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8);
            // A CMYK profile lcms2 opens but cannot convert from falls back to
            // the fixed conversion, as a photo without a profile gets.
            if (*job.inks) samples = Samples::bgr_srgb;
            else job.inks.reset();
        }
    }
    job.sink = std::make_unique<RowSink>(w, h, samples, job.plan.profile, within(job.plan.target, w, h));
}

// Called as libjpeg takes in the file, at least once in each scan.
void jpeg_count_scans(j_common_ptr common) {
    const auto info = reinterpret_cast<j_decompress_ptr>(common);
    auto& job = *static_cast<JpegJob*>(common->client_data);
    if (info->input_scan_number == job.scan) return;
    job.scan = info->input_scan_number;
    std::uint64_t picture = 0;
    for (int c = 0; c < info->num_components; ++c)
        picture += std::uint64_t(info->comp_info[c].width_in_blocks) * info->comp_info[c].height_in_blocks;
    for (int c = 0; c < info->comps_in_scan; ++c)
        job.blocks += std::uint64_t(info->cur_comp_info[c]->width_in_blocks) * info->cur_comp_info[c]->height_in_blocks;
    if (job.scan <= kMaxJpegScans && job.blocks <= kMaxJpegPasses * picture) return;
    job.failure = "too many jpeg scans";
    jpeg::fail(common);
}

bool jpeg_run(JpegJob& job) {
    jpeg_decompress_struct& info = job.info;
    if (setjmp(job.errors.back) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    info.src = &job.stream.manager;
    info.client_data = &job;
    job.progress.progress_monitor = &jpeg_count_scans;
    info.progress = &job.progress;
    jpeg_read_header(&info, TRUE);
    if (beyond_pixel_bound(info.image_width, info.image_height, job.plan.max_pixels)) {
        job.failure = "missing or excessive pixel size";
        jpeg_destroy_decompress(&info);
        return false;
    }
    const bool cmyk =
        info.num_components == 4 && (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK);
    // Grey stays one channel until its own profile has made colour of it.
    info.out_color_space = cmyk ? JCS_CMYK : job.plan.profile.is(cmsSigGrayData) ? JCS_GRAYSCALE : JCS_EXT_BGR;
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned>(job.plan.denominator);
    job.inverted = info.saw_Adobe_marker;
    jpeg_start_decompress(&info);
    try {
        jpeg_prepare(job, cmyk);
    } catch (...) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    const int w = int(info.output_width);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = job.row.data();
        if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
        if (!cmyk) {
            job.sink->push(job.row.data());
        } else {
            if (job.inks) job.inks->apply(job.row.data(), job.converted.data(), w);
            else cmyk_to_bgr(job.row.data(), job.converted.data(), w, job.inverted);
            job.sink->push(job.converted.data());
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// ---- PNG: libpng's read callback, through one piece of read-ahead.

struct PngJob {
    const RowPlan& plan;
    BufferedReader reader;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::unique_ptr<RowSink> sink;
    std::vector<std::uint8_t> pixels;
    std::vector<png_bytep> rows;
    const char* failure = nullptr;
};

void png_read_piece(png_structp png, png_bytep into, png_size_t length) {
    auto& job = *static_cast<PngJob*>(png_get_io_ptr(png));
    if (job.reader.read(std::span(into, length)) != length) {
        job.failure = "short read";
        png_error(png, "short read");
    }
}

[[noreturn]] void png_rows_failed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_rows_warning(png_structp, png_const_charp) {}

bool png_run(PngJob& job) {
    png_structp png = job.png;
    png_infop info = job.info;
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_set_read_fn(png, &job, &png_read_piece);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
    if (beyond_pixel_bound(w, h, job.plan.max_pixels)) {
        job.failure = "missing or excessive pixel size";
        return false;
    }
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_scale_16(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info);
    const Samples samples = channels == 1   ? Samples::grey
                            : channels == 2 ? Samples::grey_alpha
                            : channels == 3 ? Samples::rgb
                                            : Samples::rgba;
    const std::size_t stride = png_get_rowbytes(png, info);
    try {
        job.sink = std::make_unique<RowSink>(int(w), int(h), samples, job.plan.profile,
                                             within(job.plan.target, int(w), int(h)));
        // Interlaced rows are only whole after the last pass.
        job.pixels.resize(stride * (passes == 1 ? 1 : h));
        if (passes > 1) {
            job.rows.resize(h);
            for (png_uint_32 y = 0; y < h; ++y) job.rows[y] = job.pixels.data() + stride * y;
        }
    } catch (...) {
        return false;
    }
    if (passes == 1) {
        for (png_uint_32 y = 0; y < h; ++y) {
            png_read_row(png, job.pixels.data(), nullptr);
            job.sink->push(job.pixels.data());
        }
    } else {
        png_read_image(png, job.rows.data());
        for (png_uint_32 y = 0; y < h; ++y) job.sink->push(job.rows[y]);
    }
    png_read_end(png, nullptr);
    return true;
}

// ---- WebP: the incremental decoder, fed one piece at a time.

struct WebpDecoder {
    WebPDecoderConfig config{};
    WebPIDecoder* decoder = nullptr;
    WebpDecoder() { WebPInitDecoderConfig(&config); }
    ~WebpDecoder() {
        if (decoder) WebPIDelete(decoder);
        WebPFreeDecBuffer(&config.output);
    }
    WebpDecoder(const WebpDecoder&) = delete;
    WebpDecoder& operator=(const WebpDecoder&) = delete;
};

}  // namespace

DecodeResult<cv::Mat> decode_jpeg_rows(const Input& input, const RowPlan& plan) {
    JpegJob job{plan, {}, {}, {}, 0, 0, {}, {}, {}, {}, {}, false, nullptr};
    job.stream.input = &input;
    job.stream.piece.resize(kReadPiece);
    job.stream.manager.init_source = &jpeg_nothing;
    job.stream.manager.fill_input_buffer = &jpeg_fill;
    job.stream.manager.skip_input_data = &jpeg_skip;
    job.stream.manager.resync_to_restart = &jpeg_resync_to_restart;
    job.stream.manager.term_source = &jpeg_nothing;
    job.info.err = jpeg::quiet(job.errors);
    const bool ran = jpeg_run(job);
    if (!ran) return refused(job.stream.failure ? job.stream.failure : job.failure ? job.failure : "undecodable");
    cv::Mat out = job.sink ? job.sink->finish() : cv::Mat();
    if (out.empty()) return refused("undecodable");
    return out;
}

DecodeResult<cv::Mat> decode_png_rows(const Input& input, const RowPlan& plan) {
    PngJob job{plan, BufferedReader(input), nullptr, nullptr, {}, {}, {}, nullptr};
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &png_rows_failed, &png_rows_warning);
    if (!job.png) return refused("undecodable");
    job.info = png_create_info_struct(job.png);
    const bool ran = job.info && png_run(job);
    png_destroy_read_struct(&job.png, job.info ? &job.info : nullptr, nullptr);
    if (!ran) return refused(job.failure ? job.failure : "undecodable");
    cv::Mat out = job.sink ? job.sink->finish() : cv::Mat();
    if (out.empty()) return refused("undecodable");
    return out;
}

DecodeResult<cv::Mat> decode_webp_rows(const Input& input, const RowPlan& plan) {
    std::vector<std::uint8_t> piece(kReadPiece);
    std::size_t got = input.read(0, piece);
    WebpDecoder webp;
    if (got == 0 || WebPGetFeatures(piece.data(), got, &webp.config.input) != VP8_STATUS_OK)
        return refused("undecodable");
    const int w = webp.config.input.width, h = webp.config.input.height;
    if (beyond_pixel_bound(std::uint64_t(std::max(w, 0)), std::uint64_t(std::max(h, 0)), plan.max_pixels))
        return refused("missing or excessive pixel size");
    // libwebp scales by area as it decodes, so only the target's rows are
    // kept; alpha comes premultiplied, which its averaging needs.
    const cv::Size target = within(plan.target, w, h);
    webp.config.output.colorspace = MODE_rgbA;
    if (target != cv::Size(w, h)) {
        webp.config.options.use_scaling = 1;
        webp.config.options.scaled_width = target.width;
        webp.config.options.scaled_height = target.height;
    }
    webp.decoder = WebPIDecode(nullptr, 0, &webp.config);
    if (!webp.decoder) return refused("undecodable");
    VP8StatusCode status = WebPIAppend(webp.decoder, piece.data(), got);
    for (std::uint64_t at = got; status == VP8_STATUS_SUSPENDED;) {
        got = input.read(at, piece);
        if (got == 0) return refused(at >= input.size() ? "truncated webp" : "short read");
        at += got;
        status = WebPIAppend(webp.decoder, piece.data(), got);
    }
    if (status != VP8_STATUS_OK) return refused("undecodable");
    const WebPRGBABuffer& rgba = webp.config.output.u.RGBA;
    const int ow = webp.config.output.width, oh = webp.config.output.height;
    RowSink sink(ow, oh, Samples::rgba_premultiplied, plan.profile, within(target, ow, oh));
    for (int y = 0; y < oh; ++y) sink.push(rgba.rgba + std::size_t(y) * std::size_t(rgba.stride));
    cv::Mat out = sink.finish();
    if (out.empty()) return refused("undecodable");
    return out;
}

}  // namespace platform::vision::detail
