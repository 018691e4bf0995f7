#include "jpeg.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace platform::vision::jpeg {
namespace {

struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

[[noreturn]] void jpeg_failed(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->back, 1); }

// Errors end the call through `back`; warnings (damaged but readable data)
// say nothing.
void quietly_failing(JpegFailure& failure) {
    jpeg_std_error(&failure.manager);
    failure.manager.error_exit = &jpeg_failed;
    failure.manager.output_message = [](j_common_ptr) {};
}

}  // namespace

cv::Mat pixels(std::span<const std::uint8_t> data, int denominator, J_COLOR_SPACE space, bool* inverted) {
    jpeg_decompress_struct info{};
    JpegFailure failure{};
    quietly_failing(failure);
    info.err = &failure.manager;
    // Set before the jump point and read after it, so kept out of registers.
    cv::Mat* volatile result = new cv::Mat;
    if (setjmp(failure.back) != 0) {
        jpeg_destroy_decompress(&info);
        delete result;
        return {};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
        (space == JCS_CMYK && (info.num_components != 4 ||
                               (info.jpeg_color_space != JCS_CMYK && info.jpeg_color_space != JCS_YCCK)))) {
        jpeg_destroy_decompress(&info);
        delete result;
        return {};
    }
    info.out_color_space = space;
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned>(denominator);
    jpeg_start_decompress(&info);
    const int type = info.output_components == 1 ? CV_8UC1 : info.output_components == 3 ? CV_8UC3 : CV_8UC4;
    result->create(static_cast<int>(info.output_height), static_cast<int>(info.output_width), type);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = result->ptr(static_cast<int>(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    if (inverted) *inverted = info.saw_Adobe_marker;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    cv::Mat out = std::move(*result);
    delete result;
    return out;
}

std::optional<std::vector<std::uint8_t>> encode_rgba(const std::uint8_t* rgba, int width, int height, int quality) {
    jpeg_compress_struct info{};
    JpegFailure failure{};
    quietly_failing(failure);
    info.err = &failure.manager;
    // libjpeg writes the buffer it grows through their addresses, so they
    // hold its latest value after a jump too.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (setjmp(failure.back) != 0) {
        jpeg_destroy_compress(&info);
        std::free(out);
        return std::nullopt;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 4;
    info.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(rgba) + std::size_t(info.next_scanline) * std::size_t(width) * 4;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<std::uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return bytes;
}

}  // namespace platform::vision::jpeg
