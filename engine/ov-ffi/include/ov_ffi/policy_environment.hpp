#pragma once
// The per-scan policy memory, and the ancestor identity chains that prove a
// folder's parents are still the real folders seen earlier.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ov_scan/records.hpp"

namespace ov_ffi::policy_environment {

// Created empty with each scan; the finding policy keeps what it learns here.
struct PolicyEnvironment {};

// A path's ancestors, nearest first and "/" last; the path itself is not in it.
using AncestorChain = std::vector<ov_scan::ScanFile>;

// Records the chain of an absolute path. Refuses "/" ("Missing parent") and an
// ancestor that is not a plain folder or is a dataless placeholder
// ("Unsafe ancestor"); a read failure answers its own text.
std::expected<AncestorChain, std::string> safe_ancestors(std::string_view path);

// Checks a recorded chain against the disk now: every ancestor still a folder,
// not dataless, with the same device, inode and whole mode. Times, sizes and
// link counts may change, so entries coming and going inside do not matter.
std::expected<void, std::string> revalidate_ancestors(const AncestorChain& chain);

}  // namespace ov_ffi::policy_environment
