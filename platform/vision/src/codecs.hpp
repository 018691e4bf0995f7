#pragma once
// Decoding and encoding through OpenCV's codecs, loaded on first use from
// their module. Both throw when the module cannot be loaded; a failed decode
// throws, as OpenCV's own does, and a failed encode answers false.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace platform::vision::codecs {

cv::Mat decode(const cv::Mat& encoded, int flags);
bool encode(const std::string& extension, const cv::Mat& image, std::vector<unsigned char>& out,
            const std::vector<int>& params = {});

}  // namespace platform::vision::codecs
