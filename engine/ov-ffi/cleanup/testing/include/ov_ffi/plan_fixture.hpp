/*
 * Builds a temporary folder tree and an in-memory store in which cleanup plans can be prepared
 * without running a scan. A test writes files, turns them into findings, saves those, records a
 * duplicate group if it needs one, and plans over the ids. A finding holds the identity and
 * snapshot of its file at that moment, so the file needs its final content first. SetUp leaves one
 * running scan job, which the helpers save to by default.
 */
#pragma once
// A scanned volume for plan tests: <dir>/V is the approved root, <dir>/home
// the home with its .Trash, and findings recorded as the scan records them.

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov_base/paths.hpp"
#include "ov_ffi/cleanup_plan.hpp"
#include "test_support/temp_dir.hpp"
#include "ov_ffi/worker_events.hpp"
#include "ov_json/tree.hpp"
#include "ov_scan/hash.hpp"
#include "ov_scan/snapshot.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"

namespace ov_ffi::testing {

class PlanFixture : public ::testing::Test {
public:
    using json = nlohmann::json;

    void SetUp() override {
        std::filesystem::create_directories(home_ + "/.Trash");
        std::filesystem::create_directories(root_);
        std::filesystem::create_directories(history_);
        // Has to come before start_job, which reaches the store through store().
        store_.emplace(ov_store::Store::open_in_memory().value());
        start_job(kScan, "filesystem");
    }

    // Creating a job does not make it a running one, so it takes two steps. A failed ASSERT only
    // leaves this helper; the calling test goes on.
    void start_job(const std::string& id, const std::string& kind) {
        ASSERT_TRUE(store().create_job(id, kind).has_value());
        ASSERT_TRUE(store().transition_job(id, ov_store::JobStatus::Running, false).has_value());
    }
    void end_job(const std::string& id, ov_store::JobStatus status = ov_store::JobStatus::Completed) {
        ASSERT_TRUE(store().transition_job(id, status, false).has_value());
    }

    // The helpers here reach the store through this method, so a derived fixture can put another
    // one in its place.
    virtual const ov_store::Store& store() const { return *store_; }

    // Creates <root>/<relative> (and its folders) holding `content`.
    std::string file(const std::string& relative, const std::string& content = "content") {
        const std::string path = root_ + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The unnamed stream is closed at the end of the statement, so the content is written
        // before a finding is taken from the file.
        std::ofstream(path) << content;
        return path;
    }

    // A path that cannot be read makes value() throw, which fails the test.
    static json identity_of(const std::string& path) {
        return ov_json::to_value(ov_scan::read_identity(path).value()).value();
    }

    // The finding the scan would record for `path` now: identity, snapshot
    // and every ancestor, offered for the Trash.
    static json finding(const std::string& path) {
        json parents = json::array();
        // Walks from the nearest folder up to "/" and inserts at the front. For /a/b/f the list is
        // "/", "/a", "/a/b", so the last element is the direct parent.
        for (auto p = ov_base::paths::lexical_parent(path); p; p = ov_base::paths::lexical_parent(*p))
            parents.insert(parents.begin(),
                           json{{"path", std::string(*p)}, {"identity", identity_of(std::string(*p))}});
        const auto snapshot = ov_scan::snapshot_path(path, ov_scan::Cancellation{}).value();
        return json{{"id", worker_events::path_id(path)},
                    {"path", path},
                    {"title", std::string(ov_base::paths::last_component(path))},
                    {"category", "Personal files"},
                    {"reason", "Large file"},
                    {"tier", "review"},
                    {"action", "trash"},
                    {"candidateAction", "trash"},
                    {"bytes", snapshot.bytes},
                    {"bytesKnown", true},
                    {"identity", identity_of(path)},
                    {"snapshot", ov_json::to_value(snapshot).value()},
                    {"owner", nullptr},
                    {"generatedProof", nullptr},
                    {"parents", parents}};
    }

    void save(const std::vector<json>& findings, const std::string& job = kScan) {
        std::vector<ov_store::FindingWrite> writes;
        // Each finding is written under its own id, which is how group() saves an altered finding
        // back in place of the first one.
        for (const json& f : findings) writes.emplace_back(f["id"].get<std::string>(), f);
        ASSERT_TRUE(store().record_batch(job, {{"type", "batch"}}, writes, std::nullopt).has_value());
    }

    // Records the duplicate group of `paths` (their findings saved already)
    // and answers its digest.
    std::string group(const std::vector<std::string>& paths) {
        std::vector<ov_scan::ScanFile> members;
        for (const auto& p : paths) members.push_back({p, ov_scan::read_identity(p).value()});
        // The first path stands in as the keeper for the rehash, so `paths` must not be empty. A
        // failed rehash throws from value().
        const std::string digest = ov_scan::revalidate_duplicate_group(members, paths[0], {}).value();
        // The link runs both ways: the group's record lists its members and has the id
        // "duplicate-" plus the digest, and each member's finding names that digest in
        // `duplicateGroup`. All of them go into one batch.
        std::vector<json> writes{json{{"id", "duplicate-" + digest},
                                      {"internal", true},
                                      {"members", ov_json::to_value(members).value()},
                                      {"digest", digest},
                                      {"action", "none"}}};
        for (const auto& p : paths) {
            json f = store().finding(kScan, worker_events::path_id(p)).value().value();
            f["duplicateGroup"] = digest;
            f["category"] = "Exact duplicates";
            writes.push_back(std::move(f));
        }
        save(writes);
        return digest;
    }

    // Built anew for each call, so a test can change `owners_` between two plans.
    cleanup::PlanScope scope() const { return cleanup::PlanScope{roots_, home_opt_, history_opt_, owners_}; }

    // Scans `paths` (files under the root) and plans them together: the
    // plan's entries, in plan order.
    std::vector<json> planned_entries(const std::vector<std::string>& paths) {
        std::vector<json> findings;
        std::vector<std::string> ids;
        for (const std::string& p : paths) {
            findings.push_back(finding(p));
            ids.push_back(findings.back()["id"]);
        }
        // Planning gets only the ids and finds the rest in the store, so the findings have to be
        // there first.
        save(findings);
        return planned_ids(ids);
    }
    std::vector<json> planned_ids(const std::vector<std::string>& ids) {
        auto planned = cleanup::prepare_file_cleanup(store(), kScan, ids, true, scope());
        // EXPECT notes a failure and goes on, so the return below is what keeps an error from
        // being dereferenced.
        EXPECT_TRUE(planned.has_value()) << planned.error();
        if (!planned) return {};
        return (*planned)["entries"].get<std::vector<json>>();
    }

    std::size_t cleanup_jobs() const {
        std::size_t n = 0;
        const auto jobs = store().jobs().value();
        // The comparison adds 1 for a cleanup job and 0 for another kind. Tests use the count to
        // show that a refusal left no job behind.
        for (const auto& j : jobs) n += j.kind == "cleanup";
        return n;
    }

    static constexpr const char* kScan = "scan";
    // Has to stay ahead of the paths below, which are built from it in order of declaration. It is
    // also destroyed after them and the store.
    test_support::TempDir dir_;
    std::string root_ = dir_ / "V";
    std::string home_ = dir_ / "home";
    std::string history_ = dir_ / "history";
    std::vector<std::string> roots_{root_};
    std::optional<std::string> home_opt_{home_};
    std::optional<std::string> history_opt_{history_};
    std::set<std::string> owners_;
    std::optional<ov_store::Store> store_;
};

}  // namespace ov_ffi::testing
