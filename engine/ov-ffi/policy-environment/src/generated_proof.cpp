// The proof that a project's "build" folder is generated output: the
// project's evidence files, its manifest, and three read-only git queries.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "manifest.hpp"
#include "ov_base/file_mode.hpp"
#include "ov_base/paths.hpp"
#include "ov_base/utf8.hpp"
#include "ov_ffi/policy_environment.hpp"
#include "ov_ffi/policy_testing.hpp"
#include "ov_json/value.hpp"
#include "ov_scan/identity.hpp"
#include "platform/fs/fs.hpp"
#include "platform/process/process.hpp"

namespace ov_ffi::policy_environment {

namespace {

using ov_scan::FileIdentity;

constexpr std::string_view kGit = "/usr/bin/git";
// Null unless a ScopedGitProgram is alive. It points at a string inside that object, so it is
// valid only for the object's lifetime.
const std::string* git_override = nullptr;

std::string error_text(int error_number) { return ov_scan::Error::os(error_number).text(); }

// The answer of the fixed runner before it is read as a git answer.
std::expected<GitAnswer, std::string> run_fixed(const platform::process::SpawnOptions& options) {
    platform::process::RunLimits limits;
    limits.deadline = std::chrono::milliseconds(2000);
    limits.close_grace = std::chrono::milliseconds(100);
    limits.output_cap = 65536;
    limits.read_chunk = 8192;
    auto ran = platform::process::run(options, limits);
    if (!ran) return std::unexpected(ran.error().text());
    // Each of these cases may leave the output cut short. An ls-files answer that lost its text
    // would look like a folder without tracked files, so none of them becomes a GitAnswer.
    if (ran->output_unclosed) return std::unexpected(std::string("Command output did not close"));
    if (ran->read_error) return std::unexpected(std::string("Command output reader failed"));
    if (ran->deadline_exceeded) return std::unexpected(std::string("Command cancelled or deadline exceeded"));
    // A nonzero exit is still an answer: check-ignore, for one, exits with 1 when the path is not
    // ignored. Callers read the status themselves.
    return GitAnswer{std::move(ran->output.kept), ran->status.status()};
}

}  // namespace

namespace testing {

// The earlier override is kept and put back by the destructor, so nested scopes must end in
// reverse order.
ScopedGitProgram::ScopedGitProgram(std::string program) : program_(std::move(program)), previous_(git_override) {
    git_override = &program_;
}
ScopedGitProgram::~ScopedGitProgram() { git_override = previous_; }

}  // namespace testing

std::expected<GitAnswer, std::string> git(std::string_view project, const std::vector<std::string>& arguments) {
    if (!ov_base::valid_utf8(project)) return std::unexpected(std::string("Non UTF-8 project"));
    // git takes its ceiling as a ":"-separated list; a parent with ":" in its
    // name cannot be named there, and without it an enclosing repository
    // could answer for the project.
    const std::string ceiling(ov_base::paths::lexical_parent(project).value_or("/"));
    if (ceiling.find(':') != std::string::npos)
        return std::unexpected(std::string("Project path cannot bound the Git repository search"));

    platform::process::SpawnOptions options;
    options.program = git_override ? *git_override : std::string(kGit);
    // Command-line settings outrank the repository's own configuration, so
    // no monitor or hook it names is ever started; the queries themselves run
    // no filters, drivers or remote helpers.
    options.arguments = {"--no-optional-locks",      "-c", "core.fsmonitor=false",      "-c",
                         "core.hooksPath=/dev/null", "-c", "core.untrackedCache=false", "-C",
                         std::string(project)};
    // The caller's list begins with the git subcommand, so it has to follow the global options
    // above.
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = {
        "PATH=/usr/bin:/bin",
        "LC_ALL=C",
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_CONFIG_GLOBAL=/dev/null",
        "PIP_CONFIG_FILE=/dev/null",
        // No user ignore or attribute files either.
        "HOME=/nonexistent",
        "GIT_CEILING_DIRECTORIES=" + ceiling,
    };
    // working_directory stays "/".
    options.input = platform::process::Stdio::Null;
    options.output = platform::process::Stdio::Pipe;
    // Git's messages are dropped, so the kept output holds only what the query printed as its
    // result.
    options.errors = platform::process::Stdio::Null;
    return run_fixed(options);
}

// Reads the manifest through one descriptor and compares its identity with the recorded evidence
// both before and after the read. The text returned therefore belongs to the file that the proof
// recorded, not to one put under the same name later.
std::expected<std::string, std::string> read_manifest(std::string_view project, std::string_view name,
                                                      const FileIdentity& evidence) {
    auto folder = ov_scan::open_absolute_with_parents(project);
    if (!folder) return std::unexpected(folder.error().text());
    // Nonblocking: a FIFO put in its place must not stall the caller, who
    // holds the engine lock. The identity check below then refuses it.
    auto fd = platform::fs::open_no_follow(folder->descriptor.get(), std::string(name),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) return std::unexpected(error_text(fd.error().value));
    auto opened = ov_scan::identity_fd(fd->get());
    if (!opened) return std::unexpected(opened.error().text());
    if (*opened != evidence) return std::unexpected(std::string("Flutter manifest changed before reading"));
    // The evidence loop in prove_generated also accepts folders, so the manifest needs this
    // narrower check.
    if (!ov_base::is_regular_file(evidence.mode)) return std::unexpected(std::string("Flutter manifest is not a file"));

    std::string text;
    // Asks for one byte more than the limit: a file of exactly kManifestLimit bytes passes, while
    // a longer one fills the extra byte and is refused without being read whole.
    constexpr std::size_t kRead = kManifestLimit + 1;
    text.resize(kRead);
    auto filled = platform::fs::read_up_to(fd->get(), text);
    if (!filled) return std::unexpected(error_text(filled.error().value));
    text.resize(*filled);
    if (*filled > kManifestLimit) return std::unexpected(std::string("Oversized Flutter manifest"));
    if (!ov_base::valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));

