// The binding against the real engine bridge, exported by this program, and
// the real scan worker.

#include <QDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <vector>

#include "orvane_engine/engine_library.hpp"
#include "ov_ffi/queries.hpp"
#include "platform/ui/services.hpp"
#include "tarnwell/qt_test.hpp"

namespace orvane_engine {
namespace {

using tarnwell::qt_test::wait_for;

TEST(RealBridge, ScansPreparedThroughTheBindingReadBackAsTheRuntimeHoldsThem) {
    platform::ui::PrivateTempFolder folder("real-bridge");
    ASSERT_TRUE(folder.valid());
    EngineLibrary& library = EngineLibrary::instance();
    wait_for(library.init());
    EngineLibraryApi& api = library.api();

    try {
        wait_for(api.history());
        FAIL() << "history answered before initialize";
    } catch (const BridgeError& e) {
        EXPECT_EQ(e.kind, BridgeError::Kind::engine);
        EXPECT_STREQ(e.what(), "Initialize the local engine first");
    }

    // the engine refuses to scan its own storage folder, so the scan root lies beside it: a pair of
    // duplicates and a file of its own, scanned by the real worker
    const QString base = QString::fromStdString(folder.path());
    ASSERT_TRUE(QDir(base).mkpath("store") && QDir(base).mkpath("home") && QDir(base).mkpath("scan/a"));
    const std::string scan = folder.path() + "/scan";
    const std::string copy(64 * 1024, 'd');
    for (const char* name : {"/a/report.pdf", "/a/report copy.pdf"}) std::ofstream(scan + name) << copy;
    std::ofstream(scan + "/installer.dmg") << std::string(256 * 1024, 'i');
    wait_for(api.initialize(folder.path() + "/store/engine-v1.sqlite"));
    wait_for(api.configureWorker(OV_WORKER_PATH, folder.path() + "/home"));
    const std::string job = platform::ui::uuid_v4();
    const dto::PreparedScan prepared = wait_for(api.prepareScan(job, {scan}));
    EXPECT_EQ(prepared.jobId, job);
    EXPECT_EQ(prepared.accessToken.size(), 64u);
    ASSERT_EQ(prepared.roots.size(), 1u);
    wait_for(api.startScan(job, prepared.accessToken));
    // the token was used up by the start
    EXPECT_THROW(wait_for(api.startScan(job, prepared.accessToken)), BridgeError);

    // the worker runs on: poll the stored events from a cursor, as the facade does, until the final one
    std::vector<dto::Event> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // the job's end is a status event, after the worker's own "complete"
    const auto status = [&] {
        const bool final = !events.empty() && events.back().payload.type == "status";
        return final ? events.back().payload.status.value_or("") : std::string();
    };
    const auto ended = [&] { return status() == "completed" || status() == "failed" || status() == "cancelled"; };
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
        const dto::List<dto::Event> page = wait_for(api.events(job, events.empty() ? 0 : events.back().sequence));
        events.insert(events.end(), page.begin(), page.end());
        if (page.empty()) QTest::qWait(20);
    }
    ASSERT_EQ(status(), "completed") << events.size() << " events";
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const dto::Event& e) { return e.payload.type == "complete"; }));
    // page by page, what the binding read is what the runtime holds
    std::size_t compared = 0;
    for (std::uint64_t cursor = 0;;) {
        const auto events_json = ov_ffi::runtime::events_json(job, cursor);
        ASSERT_TRUE(events_json) << events_json.error();
        const auto expected = nlohmann::json::parse(*events_json);
        if (expected.empty()) break;
        for (const auto& event : expected) {
            ASSERT_LT(compared, events.size());
            EXPECT_EQ(events[compared].sequence, event.at("sequence").get<std::uint64_t>());
            EXPECT_EQ(events[compared].payload.type, event.at("payload").at("type").get<std::string>());
            ++compared;
        }
        cursor = expected.back().at("sequence").get<std::uint64_t>();
    }
    EXPECT_EQ(compared, events.size());

    const dto::List<dto::Finding> findings = wait_for(api.findings(job));
    const auto findings_json = ov_ffi::runtime::findings_json(job);
    ASSERT_TRUE(findings_json) << findings_json.error();
    const auto expected_findings = nlohmann::json::parse(*findings_json);
    ASSERT_FALSE(findings.empty());
    ASSERT_EQ(findings.size(), expected_findings.size());
    std::set<std::string> paths;
    for (std::size_t i = 0; i < findings.size(); ++i) {
        const auto& expected = expected_findings[i];
        EXPECT_EQ(findings[i].id, expected.at("id").get<std::string>());
        EXPECT_EQ(findings[i].title, expected.at("title").get<std::string>());
        EXPECT_EQ(findings[i].category, expected.at("category").get<std::string>());
        EXPECT_EQ(findings[i].bytes, expected.at("bytes").get<std::uint64_t>());
        if (findings[i].path) {
            EXPECT_EQ(*findings[i].path, expected.at("path").get<std::string>());
            paths.insert(*findings[i].path);
        }
    }
    // the copy is a duplicate of the report, whichever of the two the engine keeps
    EXPECT_TRUE(paths.contains(scan + "/a/report copy.pdf") || paths.contains(scan + "/a/report.pdf"))
        << findings_json->substr(0, 2000);
    // the first read of the changes is every finding; one from its mark, nothing new
    const dto::FindingChanges all = wait_for(api.findingChanges(job, 0));
    EXPECT_TRUE(all.complete);
    EXPECT_EQ(all.findings.size(), findings.size());
    const dto::FindingChanges later = wait_for(api.findingChanges(job, all.mark));
    EXPECT_FALSE(later.complete);
    EXPECT_TRUE(later.findings.empty() && later.removed.empty());
    EXPECT_EQ(later.mark, all.mark);

    // an unknown job is the engine's refusal, as text
    EXPECT_THROW(wait_for(api.startScan("no-such-job", "token")), BridgeError);
}

}  // namespace
}  // namespace orvane_engine
