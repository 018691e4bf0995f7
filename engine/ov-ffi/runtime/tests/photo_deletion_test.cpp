/*
 * Tests the deletion of reviewed photos from the selection to the settled job.
 * validate_photo_cleanup holds a selection against a completed review and the current proofs; when
 * it accepts, it stores a running photo_cleanup job with its intent and remembers the deletion as
 * pending. submit_photo_delete_status then records the result, closes that job and clears the
 * pending entry, which must happen before another selection is accepted. The pending entry lives
 * in memory while jobs and events are in the store, so the second fixture reopens the database to
 * see how initialize settles jobs from their recorded events.
 */
#include "ov_ffi/runtime.hpp"
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_ffi/photo_decisions.hpp"
#include "ov_store/checkpoint.hpp"
#include "ov_ffi/sessions_support.hpp"

namespace ov_ffi::runtime {
namespace {

using namespace sessions_testing;
using ov_store::JobStatus;

// Id of the one review that the PhotoDeletion tests share. It also appears as scanJobId in the
// literal intent below, so the two have to change together.
constexpr const char* kReview = "review";

// The signature follows from the asset, "sig-a" for a, and proof() derives the same one by
// default. An asset therefore counts as unchanged unless a test says otherwise.
json source(const std::string& asset, bool manual_keep = false) {
    return {{"modificationSignature", "sig-" + asset}, {"manualKeep", manual_keep}, {"score", 0.5}};
}

// The defaults describe an asset that may be deleted: accessible, not a favourite, not a manual
// keep, with the signature the review saw. Tests spoil one field to reach one rule.
json proof(const std::string& asset, bool accessible = true, bool favorite = false, std::string signature = {}) {
    return {{"id", asset},
            {"signature", signature.empty() ? "sig-" + asset : signature},
            {"accessible", accessible},
            {"favorite", favorite},
            {"manualKeep", false}};
}

// A completed review with the group {a, b, c} as the review writers build it,
// the single {s} and {k, x} where k is a manual keep and x anchors its group.
class PhotoDeletion : public SessionEngine {
protected:
    void SetUp() override {
        SessionEngine::SetUp();
        // The last two findings are written by hand: a single asset outside any duplicate group,
        // and an entry without a member list, which must add no asset and cause no error.
        review_with(
            {group("exact-1", {source("a"), source("b"), source("c")}, {"a", "b", "c"}),
             group("similar-2", {source("k", true), anchored("x")}, {"k", "x"}),
             {"single", {{"id", "single"}, {"members", {{{"assetId", "s"}, {"modificationSignature", "sig-s"}}}}}},
             {"no-members", {{"id", "no-members"}}}});
    }

    static json anchored(const std::string& asset) {
        json s = source(asset);
        s["globalKeeperAnchor"] = true;
        return s;
    }

    // `sources` and `assets` run in step. The loop counts the sources, so there must be at least
    // as many assets.
    static std::pair<std::string, json> group(std::string id, std::vector<json> sources,
                                              const std::vector<std::string>& assets) {
        std::vector<json> members;
        for (std::size_t i = 0; i < sources.size(); ++i)
            members.push_back(photo_decisions::member(assets[i], sources[i]));
        return photo_decisions::group(std::move(id), "Similar photos", "title", std::move(members), "reason", true);
    }

    // The findings go in while the job runs, and it is completed afterwards because a review that
    // is still running is refused. The job id is fixed, so a test that wants another review has to
    // start from an empty store.
    void review_with(const std::vector<std::pair<std::string, json>>& findings) {
        job_in(kReview, "photos", JobStatus::Running);
        with_store([&](const ov_store::Store& s) {
            ASSERT_TRUE(s.record_batch(kReview, json{{"type", "groups"}}, findings, std::nullopt).has_value());
            ASSERT_TRUE(s.transition_job(kReview, JobStatus::Completed, false).has_value());
        });
    }

    // Covers the assets that are not selected too: whether a keeper remains is decided from its
    // own current proof.
    json all_proofs() {
        json p = json::object();
        for (const char* a : {"a", "b", "c", "k", "x", "s"}) p[a] = proof(a);
        return p;
    }

    // Gives the error text, or "accepted". Acceptance is more than an answer: it stores a cleanup
    // job and leaves a deletion pending, so the next call is refused until a result has been
    // submitted.
    std::string refusal(const json& selected, const json& current, const json& manual = json::array()) {
        auto r = validate_photo_cleanup(kReview, selected, current, manual);
        return r ? std::string("accepted") : r.error();
    }

