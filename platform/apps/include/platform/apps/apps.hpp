#pragma once
// Running applications. Linux has no workspace of launched applications, so
// an application is a process whose executable lies directly in a bundle's
// <name>.app/Contents/MacOS/ folder, and its identifier is the bundle's
// CFBundleIdentifier from Contents/Info.plist.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// What a bundle's Info.plist declares about the application.
struct BundleInfo {
    std::string identifier;                   // CFBundleIdentifier, never empty
    std::optional<std::string> display_name;  // CFBundleDisplayName when it is text
    std::optional<std::string> name;          // CFBundleName when it is text
};

// The Info.plist of the bundle, read as bundle_identifier reads it; none
// where bundle_identifier answers none.
std::optional<BundleInfo> bundle_info(const std::string& bundle);

// The information dictionary of a program, as the system reads it at launch:
// Contents/Info.plist for the program of a bundle (directly in its
// Contents/MacOS); for any other program, a helper among them, the list
// "<program>.plist" beside it, which stands for the information a macOS
// executable carries embedded in itself.
std::string information_path_of(std::string_view program);

// What the system takes from a program's information dictionary at launch:
// whether it is background-only (LSBackgroundOnly true) and its activation
// policy as NSApplicationActivationPolicy numbers it (0 regular, 1 accessory
// for LSUIElement true, 2 prohibited for a background-only program). A key
// that is absent or not a boolean counts as false, and so does a missing,
// unreadable or malformed list.
struct LaunchInformation {
    bool background_only = false;
    int activation_policy = 0;
};
LaunchInformation launch_information(std::string_view program);

// Why a property list could not be used.
enum class PlistError : std::uint8_t { unreadable, malformed, not_dictionary };

// What a user startup entry (a launch agent's property list) runs.
struct StartupEntry {
    std::optional<std::string> program;                         // "Program" when it is text
    std::optional<std::vector<std::string>> program_arguments;  // "ProgramArguments" when a list of texts only
    std::optional<std::string> label;                           // "Label" when it is text
};

// Reads a startup entry (XML or binary property list, opened without
// following a link, at most kInfoPlistLimit bytes). A missing, unreadable
// or oversized file, a damaged list and one that is not a dictionary are
// errors, never a crash.
std::expected<StartupEntry, PlistError> read_startup_entry(const std::string& path);

// The identifier a bundle declares, when it declares itself an application
// (CFBundlePackageType "APPL", or "FNDR" for the one Finder identifier). The
// path is opened from "/" one component at a time, never through a link,
// and its Contents/Info.plist must be a regular file of 1 byte to
// kInfoPlistLimit. None, without a reason, when any check fails.
std::optional<std::string> verified_identifier(const std::string& bundle);

// Each bundle identifier's first ".app" bundle in `folders` (in order, each
// searched by name, hidden entries, links and the insides of bundles left
// out), as the Info.plist declares it.
std::map<std::string, std::string, std::less<>> application_locations(const std::vector<std::string>& folders);

// A running application: its identifier and, where its Info.plist has one,
// the name it shows (CFBundleDisplayName, else CFBundleName).
struct RunningApplication {
    std::string identifier;
    std::optional<std::string> name;
};

// The running applications, each bundle once, from the links
// <proc_root>/<pid>/exe. Processes that end or cannot be read meanwhile are
// passed over; only an unreadable <proc_root> is an error.
platform::fs::Result<std::vector<RunningApplication>> running_applications(const std::string& proc_root = "/proc");

// A process as the process table shows it: its number, its short name as
// the kernel keeps it (<proc_root>/<pid>/comm, what the process-status tool
// prints for it) and, where the link is readable, its executable.
struct RunningProcess {
    std::int64_t pid = 0;
    std::string name;
    std::optional<std::string> executable;
};

// Every process of <proc_root> in one pass, in directory order. A process
// that ends meanwhile is passed over; only an unreadable <proc_root> is an
// error.
platform::fs::Result<std::vector<RunningProcess>> running_processes(const std::string& proc_root = "/proc");

// The running applications among `processes`, each bundle once, as
// running_applications finds them.
std::vector<RunningApplication> applications_of(const std::vector<RunningProcess>& processes);

// The identifiers of the running applications, from the links
// <proc_root>/<pid>/exe. Processes that end or cannot be read meanwhile are
// passed over; only an unreadable <proc_root> is an error.
platform::fs::Result<std::set<std::string, std::less<>>> running_bundle_identifiers(
    const std::string& proc_root = "/proc");

}  // namespace platform::apps
