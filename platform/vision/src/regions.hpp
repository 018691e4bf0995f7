#pragma once
// Text lines and documents found by image structure alone, for the text and
// document requests. Boxes are fractions of the picture, origin lower-left.

#include <optional>
#include <vector>

#include "platform/vision/image.hpp"
#include "platform/vision/requests.hpp"

namespace platform::vision::detail {

// Lines of printed text, top to bottom, then left to right.
std::vector<Box> text_lines(const Image& image);

// The box of the largest convex four-cornered light shape that fills its
// corners (a sheet, a card, a screen), when there is one.
std::optional<Box> largest_document(const Image& image);

}  // namespace platform::vision::detail
