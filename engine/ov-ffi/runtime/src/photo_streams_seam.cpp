// Until the photo intake keeps resource streams in the engine there are none
// to drop; the intake's own definition replaces this file.
#include "photo_streams_seam.hpp"

namespace ov_ffi::runtime {

void discard_photo_members(Engine&, std::string_view) {}

}  // namespace ov_ffi::runtime
