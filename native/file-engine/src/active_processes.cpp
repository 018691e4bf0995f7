#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <ov_base/paths.hpp>
#include <ov_base/utf8.hpp>
#include <platform/process/environment.hpp>
#include <platform/process/process.hpp>

#include "ov_native/engine.hpp"

namespace ov_native {
namespace {

namespace pp = platform::process;

constexpr const char* kCannotVerify = "Could not verify active build processes";

using Names = std::span<const std::string_view>;

constexpr std::string_view kXcodeNames[]{"Xcode", "xcodebuild", "clang", "swift", "swiftc", "swift-frontend"};
constexpr Names kXcode{kXcodeNames};
constexpr std::string_view kGradleNames[]{"java", "gradle", "GradleDaemon"};
constexpr Names kGradle{kGradleNames};
constexpr std::string_view kNpmNames[]{"npm", "node"};
constexpr Names kNpm{kNpmNames};
constexpr std::string_view kPubNames[]{"dart", "flutter"};
constexpr Names kPub{kPubNames};
constexpr std::string_view kPythonNames[]{"uv", "pip", "pip3", "python", "python3"};
constexpr Names kPython{kPythonNames};
constexpr std::string_view kPodsNames[]{"pod", "ruby"};
constexpr Names kPods{kPodsNames};
constexpr std::string_view kGeneratedNames[]{"dart", "flutter", "xcodebuild", "clang", "swift", "swiftc"};
constexpr Names kGenerated{kGeneratedNames};
constexpr std::string_view kBrewNames[]{"brew", "ruby"};
constexpr Names kBrew{kBrewNames};

bool contains(std::string_view path, std::string_view marker) { return path.find(marker) != std::string_view::npos; }

bool in_generated_root(std::string_view path, const TextSet& roots) {
    for (const auto& root : roots)
        if (path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/'))
            return true;
    return false;
}

// The tools whose running keeps the path from being removed; every later
// matching rule replaces what an earlier one named.
std::optional<Names> tools_for(std::string_view path, const TextSet& generated_roots) {
    std::optional<Names> names;
    if (contains(path, "/Xcode/") || contains(path, "org.swift.swiftpm")) names = kXcode;
    if (contains(path, "/.gradle/")) names = kGradle;
    if (contains(path, "/.npm/")) names = kNpm;
    if (contains(path, "/.pub-cache")) names = kPub;
    if (contains(path, "/pip") || contains(path, "/uv")) names = kPython;
    if (contains(path, "CocoaPods")) names = kPods;
    if (in_generated_root(path, generated_roots)) names = kGenerated;
    if (contains(path, "/Homebrew")) names = kBrew;
    return names;
}

std::string_view trimmed(std::string_view line) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    return line;
}

// One name a line, in listing order: the file name of each non-blank line.
// Text that is not UTF-8 names nothing.
std::vector<std::string> listed_names(std::string_view output) {
    std::vector<std::string> names;
    if (!ov_base::valid_utf8(output)) return names;
    for (std::size_t at = 0; at < output.size();) {
        std::size_t end = output.find('\n', at);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = trimmed(output.substr(at, end - at));
        if (!line.empty()) names.emplace_back(ov_base::paths::display_name(line));
        at = end + 1;
    }
    return names;
}

Result<std::vector<std::string>> list_running(const EngineSettings& settings) {
    pp::SpawnOptions spawn;
    spawn.program = settings.process_listing_program;
    spawn.arguments = {"-axo", "comm="};
    spawn.environment = pp::helper_environment();
    spawn.input = pp::Stdio::Null;
    spawn.output = pp::Stdio::Pipe;
    spawn.errors = pp::Stdio::Null;
    pp::RunLimits limits;
    limits.deadline = settings.process_listing_deadline;
    limits.output_cap = settings.process_listing_cap;
    limits.read_chunk = 65'536;
    auto run = pp::run(spawn, limits);
    if (!run) return std::unexpected(SystemError{run.error().operation, run.error().code, nullptr});
    if (run->deadline_exceeded || run->read_error || run->output.truncated() || run->status.status() != 0)
        return std::unexpected(OVError{kCannotVerify});
    return listed_names(run->output.kept);
}

}  // namespace

Result<void> OVMacEngine::check_active_processes(const std::string& path) const {
    const auto tools = tools_for(path, scan_state.generated_roots);
    if (!tools) return {};
    std::vector<std::string> running;
    if (settings.process_provider) {
        auto provided = settings.process_provider();
        if (!provided) return std::unexpected(std::move(provided.error()));
        running.assign(provided->begin(), provided->end());
    } else {
        auto listed = list_running(settings);
        if (!listed) return std::unexpected(std::move(listed.error()));
        running = std::move(*listed);
    }
    for (const auto& name : running)
        if (std::find(tools->begin(), tools->end(), name) != tools->end())
            return std::unexpected(OVError{name + " is running. Stop related builds and scan again."});
    return {};
}

}  // namespace ov_native