    std::vector<ov_store::Job> cleanup_jobs() {
        return with_store([](const ov_store::Store& s) {
            std::vector<ov_store::Job> out;
            // Held in a named vector because looping directly over a part of the temporary result
            // could leave the loop with a destroyed list.
            const std::vector<ov_store::Job> all = s.jobs().value();
            for (const ov_store::Job& j : all)
                if (j.kind == "photo_cleanup") out.push_back(j);
            return out;
        });
    }
};

TEST_F(PhotoDeletion, AssetsOfEveryGroupSortedOnce) {
    EXPECT_EQ(photo_cleanup_assets(kReview).value(), (std::vector<std::string>{"a", "b", "c", "k", "s", "x"}));
    // An unknown review has no assets and is no error here, whereas validation of an unknown
    // review is refused.
    EXPECT_TRUE(photo_cleanup_assets("unknown").value().empty());
}

TEST_F(PhotoDeletion, RefusalsInOrderStoreNothing) {
    job_in("running-review", "photos", JobStatus::Running);
    EXPECT_EQ(validate_photo_cleanup("running-review", json::array({"a"}), all_proofs(), json::array()).error(),
              kCompleteReview);
    EXPECT_EQ(validate_photo_cleanup("nope", json::array({"a"}), all_proofs(), json::array()).error(),
              "record not found: nope");
    // an empty selection is refused before the other two inputs are read
    EXPECT_EQ(refusal(json::array(), "not proofs", "not keeps"), kSelectReviewed);
    // The list holds a number among the ids. Only the 14 characters of "invalid type: " are
    // compared, as the rest describes the offending value.
    EXPECT_EQ(refusal(json::array({"a", 1}), all_proofs()).substr(0, 14), "invalid type: ");
    EXPECT_NE(refusal(json::array({"a"}), json::array()), "accepted");
    json missing_field = all_proofs();
    missing_field["a"].erase("manualKeep");
    EXPECT_NE(refusal(json::array({"a"}), missing_field).find("missing field `manualKeep`"), std::string::npos);
    // Checked after the whole series: a refusal must leave no cleanup job behind.
    EXPECT_TRUE(cleanup_jobs().empty());
}

TEST_F(PhotoDeletion, EveryRuleWithItsText) {
    json favourite = all_proofs();
    favourite["a"]["favorite"] = true;
    json edited = all_proofs();
    edited["a"]["signature"] = "sig-new";
    // These two spoil c, which is not selected. With a and b selected, c is the last copy left,
    // and it cannot serve as keeper once it was edited or is out of reach.
    json keeper_edited = all_proofs();
    keeper_edited["c"]["signature"] = "sig-new";
    json keeper_gone = all_proofs();
    keeper_gone["c"]["accessible"] = false;
    json absent = all_proofs();
    absent.erase("a");
    json misfiled = all_proofs();
    misfiled["a"] = proof("b");  // a proof of b filed under a
    // Each row departs from a good request in one respect. The first lists a twice, which is
    // harmless: a and b go, c remains.
    const struct {
        const char* name;
        json selected;
        json current;
        json manual;
        std::string_view text;
    } cases[] = {
        {"two of three", {"a", "b", "a"}, all_proofs(), json::array(), "accepted"},
        {"all three",
         {"a", "b", "c"},
         all_proofs(),
         json::array(),
         "no unchanged content-verified duplicate keeper remains"},
        {"keeper edited",
         {"a", "b"},
         keeper_edited,
         json::array(),
         "no unchanged content-verified duplicate keeper remains"},
        {"keeper inaccessible",
         {"a", "b"},
         keeper_gone,
         json::array(),
         "no unchanged content-verified duplicate keeper remains"},
        {"favourite since review", {"a"}, favourite, json::array(), "asset is a favourite or manual keep"},
        {"listed as manual keep", {"a"}, all_proofs(), {"a"}, "asset is a favourite or manual keep"},
        {"edited since review", {"a"}, edited, json::array(), "file or parent identity changed"},
        {"no proof", {"a"}, absent, json::array(), "photo access was revoked or asset is unavailable"},
        {"proof of another asset", {"a"}, misfiled, json::array(), "photo access was revoked or asset is unavailable"},
        {"never reviewed",
         {"zz"},
         [] {
             // The proof of zz is in order, so the missing review entry is the one thing that can
             // refuse it.
             json p = json::object();
             p["zz"] = proof("zz");
             return p;
         }(),
         json::array(),
         "replacement verification receipt is missing or changed"},
        {"protected member", {"k"}, all_proofs(), json::array(), kProtectedKeeper},
        {"anchor", {"x"}, all_proofs(), json::array(), kProtectedKeeper},
        // k and x are unselected: they block nothing
        {"unselected anchor", {"s"}, all_proofs(), json::array(), "accepted"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.selected, c.current, c.manual), c.text) << c.name;
        if (c.text == "accepted") {
            // Closes the deletion just accepted. Left pending, it would make the later rows fail
            // with kDeletionInProgress instead of their own text.
            ASSERT_TRUE(submit_photo_delete_status(kReview, true, "recently_deleted"));
        }
    }
    // One job for each accepted row, "two of three" and "unselected anchor"; the refused rows
    // added none.
    EXPECT_EQ(cleanup_jobs().size(), 2u);
}

TEST_F(PhotoDeletion, ProtectedInOneGroupRefusesEvenAsPlainMemberElsewhere) {
    // SetUp has already stored a review under this id, so the engine is dropped, its file removed
    // and an empty one opened before the new groups go in.
    runtime::testing::reset_engine_for_tests();
    std::filesystem::remove(dir_ / "engine.sqlite");
    ASSERT_TRUE(initialize(dir_ / "engine.sqlite").has_value());
    review_with({group("exact-1", {source("a"), source("b")}, {"a", "b"}),
                 group("exact-2", {source("a", true), source("c")}, {"a", "c"})});
    json p = json::object();
    for (const char* a : {"a", "b", "c"}) p[a] = proof(a);
    // In exact-1 asset a is a plain member and b would remain as keeper, but the manual keep in
    // exact-2 protects a everywhere.
    EXPECT_EQ(refusal({"a"}, p), kProtectedKeeper);
}

TEST_F(PhotoDeletion, IntentPendingResultAndReceipt) {
    // Selected as b, a and stored as a, b: the intent lists the assets sorted.
    ASSERT_EQ(refusal({"b", "a"}, all_proofs()), "accepted");
    const auto jobs = cleanup_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    const ov_store::Job job = jobs[0];
    EXPECT_EQ(job.status, JobStatus::Running);
    // The prefix "photo-cleanup-" has 14 characters, followed by 64 lowercase hex digits. The
    // search two lines down starts at 14 to skip the prefix.
    ASSERT_EQ(job.id.size(), 14u + 64u) << job.id;
    EXPECT_EQ(job.id.rfind("photo-cleanup-", 0), 0u);
    EXPECT_EQ(job.id.find_first_not_of("0123456789abcdef", 14), std::string::npos);
    auto events = with_store([&](const ov_store::Store& s) { return s.events(job.id, 0, 10).value(); });
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        events[1].payload.dump(),
        R"({"actualReclaimedBytes":null,"assetIds":["a","b"],"awaitingPermanentDeletion":true,"scanJobId":"review","type":"photoDeleteIntent"})");

