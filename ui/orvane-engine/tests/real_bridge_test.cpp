// The binding against the real engine bridge, exported by this program.

#include <QDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

    // the engine refuses to scan its own storage folder, so the scan root lies beside it
    const QString base = QString::fromStdString(folder.path());
    ASSERT_TRUE(QDir(base).mkpath("store") && QDir(base).mkpath("home") && QDir(base).mkpath("scan/a"));
    wait_for(api.initialize(folder.path() + "/store/engine-v1.sqlite"));
    wait_for(api.configureWorker("/nonexistent/ov-worker", folder.path() + "/home"));
    const std::string job = platform::ui::uuid_v4();
    const dto::PreparedScan prepared = wait_for(api.prepareScan(job, {folder.path() + "/scan"}));
    EXPECT_EQ(prepared.jobId, job);
    EXPECT_EQ(prepared.accessToken.size(), 64u);
    ASSERT_EQ(prepared.roots.size(), 1u);

    const dto::List<dto::Event> events = wait_for(api.events(job, 0));
    const auto events_json = ov_ffi::runtime::events_json(job, 0);
    ASSERT_TRUE(events_json) << events_json.error();
    const auto expected_events = nlohmann::json::parse(*events_json);
    ASSERT_EQ(events.size(), expected_events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].sequence, expected_events[i].at("sequence").get<std::uint64_t>());
        EXPECT_EQ(events[i].payload.type, expected_events[i].at("payload").at("type").get<std::string>());
    }

    const dto::List<dto::Finding> findings = wait_for(api.findings(job));
    const auto findings_json = ov_ffi::runtime::findings_json(job);
    ASSERT_TRUE(findings_json) << findings_json.error();
    const auto expected_findings = nlohmann::json::parse(*findings_json);
    ASSERT_EQ(findings.size(), expected_findings.size());
    for (std::size_t i = 0; i < findings.size(); ++i)
        EXPECT_EQ(findings[i].id, expected_findings[i].at("id").get<std::string>());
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
