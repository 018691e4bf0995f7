#pragma once
// What the user interface asks the engine about photos outside a photo job:
// which members of a review group to suggest for removal, and which files of
// a folder scan to analyse as folder photos.

#include <string>
#include <string_view>
#include <vector>

#include "ov_ffi/outcome.hpp"
#include "ov_ffi/suggested_selections.hpp"

namespace ov_ffi::runtime {

// The scan job's findings that are unchanged regular files with a photo
// extension, each record as stored, in store order, as one JSON array. The job
// itself is not checked: an unknown one answers "[]".
Outcome<std::string> folder_photo_sources(std::string_view job_id);

}  // namespace ov_ffi::runtime
