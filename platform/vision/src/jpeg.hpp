#pragma once
// JPEG written with libjpeg itself: OpenCV's codecs would cost some forty
// megabytes resident for the rest of the program's life once loaded.

#include <csetjmp>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE
#include <optional>
#include <span>
#include <vector>

#include <jpeglib.h>

namespace platform::vision::jpeg {

// libjpeg's errors end the call by a jump to `back`; its warnings (damaged
// but readable data) say nothing.
struct Errors {
    jpeg_error_mgr manager{};
    std::jmp_buf back{};
};
[[noreturn]] void fail(j_common_ptr info);
// `errors` made quiet and jumping, as the `err` of a libjpeg object.
jpeg_error_mgr* quiet(Errors& errors);

// Rows of RGBA pixels as a baseline JPEG at `quality` (1..100); none on a
// libjpeg error.
std::optional<std::vector<std::uint8_t>> encode_rgba(const std::uint8_t* rgba, int width, int height, int quality);

}  // namespace platform::vision::jpeg
