/*
 * Turns a safety refusal or a scan failure into the sentence callers return.
 */
#include "ov_ffi/cleanup.hpp"

namespace ov_ffi::cleanup {

std::string error(ov_core::safety::SafetyError refusal) { return std::string(ov_core::safety::text(refusal)); }

std::string error(const ov_scan::Error& failure) { return failure.text(); }

}  // namespace ov_ffi::cleanup
