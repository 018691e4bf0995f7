/*
 * Drives photo jobs through begin, pause, cancel and invalidation, then reads back their events,
 * checkpoint payload, staged assets, preview finding and open resource streams. The tests build
 * state through the runtime's own calls, or write to the store directly where a test needs a state
 * those calls would alter. Beginning a running photo job changes nothing, beginning a paused one
 * starts over from empty staging, and the other combinations tried are refused without a new
 * event. The last test calls the checkpoint builder on its own, with no engine, and holds it to
 * the same fresh payload the job tests expect.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "ov_ffi/runtime.hpp"
#include "ov_ffi/photo_jobs.hpp"
#include "ov_store/testing.hpp"
#include "ov_ffi/photo_support.hpp"

namespace ov_ffi::runtime::photo_testing {
namespace {

using ov_store::JobStatus;

// Expected both right after a begin and after a reopen, so a reopened job can't be told from a new
// one by its checkpoint.
const json kFreshPayload = {{"analysisCacheHits", 0},           {"kind", "photos"},
                            {"lastAssetId", nullptr},           {"processedAssets", 0},
                            {"requiresFreshEnumeration", true}, {"revalidationRequired", true}};

class PhotoLifecycle : public PhotoEngine {
protected:
    // Stages one asset and then the quality preview, which has_preview later finds under
    // "partial-quality". The ASSERTs return from the lambda only, so after a failure here the
    // calling test still runs on.
    void stage(const std::string& job, const std::string& asset) {
        with_engine([&](Engine& e) {
            auto r = photo_jobs::put(e.store, job, asset, {{"mediaType", 1}, {"quality", {{"likelyBlink", true}}}});
            ASSERT_TRUE(r.has_value()) << r.error();
            ASSERT_TRUE(photo_jobs::partial(e.store, job, ov_store::PhotoGroupKind::Quality, "quality").has_value());
        });
    }
    bool has_preview(const std::string& job) {
        // The outer value() is the store lookup succeeding, the inner has_value() whether the
        // finding exists.
        return with_engine([&](Engine& e) { return e.store.finding(job, "partial-quality").value().has_value(); });
    }
};

TEST_F(PhotoLifecycle, ANewJobStartsWithItsEventsAndAFreshCheckpoint) {
    begin("p1");
    const auto job = with_engine([](Engine& e) { return e.store.job("p1").value(); });
    EXPECT_EQ(job.kind, "photos");
    EXPECT_EQ(job.status, JobStatus::Running);
    const auto evs = events("p1");
    // The order counts as well as the content: the running status comes before the enumeration
    // event.
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0], json({{"type", "status"}, {"status", "running"}}));
    EXPECT_EQ(evs[1], json({{"type", "photoEnumerationStarted"}, {"jobId", "p1"}, {"requiresFreshEnumeration", true}}));
    EXPECT_EQ(payload("p1"), kFreshPayload);
}

TEST_F(PhotoLifecycle, BeginWhileRunningChangesNothing) {
    begin("p1");
    // Staging first gives the second begin something to lose: a reopen would clear the member and
    // the preview and add events.
    stage("p1", "a");
    const auto before = events("p1");
    const json checkpoint = payload("p1");
    begin("p1");
    EXPECT_EQ(events("p1"), before);
    EXPECT_EQ(payload("p1"), checkpoint);
    EXPECT_TRUE(member("p1", "a").has_value());
    EXPECT_TRUE(has_preview("p1"));
}

TEST_F(PhotoLifecycle, APausedPhotoJobReopensFromEmptyStaging) {
    begin("p1");
    begin("p2");
    stage("p1", "a");
    ASSERT_TRUE(resource_begin("p1", "a", "0", 1).has_value());
    ASSERT_TRUE(resource_begin("p2", "b", "0", 1).has_value());
    with_engine([](Engine& e) {
        // Paused through the store and not through pause(), which would drop p1's stream by
        // itself. This way the stream is still open when begin runs, and its removal is begin's
        // doing.
        ASSERT_TRUE(e.store.transition_job("p1", JobStatus::Paused, false).has_value());
        // a payload the reopen must not keep
        ASSERT_TRUE(e.store.transition_job("p1", JobStatus::Running, true).has_value());
        // Leaves a checkpoint of 9 processed assets, so the fresh payload expected below must have
        // been written by the reopen.
        ASSERT_TRUE(e.store.record_batch("p1", {{"type", "x"}}, {}, json({{"processedAssets", 9}})).has_value());
        ASSERT_TRUE(e.store.transition_job("p1", JobStatus::Paused, false).has_value());
    });
    begin("p1");
    EXPECT_FALSE(member("p1", "a").has_value());
    EXPECT_FALSE(has_preview("p1"));
    EXPECT_EQ(stream_entries(), 1u);  // p2's stream stays
    // The count alone would not tell whose stream survived; an empty chunk accepted for p2 does.
    EXPECT_EQ(error_of(resource_chunk("p2", "b", "0", {})), "");
    EXPECT_EQ(event_types("p1").back(), "photoResumeStarted");
    EXPECT_EQ(payload("p1"), kFreshPayload);
}

TEST_F(PhotoLifecycle, OtherStatusesAndKindsAreInactive) {
    // Photos with Running or Paused are left out because begin accepts them. The two filesystem
    // rows use just those statuses, so there the kind alone causes the refusal.
    const std::pair<std::string, JobStatus> jobs[] = {
        {"photos", JobStatus::Prepared}, {"photos", JobStatus::Cancelled},  {"photos", JobStatus::Completed},
        {"photos", JobStatus::Failed},   {"filesystem", JobStatus::Paused}, {"filesystem", JobStatus::Running},
    };
    int n = 0;
    for (const auto& [kind, status] : jobs) {
        const std::string id = "j" + std::to_string(n++);
        job_in(id, kind, status);
        const auto before = events(id);
        EXPECT_EQ(error_of(begin_photo_job(id)), kJobIsInactive) << kind << " " << ov_store::status_name(status);
        EXPECT_EQ(events(id), before);
    }
}

TEST_F(PhotoLifecycle, AnUnreadableJobIsNotReplaced) {
    job_in("p1", "photos", JobStatus::Paused);
    with_engine([](Engine& e) {
        // A lone brace is not valid JSON, so the row exists but can't be read. Begin must report
        // that error and not treat the job as absent and create it anew.
        ASSERT_TRUE(ov_store::testing::exec(e.store, "UPDATE jobs SET data='{' WHERE id='p1'").has_value());
    });
    // Taken from the store itself, so the test holds begin to passing the error on unchanged
    // without fixing its wording.
    const std::string expected = with_engine([](Engine& e) { return e.store.job("p1").error().display(); });
    EXPECT_EQ(error_of(begin_photo_job("p1")), expected);
    EXPECT_TRUE(events("p1").size() == 2u);  // nothing recorded
}

TEST_F(PhotoLifecycle, PausedPhotoJobsInCreationOrder) {
    // With no jobs the call succeeds with an empty list; it is not an error.
    EXPECT_EQ(paused_photo_jobs().value(), std::vector<std::string>{});
    job_in("z", "photos", JobStatus::Paused);
    job_in("f", "filesystem", JobStatus::Paused);
    job_in("r", "photos", JobStatus::Running);
    job_in("a", "photos", JobStatus::Paused);
    // z was created before a, so a listing sorted by id would fail here. The filesystem job and
    // the running one are filtered out.
    EXPECT_EQ(paused_photo_jobs().value(), (std::vector<std::string>{"z", "a"}));
}

TEST_F(PhotoLifecycle, InvalidationOfEverythingAndOfOneAsset) {
    begin("p1");
    begin("p2");
    stage("p1", "a");
    // This asset's id is literally "*". It must survive the invalidation of "a" and go only with
    // the invalidation of everything.
    stage("p2", "*");
    const ov_store::AnalysisKey key{ov_store::AnalysisIdentity::photo_asset("a", "s"), "1", "v", "2"};
    with_engine([&](Engine& e) { ASSERT_TRUE(e.store.put_analysis(key, {{"x", 1}}).has_value()); });
    // Three streams in p1 and one in p2 make four. Invalidating "x*" and " *" removes one each,
    // which leaves the two for asset "a".
    for (const char* id : {"a", "x*", " *"}) ASSERT_TRUE(resource_begin("p1", id, "0", 1).has_value());
    ASSERT_TRUE(resource_begin("p2", "a", "0", 1).has_value());

    // texts that only look like "*" name one asset
    ASSERT_TRUE(invalidate("x*").has_value());
    ASSERT_TRUE(invalidate(" *").has_value());
    EXPECT_EQ(stream_entries(), 2u);
    EXPECT_TRUE(member("p1", "a").has_value());
    // An id that matches nothing is still a success.
    ASSERT_TRUE(invalidate("nothing").has_value());

    // One asset is invalidated across jobs: the streams for "a" in both p1 and p2 go, along with
    // p1's staged member and the cached analysis.
    ASSERT_TRUE(invalidate("a").has_value());
    EXPECT_EQ(stream_entries(), 0u);
    EXPECT_FALSE(member("p1", "a").has_value());
    EXPECT_TRUE(member("p2", "*").has_value());
    EXPECT_FALSE(with_engine([&](Engine& e) { return e.store.analysis(key).value().has_value(); }));

    // The previous step emptied the streams and the cached analysis, so both are filled again to
    // give "*" something to clear.
    ASSERT_TRUE(resource_begin("p2", "b", "0", 1).has_value());
    with_engine([&](Engine& e) { ASSERT_TRUE(e.store.put_analysis(key, {{"x", 1}}).has_value()); });
    ASSERT_TRUE(invalidate("*").has_value());
    EXPECT_EQ(stream_entries(), 0u);
    EXPECT_FALSE(member("p2", "*").has_value());
    EXPECT_FALSE(with_engine([&](Engine& e) { return e.store.analysis(key).value().has_value(); }));
    EXPECT_EQ(event_types("p2").back(), "photoPartialReview");  // no event of its own
}

TEST_F(PhotoLifecycle, PauseAndCancelDropTheJobsStreams) {
    begin("p1");
    begin("p2");
    ASSERT_TRUE(resource_begin("p1", "a", "0", 1).has_value());
    ASSERT_TRUE(resource_begin("p2", "a", "0", 1).has_value());
    // Each job has a stream for the same asset id, so the count of one left shows that streams are
    // dropped by job and not by asset.
    ASSERT_TRUE(pause("p1", "").has_value());
    EXPECT_EQ(stream_entries(), 1u);
    ASSERT_TRUE(cancel("p2").has_value());
    EXPECT_EQ(stream_entries(), 0u);
}

TEST(PhotoCheckpoint, OnlyTheCacheHitCountCarriesOver) {
    // A previous count is used only if it is a non-negative integer; negative, fractional, text
    // and missing values count as 0. With one new hit these give 1, while 7 gives 8.
    const std::pair<json, std::uint64_t> previous[] = {
        {{{"analysisCacheHits", -3}}, 1},  {{{"analysisCacheHits", 2.5}}, 1},
        {{{"analysisCacheHits", "7"}}, 1}, {json::object(), 1},
        {{{"analysisCacheHits", 7}}, 8},   {json(nullptr), 1},
    };
    for (const auto& [before, hits] : previous) {
        json prev = before;
        // An extra key that must not appear in the result. The guard keeps the null case null,
        // since operator[] with a key would turn a null json into an object.
        if (prev.is_object()) prev["enumerationComplete"] = true;
        const json out = photo_cache::checkpoint(prev, "last", 5, 1);
        EXPECT_EQ(out, json({{"analysisCacheHits", hits},
                             {"kind", "photos"},
                             {"lastAssetId", "last"},
                             {"processedAssets", 5},
                             {"requiresFreshEnumeration", true},
                             {"revalidationRequired", true}}))
            << before;
    }
    // No previous payload, no last asset and zero counts yield exactly the payload of a new job.
    EXPECT_EQ(photo_cache::checkpoint(std::nullopt, std::nullopt, 0, 0), kFreshPayload);
}

}  // namespace
}  // namespace ov_ffi::runtime::photo_testing
