/*
 * Turns folder paths into a prepared scan that a one-use token can start later. The paths are
 * first walked on disk without the engine lock; then the lock is taken, the job is created, and
 * each root's identity and parent chain go into a context stored under the token. The order
 * decides what a refusal leaves behind: a path that fails the walk leaves no job, while a root
 * refused after the job was created leaves that job but no token.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "ov_ffi/engine_lock.hpp"
#include "ov_ffi/scan_jobs.hpp"
#include "ov_base/file_mode.hpp"
#include "ov_base/os_error.hpp"
#include "ov_base/paths.hpp"
#include "ov_core/policy.hpp"
#include "ov_scan/identity.hpp"
#include "ov_store/job.hpp"
#include "platform/fs/fs.hpp"
#include "ov_ffi/random_token.hpp"

namespace ov_ffi::runtime {

namespace {

Outcome<std::string> prepare(std::string_view job_id, const std::vector<std::string>& roots) {
    if (roots.empty()) return std::unexpected(std::string("Choose approved scan roots"));
    for (const std::string& root : roots) {
        OV_TRY(inspect_root(root));
    }
    // Drawn before the lock and the job, so that a failure here leaves no job behind.
    auto token = random_token();
    if (!token) return std::unexpected(std::move(token.error()));

    auto lock = take_engine();
    if (!lock) return std::unexpected(std::move(lock.error()));
    Engine& engine = lock->engine();
    OV_TRY(engine.store.create_job(job_id, "filesystem"));

    ScanContext context{.roots = roots,
                        .root_identities = {},
                        .root_parents = {},
                        .home = engine.home,
                        .history = engine.storage_dir,
                        .policy = {},
                        .walk = {}};
    // Filled in root order: the start compares entry i of the identities and of the parent chains
    // with root i, so the lists must stay aligned.
    for (const std::string& root : roots) {
        auto identity = ov_scan::read_identity(root);
        if (!identity) return std::unexpected(identity.error().text());
        context.root_identities.push_back(*identity);
    }
    for (const std::string& root : roots) {
        // application data may be scanned although cleanup never touches it
        if (ov_core::policy::is_protected(root, engine.home, engine.storage_dir) &&
            ov_core::policy::location_kind(root, engine.home) != ov_core::policy::LocationKind::AppData)
            return std::unexpected(std::string("Protected scan root"));
    }
    for (const std::string& root : roots) {
        // The chain runs from the root's parent up to "/": for /a/b/c it begins at /a/b.
        auto chain = policy_environment::safe_ancestors(root);
        if (!chain) return std::unexpected(std::move(chain.error()));
        context.root_parents.push_back(std::move(*chain));
    }
    // The token is registered last, so a refusal above never leaves one that could start a partly
    // checked scan.
    engine.scan_jobs.prepared.insert_or_assign(*token, Prepared{std::string(job_id), std::move(context)});
    return std::move(*token);
}

}  // namespace

Outcome<void> inspect_root(std::string_view path) {
    constexpr std::string_view kNotApproved = "Choose an absolute approved root";
    // absolute, no "..", no NUL (which would cut the text short for every system call below)
    if (!ov_core::policy::valid_absolute_path(path)) return refuse(kNotApproved);
    const auto components = ov_base::paths::names(path);
    // one descriptor per folder on the way down, so no component is looked up
    // twice and none can be swapped for a link between the checks
    auto current = platform::fs::open_no_follow(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
    if (!current) return std::unexpected(ov_base::os_error_text(current.error().value));
    // For /a/b the loop checks and opens a, then checks b and stops without opening it. "/" has no
    // components and passes here; prepare refuses it later as a protected root.
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string name(components[i]);
        auto st = platform::fs::status_at(current->get(), name);
        if (!st) return std::unexpected(ov_base::os_error_text(st.error().value));
        if (ov_base::is_symbolic_link(st->mode))
            return std::unexpected(std::string("Symlink roots and ancestors are refused"));
        if (i + 1 == components.size()) {
            if (!ov_base::is_directory(st->mode)) return std::unexpected(std::string("Scan root must be a directory"));
            break;
        }
        auto next = platform::fs::open_no_follow(current->get(), name, O_PATH | O_DIRECTORY);
        if (!next) return std::unexpected(ov_base::os_error_text(next.error().value));
        current = std::move(*next);
    }
    return {};
}

Outcome<std::string> prepare_scan(std::string_view job_id, const std::vector<std::string>& roots) {
    return contained([&] { return prepare(job_id, roots); });
}

}  // namespace ov_ffi::runtime
