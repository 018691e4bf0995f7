// Quality signals read from the faces that Vision found in a photo: the worst
// confident face's capture quality, closed eyes, and faces cut by the border.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ov_core/photo_signals.hpp"

namespace ov_core::photo {

// Only faceQuality, likelyBlink and framingReview are ever set. The picture
// size (0 when not known) decides which faces are large enough for the eye
// test; without it no face is, so likelyBlink stays absent.
PhotoQuality interpret_faces_with_size(std::span<const FaceEvidence> faces, std::uint64_t width, std::uint64_t height);
PhotoQuality interpret_faces(std::span<const FaceEvidence> faces);

// Height over width of an eye contour; none for fewer than 4 points, a point
// that is not finite, or no horizontal extent.
std::optional<double> eye_aspect(std::span<const Point> contour);

}  // namespace ov_core::photo