    // While a deletion is pending a second validation is refused, and a result for another review
    // finds nothing to close. Neither disturbs the pending one, which the next call still closes.
    EXPECT_EQ(refusal({"a"}, all_proofs()), kDeletionInProgress);
    EXPECT_EQ(submit_photo_delete_status("other", true, "x").error(), kNoPendingReceipt);

    ASSERT_TRUE(submit_photo_delete_status(kReview, false, "photos_deletion_failed").has_value());
    auto closed = with_store([&](const ov_store::Store& s) { return s.job(job.id).value(); });
    EXPECT_EQ(closed.status, JobStatus::Failed);
    const json receipt = json::parse(
        R"({"actualReclaimedBytes":null,"awaitingPermanentDeletion":false,"delivered":false,"message":"photos_deletion_failed","type":"photoDeleteResult"})");
    // Closing adds two events to the earlier two. The result stands first of them, and the same
    // object becomes the job's checkpoint.
    events = with_store([&](const ov_store::Store& s) { return s.events(job.id, 0, 10).value(); });
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].payload, receipt);
    EXPECT_EQ(with_store([&](const ov_store::Store& s) { return s.checkpoint(job.id).value()->payload; }), receipt);
    // The first result used up the pending entry, so a second one for the same review has nothing
    // to attach to.
    EXPECT_EQ(submit_photo_delete_status(kReview, true, "x").error(), kNoPendingReceipt);

    // after the result a new validation is accepted, under a new id
    ASSERT_EQ(refusal({"b", "a"}, all_proofs()), "accepted");
    ASSERT_TRUE(submit_photo_delete_status(kReview, true, "recently_deleted").has_value());
    const auto both = cleanup_jobs();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_NE(both[0].id, both[1].id);
    EXPECT_EQ(both[1].status, JobStatus::Completed);

    // The history is newest first, the reverse of cleanup_jobs here: entry 0 is the delivered
    // deletion, entry 1 the failed one.
    const json history = parsed(history_json());
    EXPECT_EQ(history[0]["items"][0]["state"], "recentlyDeleted");
    EXPECT_EQ(history[1]["items"][0]["state"], "unverified");
}

