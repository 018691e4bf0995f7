#pragma once
// Running applications. Linux has no workspace of launched applications, so
// an application is a process whose executable lies directly in a bundle's
// <name>.app/Contents/MacOS/ folder, and its identifier is the bundle's
// CFBundleIdentifier from Contents/Info.plist.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <platform/fs/fs.hpp>

namespace platform::apps {

// The bundle folder that holds `executable` directly in Contents/MacOS
// ("/A/Foo.app/Contents/MacOS/foo" gives "/A/Foo.app"; the extension
// compares without regard to case); none for any other path. Text work only.
std::optional<std::string> bundle_of_executable(std::string_view executable);

// Info.plist files larger than this are not read.
inline constexpr std::size_t kInfoPlistLimit = 1u << 20;

// The CFBundleIdentifier of the bundle (XML or binary Info.plist, opened
// without following a link); none when the file is missing, unreadable, too
// large, malformed, or has no non-empty text under that key.
std::optional<std::string> bundle_identifier(const std::string& bundle);

// The identifiers of the running applications, from the links
// <proc_root>/<pid>/exe. Processes that end or cannot be read meanwhile are
// passed over; only an unreadable <proc_root> is an error.
platform::fs::Result<std::set<std::string, std::less<>>> running_bundle_identifiers(
    const std::string& proc_root = "/proc");

}  // namespace platform::apps
