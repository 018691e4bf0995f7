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