// The pending entry does not survive the reset, so a result that arrives after the restart cannot
// be matched to its job, although the job itself is still in the store.
TEST_F(PhotoDeletion, ARestartForgetsThePendingDeletion) {
    ASSERT_EQ(refusal({"a"}, all_proofs()), "accepted");
    runtime::testing::reset_engine_for_tests();
    ASSERT_TRUE(initialize(dir_ / "engine.sqlite").has_value());
    EXPECT_EQ(submit_photo_delete_status(kReview, true, "recently_deleted").error(), kNoPendingReceipt);
    // the job without a result stays paused
    EXPECT_EQ(cleanup_jobs()[0].status, JobStatus::Paused);
}

// Jobs and events are written straight into the store, as an interrupted process would leave them,
// and restart() then lets initialize settle them. Its outcome is kept in last_ because some starts
// are meant to fail.
class InterruptedDeletion : public SessionEngine {
protected:
    void restart() {
        runtime::testing::reset_engine_for_tests();
        last_ = initialize(dir_ / "engine.sqlite");
    }
    Outcome<void> last_;
};

// A cleanup job that has not ended is closed from its newest result: delivered makes it Completed,
// refused makes it Failed. With just an intent the outcome is unknown, so the job is left paused.
TEST_F(InterruptedDeletion, StartUpClosesFromTheRecordedResult) {
    const json delivered = {{"type", "photoDeleteResult"}, {"delivered", true}, {"message", "recently_deleted"}};
    const json refused = {{"type", "photoDeleteResult"}, {"delivered", false}};
    job_in("done", "photo_cleanup", JobStatus::Running);
    put_event("done", refused);
    put_event("done", delivered);  // the newest decides
    job_in("failed", "photo_cleanup", JobStatus::Paused);
    put_event("failed", refused);
    job_in("unknown", "photo_cleanup", JobStatus::Running);
    put_event("unknown", {{"type", "photoDeleteIntent"}, {"assetIds", {"a"}}});
    job_in("ended", "photo_cleanup", JobStatus::Completed);
    // This result would stop the start if it were read, since its flag is not a boolean. The job
    // has already ended, so it is passed over.
    put_event("ended", {{"type", "photoDeleteResult"}, {"delivered", "no"}});
    restart();
    ASSERT_TRUE(last_.has_value()) << last_.error();

    with_store([&](const ov_store::Store& s) {
        EXPECT_EQ(s.job("done").value().status, JobStatus::Completed);
        EXPECT_EQ(s.job("failed").value().status, JobStatus::Failed);
        EXPECT_EQ(s.job("unknown").value().status, JobStatus::Paused);
        EXPECT_EQ(s.job("ended").value().status, JobStatus::Completed);
        const auto events = s.events("done", 0, 100).value();
        // Guards the index below, which counts back from the end to the recovery event.
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2].payload.dump(),
                  R"({"delivered":true,"neverReplay":true,"type":"photoDeleteReceiptRecovered"})");
        EXPECT_EQ(s.checkpoint("done").value()->payload, delivered);
    });
    restart();  // nothing left to settle
    ASSERT_TRUE(last_.has_value()) << last_.error();
}

// The newest result decides even when it is unusable: the earlier one with a proper flag does not
// stand in for it. The failed start changes nothing in the store, so the second launch fails the
// same way, and without an engine the history is refused too.
TEST_F(InterruptedDeletion, ANonBooleanDeliveryStopsEveryStart) {
    job_in("p", "photo_cleanup", JobStatus::Running);
    put_event("p", {{"type", "photoDeleteResult"}, {"delivered", true}});
    put_event("p", {{"type", "photoDeleteResult"}, {"message", "no flag"}});
    for (int launch = 0; launch < 2; ++launch) {
        restart();
        ASSERT_FALSE(last_.has_value());
        EXPECT_EQ(last_.error(), kUnverifiedDelivery);
        EXPECT_EQ(history_json().error(), kNotInitialized);
    }
}

TEST_F(InterruptedDeletion, OnlyTheFirst512EventsAreRead) {
    job_in("p", "photo_cleanup", JobStatus::Running);
    // job_in leaves one event of its own, so 511 notes bring the job to 512 and push the result
    // just past the reading limit. The job is then treated as one without a result and stays
    // paused.
    for (int i = 0; i < 511; ++i) put_event("p", {{"type", "note"}});
    put_event("p", {{"type", "photoDeleteResult"}, {"delivered", true}});  // the 513th
    restart();
    ASSERT_TRUE(last_.has_value()) << last_.error();
    EXPECT_EQ(with_store([](const ov_store::Store& s) { return s.job("p").value().status; }), JobStatus::Paused);
}

}  // namespace
}  // namespace ov_ffi::runtime