    auto after = ov_scan::identity_fd(fd->get());
    if (!after) return std::unexpected(after.error().text());
    // The first comparison cannot notice a write that happens during the read; this one compares
    // again once the text is in memory.
    if (*after != evidence) return std::unexpected(std::string("Flutter project evidence changed or is unavailable"));
    return text;
}

// Records the ancestors, the build folder and the evidence files first, then reads the manifest
// and queries git, and finally compares every record with the disk again. A failed check or a
// query that could not run returns an error. An unfavourable git answer does not: it is stored as
// a false flag in git_rules, so callers must look at those flags as well.
std::expected<GeneratedProof, std::string> prove_generated(std::string_view build) {
    if (ov_base::paths::last_component(build) != "build")
        return std::unexpected(std::string("Not an exact build directory"));
    const auto parent = ov_base::paths::lexical_parent(build);
    if (!parent) return std::unexpected(std::string("Missing project"));
    const std::string project(*parent);

    auto chain = safe_ancestors(build);
    if (!chain) return std::unexpected(chain.error());
    auto identity = ov_scan::read_identity(build);
    if (!identity) return std::unexpected(identity.error().text());
    if (!ov_base::is_directory(identity->mode) || identity->dataless())
        return std::unexpected(std::string("Unsafe build directory"));

    struct Evidence {
        std::string path;
        FileIdentity identity;
    };
    // The order matters: index 0 is read as the manifest and index 1 is checked as the lock file
    // below.
    static constexpr std::string_view kEvidence[] = {"pubspec.yaml", "pubspec.lock", ".git"};
    std::vector<Evidence> evidence;
    for (std::string_view name : kEvidence) {
        std::string path = ov_base::paths::join(project, name);
        auto id = ov_scan::read_identity(path);
        if (!id) return std::unexpected(id.error().text());
        // ".git" is a folder, or a file in a linked working tree.
        if ((!ov_base::is_regular_file(id->mode) && !ov_base::is_directory(id->mode)) || id->dataless())
            return std::unexpected(std::string("Unsafe project evidence"));
        evidence.push_back({std::move(path), *id});
    }

    auto manifest = read_manifest(project, kEvidence[0], evidence[0].identity);
    if (!manifest) return std::unexpected(manifest.error());
    // The loop lets folders through for the sake of ".git"; the lock file has to be a regular
    // file.
    if (!ov_base::is_regular_file(evidence[1].identity.mode))
        return std::unexpected(std::string("Flutter project evidence changed or is unavailable"));
    if (auto held = revalidate_ancestors(*chain); !held) return std::unexpected(held.error());
    if (!flutter_manifest(*manifest)) return std::unexpected(std::string("Not a Flutter project"));

    // Prints the tracked files below "build", so any output at all means that the folder holds
    // some.
    auto tracked = git(project, {"ls-files", "-z", "--", "build"});
    if (!tracked) return std::unexpected(tracked.error());
    // With --no-index only the ignore rules decide; otherwise a tracked path would not be reported
    // as ignored.
    auto ignored = git(project, {"check-ignore", "--quiet", "--no-index", "--", "build"});
    if (!ignored) return std::unexpected(ignored.error());
    // Without --error-unmatch, ls-files would exit with 0 even for an untracked lock file.
    auto lock = git(project, {"ls-files", "--error-unmatch", "--", "pubspec.lock"});
    if (!lock) return std::unexpected(lock.error());

    // Git reached the project by path name, so its answers count only if the same folders, build
    // folder and evidence files are still in place after the last query.
    if (auto held = revalidate_ancestors(*chain); !held) return std::unexpected(held.error());
    auto again = ov_scan::read_identity(build);
    if (!again) return std::unexpected(again.error().text());
    if (*again != *identity) return std::unexpected(std::string("Build changed while proving Git eligibility"));
    for (const Evidence& item : evidence) {
        auto now = ov_scan::read_identity(item.path);
        if (!now) return std::unexpected(now.error().text());
        if (*now != item.identity) return std::unexpected(std::string("Project changed during Git query"));
    }

    GeneratedProof proof;
    proof.root = std::string(build);
    proof.project = project;
    proof.parents = std::move(*chain);
    proof.identity = *identity;
    proof.git_rules.flutter_project = true;
    // Both flags are needed: a failed query with status 128 and no output sets no_tracked_files to
    // true, and only tracked_query_succeeded shows that nothing was learned.
    proof.git_rules.tracked_query_succeeded = tracked->status == 0;
    proof.git_rules.no_tracked_files = tracked->output.empty();
    proof.git_rules.ignored = ignored->status == 0;
    proof.git_rules.tracked_lock_file = lock->status == 0;
    return proof;
}

}  // namespace ov_ffi::policy_environment
