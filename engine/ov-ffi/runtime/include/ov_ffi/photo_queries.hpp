#pragma once
// What the user interface asks the engine about photos outside a photo job:
// which members of a review group to suggest for removal, and which files of
// a folder scan to analyse as folder photos.

#include <string>
#include <string_view>
#include <vector>

#include "ov_ffi/runtime.hpp"

namespace ov_ffi::runtime {

// `members_json` is one JSON array of member objects as the interface holds
// them. Answers the suggested ids in byte order; takes no lock and reads no
// engine state, so it answers before initialisation and while the engine is
// busy. A member that does not read fails the call with the reader's text.
Outcome<std::vector<std::string>> suggested_selections(std::string_view members_json,
                                                       const std::vector<std::string>& manual_keeps, bool varied);

// The scan job's findings that are unchanged regular files with a photo
// extension, each record as stored, in store order, as one JSON array. The job
// itself is not checked: an unknown one answers "[]".
Outcome<std::string> folder_photo_sources(std::string_view job_id);

}  // namespace ov_ffi::runtime
