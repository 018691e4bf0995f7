/*
 * Compresses RGBA pixels to a JPEG in memory with libjpeg, whose fatal errors come back as a jump
 * to the setjmp point and end as an empty result.
 */
#include "jpeg.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace platform::vision::jpeg {
// libjpeg expects error_exit not to return. The cast needs the manager to be the first member of
// Errors.
void fail(j_common_ptr info) { std::longjmp(reinterpret_cast<Errors*>(info->err)->back, 1); }

jpeg_error_mgr* quiet(Errors& errors) {
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = &fail;
    errors.manager.output_message = [](j_common_ptr) {};
    return &errors.manager;
}

std::optional<std::vector<std::uint8_t>> encode_rgba(const std::uint8_t* rgba, int width, int height, int quality) {
    jpeg_compress_struct info{};
    Errors failure;
    info.err = quiet(failure);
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
    // Must be set before jpeg_set_defaults, which chooses the JPEG colour space from it. Alpha is
    // not stored.
    info.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(rgba) + std::size_t(info.next_scanline) * std::size_t(width) * 4;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // Copied only after jpeg_finish_compress, which brings out and size up to date. The buffer
    // came from malloc, hence free.
    std::vector<std::uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return bytes;
}

}  // namespace platform::vision::jpeg
