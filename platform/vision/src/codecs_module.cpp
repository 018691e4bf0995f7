// OpenCV's picture codecs, in a module of their own: the codecs library
// brings a geospatial and a medical-imaging stack with it, some forty
// megabytes resident from the moment it is loaded, so the program loads it
// only when a picture is first read or written (codecs.cpp).

#include <cstddef>
#include <exception>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

extern "C" {

// The decoded picture in `out` (empty when the bytes are no picture); false
// when the codec failed.
__attribute__((visibility("default"))) bool tarnwell_image_decode(const cv::Mat* encoded, int flags,
                                                                  cv::Mat* out) noexcept {
    try {
        *out = cv::imdecode(*encoded, flags);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

__attribute__((visibility("default"))) bool tarnwell_image_encode(const char* extension, const cv::Mat* image,
                                                                  const int* params, std::size_t count,
                                                                  std::vector<unsigned char>* out) noexcept {
    try {
        return cv::imencode(extension, *image, *out, std::vector<int>(params, params + count));
    } catch (const std::exception&) {
        return false;
    }
}
}
