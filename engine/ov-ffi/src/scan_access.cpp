/*
 * Checks a list of scan roots and stores them as a prepared scan under a random token, which goes
 * back to the caller. Path checks and token creation run before the engine is taken; the job, root
 * identities, policy check and ancestor chains follow while it is held. The context enters
 * engine.prepared as the last step, so a refused request leaves no entry there.
 */
#include <sys/stat.h>

#include <cerrno>

#include "engine_slot.hpp"
#include "os_error.hpp"
#include "ov_core/policy.hpp"
#include "ov_store/job.hpp"
#include "ov_scan/identity.hpp"
#include "path_text.hpp"
#include "random_token.hpp"

namespace ov_ffi::runtime {

namespace {

Outcome<std::string> prepare(std::string_view job_id, const std::vector<std::string>& roots) {
    if (roots.empty()) return std::unexpected(std::string("Choose approved scan roots"));
    for (const std::string& root : roots) {
        if (auto r = inspect_root(root); !r) return std::unexpected(std::move(r.error()));
    }
    auto token = random_token();
    if (!token) return std::unexpected(std::move(token.error()));

    // Taken after the path walk, so that disk work does not hold the engine, and kept until the
    // function returns.
    auto lock = take_engine();
    if (!lock) return std::unexpected(std::move(lock.error()));
    Engine& engine = lock->engine();
    if (auto job = engine.store.create_job(job_id, "filesystem"); !job) return std::unexpected(job.error().display());

    // The loops below fill root_identities and root_parents in the order of roots, so one index
    // means the same root in all three lists.
    ScanContext context{.roots = roots,
                        .root_identities = {},
                        .root_parents = {},
                        .home = engine.home,
                        .history = engine.storage_dir,
                        .policy = {}};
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
        auto chain = policy_environment::safe_ancestors(root);
        if (!chain) return std::unexpected(std::move(chain.error()));
        context.root_parents.push_back(std::move(*chain));
    }
    engine.prepared.insert_or_assign(*token, Prepared{std::string(job_id), std::move(context)});
    return std::move(*token);
}

}  // namespace

Outcome<void> inspect_root(std::string_view path) {
    const auto refuse = [] { return std::unexpected(std::string("Choose an absolute approved root")); };
    if (!ov_core::policy::valid_absolute_path(path)) return refuse();
    const auto components = path_components(path);
    std::string prefix;
    // Checks each prefix in turn: for "/a/b" first "/a", then "/a/b". lstat does not follow a link
    // in the last component, so a link at any depth is seen here; a single stat of the full path
    // would follow it silently.
    for (const std::string_view component : components) {
        prefix += '/';
        prefix += component;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
        if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("Symlink roots and ancestors are refused"));
    }
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("Scan root must be a directory"));
    return {};
}

Outcome<std::string> prepare_scan(std::string_view job_id, const std::vector<std::string>& roots) {
    return contained([&] { return prepare(job_id, roots); });
}

}  // namespace ov_ffi::runtime
