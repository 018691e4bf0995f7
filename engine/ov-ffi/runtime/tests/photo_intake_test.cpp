/*
 * Follows photos on their way into a job: metadata through submit_metadata_cached, then pixels and
 * signals through submit_observation, with the stored member, payload, events and analysis cache
 * read back. Pixels are refused until their asset's metadata is there. An observation whose record
 * yields a key is cached under it, and a later submission with the same key, even in another job,
 * reuses that analysis and returns true. The remaining tests call the photo_cache functions
 * directly, covering keys, versions, folder identity, the reuse rules and the merge.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/runtime.hpp"
#include "ov_store/cache_keys.hpp"
#include "ov_ffi/photo_support.hpp"

namespace ov_ffi::runtime::photo_testing {
namespace {

namespace pc = photo_cache;

// 8 by 8 pixels of four bytes, 256 in all. The length has to match the 8, 8, 4 passed with it, or
// the submission is refused.
const std::vector<std::uint8_t> kPixels(8 * 8 * 4, 120);

// The defaults hold all that a cache key needs, so meta("a") gives the same key wherever it is
// used.
json meta(const std::string& asset, json extra = json::object()) {
    json m = {{"assetIdentifier", asset},
              {"modificationSignature", "sig1"},
              {"analysisProvider", "apple_vision"},
              {"preprocessingVersion", 1},
              {"visionRevision", 2},
              {"mediaType", 1}};
    // update replaces whole top-level keys, so extra can override a default such as the signature
    // as well as add to it.
    m.update(extra);
    return m;
}

// The revision is written both on the print and inside its value, so the two agree whichever
// number a test asks for. The face quality entry is missing for a reason that the reuse rules
// accept, so it does not keep an analysis out of the cache.
json signals(std::uint32_t revision = 2) {
    return {
        {"preprocessingVersion", 1},
        {"featurePrint",
         {{"provider", "apple_vision"},
          {"revision", revision},
          {"status", "available"},
          {"value", {{"bytes", "AACAPw=="}, {"elementType", "float32"}, {"elementCount", 1}, {"revision", revision}}}}},
        {"faceQuality",
         {{"provider", "apple_vision"}, {"status", "unavailable"}, {"error", "requires_macos_15_or_ios_18"}}}};
}

// Without s the key comes from the record alone; with it the signals can fill gaps and can also
// contradict the record.
std::optional<ov_store::AnalysisKey> key_of(const std::string& asset, const json& record, const json* s = nullptr) {
    return pc::key(asset, record, s);
}

class PhotoIntake : public PhotoEngine {
protected:
    void SetUp() override {
        PhotoEngine::SetUp();
        // Each test in this fixture starts with p1 begun and without members.
        begin("p1");
    }
    // Answers whether a cached analysis was reused. A refused submission is reported as a failure
    // and then answers false.
    bool submit(const std::string& job, const std::string& asset, json record) {
        auto r = submit_metadata_cached(job, asset, std::move(record));
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.value_or(false);
    }
    // Needs the asset's metadata to be submitted first. The default signals carry revision 2,
    // matching meta(), so the result is cached.
    void observe(const std::string& job, const std::string& asset, json s = signals()) {
        auto r = submit_observation(job, asset, kPixels, 8, 8, 4, std::move(s));
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    std::optional<json> cached(const std::string& asset, const json& record) {
        // Dereferences the key unchecked, so pass a record that has one. An empty result is a
        // cache miss; value() covers the store call itself.
        return with_engine([&](Engine& e) { return e.store.analysis(*key_of(asset, record)).value(); });
    }
};

// Arguments are checked before the engine is looked up: bad ones get their own message, and those
// that pass reach kNotInitialized.
TEST(PhotoIntakeArguments, RefusedWithoutAnEngine) {
    ov_ffi::runtime::testing::reset_engine_for_tests();
    struct Case {
        std::string asset;
        json record;
        std::string_view expected;
    };
    // The number 5 does not match the asset "5", so identifiers are not converted. Values of the
    // wrong type, such as "no" for authorized or 1 for access, do not count as a withdrawal of
    // access and get through to the engine lookup.
    const Case cases[] = {
        {"", meta(""), "Metadata must be an identified object"},
        {"a", json::array({meta("a")}), "Metadata must be an identified object"},
        {"5", meta("5", {{"assetIdentifier", 5}}), "Asset metadata identifier mismatch"},
        {"a", meta("a", {{"authorized", false}}), "Fresh photo access is required"},
        {"a", meta("a", {{"authorized", true}, {"access", "revoked"}}), "Fresh photo access is required"},
        {"a", meta("a", {{"authorized", "no"}, {"access", 1}}), kNotInitialized},
    };
    for (const Case& c : cases)
        EXPECT_EQ(submit_metadata_cached("p1", c.asset, c.record).error(), c.expected) << c.record;
    EXPECT_EQ(submit_metadata("p1", "a", meta("b")).error(), "Asset metadata identifier mismatch");

    struct Pixels {
        std::uint32_t width, height, components;
        std::size_t bytes;
        std::string_view expected;
    };
    // Width times height times 4 at this value exceeds 64 bits, so the size check must not depend
    // on a wrapped product.
    const std::uint32_t max = 0xFFFFFFFFu;
    // 2048 x 2048 x 4 is 16,777,216 bytes and passes. One more row makes 16,785,408 and is refused
    // although the buffer fits, so there is an upper bound besides the length match. Three
    // components are refused although 192 bytes would be right for them.
    const Pixels pixels[] = {
        {0, 8, 4, 0, "Invalid normalized pixels"},    {8, 0, 4, 0, "Invalid normalized pixels"},
        {8, 8, 3, 192, "Invalid normalized pixels"},  {8, 8, 4, 255, "Invalid normalized pixels"},
        {8, 8, 4, 257, "Invalid normalized pixels"},  {max, max, 4, 16, "Invalid normalized pixels"},
        {2048, 2048, 4, 16'777'216, kNotInitialized}, {2048, 2049, 4, 16'785'408, "Invalid normalized pixels"},
    };
    for (const Pixels& p : pixels) {
        const std::vector<std::uint8_t> buffer(p.bytes);
        EXPECT_EQ(submit_observation("p1", "a", buffer, p.width, p.height, p.components, signals()).error(), p.expected)
            << p.width << "x" << p.height;
    }
}

TEST_F(PhotoIntake, RepeatsCountOnceAndKeepStreamsOfTheSameState) {
    EXPECT_FALSE(submit("p1", "a", meta("a")));
    EXPECT_EQ(payload("p1")["processedAssets"], 1);
    EXPECT_EQ(payload("p1")["lastAssetId"], "a");
    // Opens a stream for the asset, so the next submissions show which of them keep it.
    ASSERT_TRUE(resource_begin("p1", "a", "0", 1).has_value());
    // The signature is unchanged, so this is the same state of the asset: the record takes the new
    // title while the count and the open stream stay as they are.
    submit("p1", "a", meta("a", {{"title", "again"}}));
    EXPECT_EQ(payload("p1")["processedAssets"], 1);
    EXPECT_EQ(stream_entries(), 1u);
    EXPECT_EQ(member("p1", "a").value()["title"], "again");
    submit("p1", "b", meta("b"));
    EXPECT_EQ(payload("p1")["processedAssets"], 2);
    EXPECT_EQ(payload("p1")["lastAssetId"], "b");
    // Another signature drops the open stream, and the title from the earlier submission goes with
    // it.
    submit("p1", "a", meta("a", {{"modificationSignature", "sig2"}}));  // a new state
    EXPECT_EQ(stream_entries(), 0u);
    EXPECT_FALSE(member("p1", "a").value().contains("title"));
    // The event carries the metadata as it was submitted, not the stored member with its added
    // fields.
    const auto evs = events("p1");
    EXPECT_EQ(evs.back(), json({{"type", "metadata"},
                                {"assetId", "a"},
                                {"metadata", meta("a", {{"modificationSignature", "sig2"}})},
                                {"analysisCacheHit", false}}));
}

TEST_F(PhotoIntake, ANewKeyClearsExactlyTheAnalysisKeys) {
    submit("p1", "a", meta("a"));
    observe("p1", "a");
    json analysed = member("p1", "a").value();
    // The observation above filled the cache, so the repeat is a hit, and analysisCacheUsed is the
    // one field that changes from false to true.
    EXPECT_TRUE(submit("p1", "a", meta("a")));  // same key: the analysis stays, its cache entry reused
    analysed["analysisCacheUsed"] = true;
    EXPECT_EQ(member("p1", "a").value(), analysed);

    // The provider is part of the key while the modification signature stays the same, so the
    // analysis no longer applies although the photo itself has not changed.
    submit("p1", "a", meta("a", {{"analysisProvider", "other"}}));
    json expected = analysed;
    // The ASSERT in the loop makes sure that each key was there before, otherwise erasing it from
    // the expectation would prove nothing.
    for (const char* k : {"signals", "quality", "score", "sharpness", "exposure", "appearance", "unavailableEvidence",
                          "analysisCacheComplete", "analysisCacheUsed"}) {
        ASSERT_TRUE(expected.contains(k)) << k;
        expected.erase(k);
    }
    expected["analysisProvider"] = "other";
    EXPECT_EQ(member("p1", "a").value(), expected);
    // This one stays in the member when the key changes, which is why it is not in the list above.
    EXPECT_EQ(expected["utilityReviewEnabled"], false);
}

TEST(PhotoCacheKey, FieldsAndBounds) {
    const auto key = key_of("a", meta("a"));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key,
              (ov_store::AnalysisKey{ov_store::AnalysisIdentity::photo_asset("a", "sig1"), "1", "apple_vision", "2"}));
    // Version 1 as a number and "1" as text give the same key, so a caller may send either.
    EXPECT_EQ(key_of("a", meta("a", {{"preprocessingVersion", "1"}})), key);
    // An API revision is appended to the vision revision, so "A" turns "2" into "2;api:A" and
    // separates the entries. An empty one adds nothing.
    EXPECT_EQ(key_of("a", meta("a", {{"analysisApiRevision", "A"}}))->vision_revision, "2;api:A");
    EXPECT_EQ(key_of("a", meta("a", {{"analysisApiRevision", ""}}))->vision_revision, "2");
    EXPECT_TRUE(key_of("a", meta("a", {{"modificationSignature", std::string(4096, 's')}})).has_value());
    // A signature of 4096 characters is the longest accepted, and an empty one gives no key; for a
    // provider the limit is 1024.
    EXPECT_FALSE(key_of("a", meta("a", {{"modificationSignature", std::string(4097, 's')}})).has_value());
    EXPECT_FALSE(key_of("a", meta("a", {{"modificationSignature", ""}})).has_value());
    EXPECT_EQ(key_of("a", meta("a", {{"analysisProvider", std::string(1024, 'p')}}))->provider, std::string(1024, 'p'));
    EXPECT_FALSE(key_of("a", meta("a", {{"analysisProvider", std::string(1025, 'p')}})).has_value());

    // completed from the signals, which must agree
    json bare = meta("a");
    bare.erase("analysisProvider");
    bare.erase("visionRevision");
    const json s = signals();
    // With neither provider nor revision there is no key; the signals supply both and lead to the
    // same key as the full record.
    EXPECT_FALSE(key_of("a", bare).has_value());
    EXPECT_EQ(key_of("a", bare, &s), key);
    const json other = signals(1);
    // The record says revision 2 and the signals say 1. Neither is preferred: there is no key, so
    // nothing can be filed under the wrong revision.
    EXPECT_FALSE(key_of("a", meta("a"), &other).has_value());
}

TEST(PhotoCacheVersion, TextsAndNumbers) {
    // Numbers turn into their decimal text and texts pass unchanged from 1 to 1024 characters.
    // Empty or longer texts, null, booleans, arrays and objects give no version.
    const std::pair<json, std::optional<std::string>> cases[] = {
        {"v1", "v1"},
        {1, "1"},
        {-3, "-3"},
        {2.5, "2.5"},
        {std::string(1024, 'x'), std::string(1024, 'x')},
        {"", {}},
        {std::string(1025, 'x'), {}},
        {nullptr, {}},
        {true, {}},
        {json::array(), {}},
        {json::object(), {}},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(pc::version(value), expected) << value;
}

// A folder file with all ten identity fields. The octal mode 0100644 is a regular file; the 040755
// used in one edit is a directory.
json folder_record() {
    return {{"source", "folder"},
            {"modificationSignature", "m"},
            {"identity",
             {{"device", 1},
              {"inode", 2},
              {"mode", 0100644},
              {"links", 1},
              {"size", 10},
              {"modified", 3},
              {"nanos", 4},
              {"changed", 5},
              {"changeNanos", 6},
              {"flags", 0}}}};
}

TEST(PhotoFolderIdentity, AllTenFieldsOfAnUnchangedRegularFile) {
    EXPECT_TRUE(pc::same_folder_identity(folder_record(), folder_record()));
    using Edit = void (*)(json&);
    // The loop below picks entries 3 and 4, mode and flags, by position, so an edit inserted
    // before them would shift that choice.
    const Edit edits[] = {
        [](json& r) { r["identity"]["inode"] = 3; },          [](json& r) { r["identity"]["changeNanos"] = 7; },
        [](json& r) { r["identity"].erase("flags"); },        [](json& r) { r["identity"]["mode"] = 040755; },
        [](json& r) { r["identity"]["flags"] = 0x40000000; }, [](json& r) { r["source"] = "library"; },
        [](json& r) { r["modificationSignature"] = "n"; },
    };
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        json a = folder_record();
        json b = folder_record();
        edits[i](a);
        // With both sides edited the identities are equal again, so the refusal must come from the
        // kind of file and not from a difference.
        if (i == 3 || i == 4) edits[i](b);  // the same folder or dataless file on both sides
        EXPECT_FALSE(pc::same_folder_identity(a, b)) << i;
    }
    // Two empty signatures are equal but say nothing about the file, so they must not pass as
    // unchanged.
    json empty = folder_record();
    empty["modificationSignature"] = "";
    EXPECT_FALSE(pc::same_folder_identity(empty, empty));
}

class PhotoCacheUsable : public ::testing::Test {
protected:
    // Accepted as it stands together with meta("a"). The cases each spoil one aspect of it, so a
    // refusal can be traced to that change.
    json cached() {
        return {{"analysisCacheComplete", true},
                {"modificationSignature", "sig1"},
                {"quality", json::object()},
                {"signals", signals()}};
    }
    test_support::TempDir dir_;
};

TEST_F(PhotoCacheUsable, ReuseRules) {
    const json m = meta("a");
    EXPECT_TRUE(pc::cache_usable(m, cached()));
    using Edit = void (*)(json & metadata, json & cached);
    // The flag must be a real boolean, not the text "true". An unavailable signal needs an error
    // that is known to be lasting: a missing error, an unknown one, a failed request or the bare
    // text "unsupported_on_linux" all refuse the entry. Access withdrawn in the metadata refuses
    // it too.
    const Edit refused[] = {
        [](json&, json& c) { c["analysisCacheComplete"] = "true"; },
        [](json&, json& c) { c["modificationSignature"] = "sig2"; },
        [](json& m, json& c) {
            m["modificationSignature"] = "";
            c["modificationSignature"] = "";
        },
        [](json&, json& c) { c["quality"] = nullptr; },
        [](json&, json& c) { c["signals"].erase("faceQuality"); },
        [](json&, json& c) { c["signals"]["featurePrint"]["status"] = "error"; },
        [](json&, json& c) {
            c["signals"]["faces"] = {{"status", "unavailable"}, {"error", "other"}};
        },
        [](json&, json& c) {
            c["signals"]["faces"] = {{"status", "unavailable"}};
        },
        // a vision failure that a new analysis may not repeat
        [](json&, json& c) {
            c["signals"]["classification"] = {
                {"status", "unavailable"}, {"error", R"(Error Domain=tarnwell.vision Code=3 "request failed")"}};
        },
        [](json&, json& c) { c["signals"]["classification"] = {{"status", "unavailable"}, {"error", "unsupported_on_linux"}}; },
        [](json& m, json&) { m["authorized"] = false; },
        [](json& m, json&) { m["access"] = "revoked"; },
    };
    // Both sides are copied afresh, so no edit carries over to the next case.
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        json metadata = m;
        json c = cached();
        refused[i](metadata, c);
        EXPECT_FALSE(pc::cache_usable(metadata, c)) << i;
    }
    json c = cached();
    c["signals"]["faces"] = {{"status", "unavailable"}, {"error", "requires_macos_15_or_ios_18"}};
    // what Linux can never give, as the analyser reports it
    c["signals"]["classification"] = {
        {"status", "unavailable"}, {"error", R"(Error Domain=tarnwell.vision Code=2 "unsupported_on_linux")"}};
    // The status "unsupported" is enough whatever its error says, unlike "unavailable" above. The
    // next line adds a signal that is not an object, which does not block reuse either.
    c["signals"]["saliency"] = {{"status", "unsupported"}, {"error", "x"}};
    c["signals"]["odd"] = 3;
    EXPECT_TRUE(pc::cache_usable(m, c));
}

TEST_F(PhotoCacheUsable, CaptureStatusOfFolderFiles) {
    // A status that claims a known time needs a numeric creationTime: 5.5 passes, null and "5" do
    // not. With "timezone_unknown" the time is not checked, so even "x" passes. An unknown,
    // non-text or missing status refuses the entry.
    const std::pair<json, bool> cases[] = {
        {{{"captureTimeStatus", "unavailable"}}, true},
        {{{"captureTimeStatus", "timezone_unknown"}, {"creationTime", "x"}}, true},
        {{{"captureTimeStatus", "available_exif_offset"}, {"creationTime", nullptr}}, false},
        {{{"captureTimeStatus", "available_exif_offset"}, {"creationTime", "5"}}, false},
        {{{"captureTimeStatus", "available_gps_utc"}, {"creationTime", 5.5}}, true},
        {{{"captureTimeStatus", "other"}}, false},
        {{{"captureTimeStatus", 1}}, false},
        {json::object(), false},
    };
    for (const auto& [extra, usable] : cases) {
        json metadata = meta("a", folder_record());
        // folder_record() has replaced the signature with "m", so it is set back to "sig1" here
        // and in the cached entry, leaving the capture status as the one thing that varies.
        metadata["modificationSignature"] = "sig1";
        json c = cached();
        c.update(folder_record());
        c["modificationSignature"] = "sig1";
        c.update(extra);
        EXPECT_EQ(pc::cache_usable(metadata, c), usable) << extra;
        metadata.erase("source");  // a library asset: the status is not looked at
        EXPECT_TRUE(pc::cache_usable(metadata, c)) << extra;
    }
}

TEST_F(PhotoCacheUsable, ThumbnailMustBeAnAbsoluteRegularFile) {
    const std::string file = dir_ / "thumb.jpg";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_EQ(::symlink(file.c_str(), (dir_ / "link.jpg").c_str()), 0);
    // The link points to the usable file and is still refused, so links are not followed. In the
    // last case the path has an embedded zero byte: read as a C string it would name the existing
    // file, so its full length must count.
    const std::pair<std::string, bool> cases[] = {
        {file, true},
        {"thumb.jpg", false},
        {dir_ / "link.jpg", false},
        {dir_ / "missing.jpg", false},
        {dir_.path(), false},
        {file + std::string(1, '\0'), false},
    };
    for (const auto& [path, usable] : cases) {
        EXPECT_EQ(pc::cache_usable(meta("a", {{"thumbnailPath", path}}), cached()), usable) << path;
        // The same rule holds when the path comes from the cached entry, not just from the
        // submitted record.
        json c = cached();
        c["thumbnailPath"] = path;
        EXPECT_EQ(pc::cache_usable(meta("a"), c), usable) << path;  // the cached path when the record has none
    }
}

TEST(PhotoCacheMerge, FolderDimensionsAndCaptureKeys) {
    // A height of 0 is no dimension and must not be merged, while the width of 640 is; "unrelated"
    // shows that just known keys are taken over.
    json cached = folder_record();
    cached.update({{"pixelWidth", 640},
                   {"pixelHeight", 0},
                   {"creationTime", 5},
                   {"captureTimeStatus", "unavailable"},
                   {"quality", {{"x", 1}}},
                   {"analysisWidth", 300},
                   {"thumbnailPath", "/t"},
                   {"unrelated", 1}});
    const json merged = pc::merge_analysis(folder_record(), cached);
    EXPECT_EQ(merged["pixelWidth"], 640);
    EXPECT_FALSE(merged.contains("pixelHeight"));
    EXPECT_EQ(merged["creationTime"], 5);
    EXPECT_EQ(merged["captureTimeStatus"], "unavailable");
    EXPECT_EQ(merged["quality"], json({{"x", 1}}));
    EXPECT_EQ(merged["analysisWidth"], 300);
    EXPECT_EQ(merged["thumbnailPath"], "/t");
    EXPECT_FALSE(merged.contains("unrelated"));
    EXPECT_EQ(merged["analysisCacheUsed"], true);
    EXPECT_EQ(merged["analysisCacheComplete"], true);

    // Capture keys are taken as a group or not at all. The null captureTimeLocal counts as
    // present, so the cached creationTime of 5 is left behind, and the member's own thumbnail is
    // kept.
    json member = folder_record();
    member["captureTimeLocal"] = nullptr;  // present, so no capture key is taken
    member["thumbnailPath"] = "/mine";
    const json kept = pc::merge_analysis(member, cached);
    EXPECT_FALSE(kept.contains("creationTime"));
    EXPECT_EQ(kept["thumbnailPath"], "/mine");
    // Without a folder source the cached dimensions are not taken over.
    json library = cached;
    library.erase("source");
    EXPECT_FALSE(pc::merge_analysis(json::object(), library).contains("pixelWidth"));
}

TEST_F(PhotoIntake, ASecondScanOfAnUnchangedLibraryReusesItsAnalyses) {
    // The first scan finds nothing to reuse; the observation that follows is what fills the cache.
    EXPECT_FALSE(submit("p1", "a", meta("a")));
    observe("p1", "a");
    const json analysed = member("p1", "a").value();
    ASSERT_TRUE(cached("a", meta("a")).has_value());
    EXPECT_EQ(analysed["analysisCacheComplete"], true);
    EXPECT_EQ(analysed["analysisCacheUsed"], false);

    // A second job for the same asset. The key has no job in it, so the analysis made for p1 is
    // found from p2.
    begin("p2");
    EXPECT_TRUE(submit("p2", "a", meta("a")));
    const json reused = member("p2", "a").value();
    EXPECT_EQ(reused["analysisCacheUsed"], true);
    EXPECT_EQ(reused["quality"], analysed["quality"]);
    EXPECT_EQ(payload("p2")["analysisCacheHits"], 1);
    EXPECT_EQ(events("p2").back()["analysisCacheHit"], true);
    EXPECT_TRUE(submit("p2", "a", meta("a")));  // again: reused, counted once
    // Hits are counted per asset, not per submission, so the repeat leaves both counters at 1.
    EXPECT_EQ(payload("p2")["analysisCacheHits"], 1);
    EXPECT_EQ(payload("p2")["processedAssets"], 1);
    // The new signature gives another key, so the cached analysis no longer applies.
    EXPECT_FALSE(submit("p2", "a", meta("a", {{"modificationSignature", "sig2"}})));
}

TEST_F(PhotoIntake, ObservationRefusalsAndARevisionMismatch) {
    EXPECT_EQ(error_of(submit_observation("p1", "a", kPixels, 8, 8, 4, signals())), "Submit metadata before pixels");
    submit("p1", "a", meta("a"));
    // The observation is accepted and its signals are stored in the member, but nothing is cached
    // because record and signals disagree on the revision.
    observe("p1", "a", signals(1));  // the member says revision 2: no key
    EXPECT_FALSE(cached("a", meta("a")).has_value());
    EXPECT_EQ(member("p1", "a").value()["signals"], signals(1));
    // Submitting again with matching signals replaces the earlier evidence and now fills the
    // cache.
    observe("p1", "a");
    EXPECT_TRUE(cached("a", meta("a")).has_value());
    std::size_t observations = 0;
    for (const json& e : events("p1")) observations += e["type"] == "observation";
    // Both observations leave an event, including the one that was not cached.
    EXPECT_EQ(observations, 2u);
    EXPECT_EQ(events("p1").back()["type"], "observation");
    EXPECT_EQ(events("p1").back()["evidence"], signals());

    // A paused job takes neither pixels nor metadata, even for an asset it already knows.
    ASSERT_TRUE(pause("p1", "").has_value());
    EXPECT_EQ(error_of(submit_observation("p1", "a", kPixels, 8, 8, 4, signals())), kJobInactive);
    EXPECT_EQ(submit_metadata_cached("p1", "a", meta("a")).error(), kJobInactive);
}

TEST_F(PhotoIntake, OnlyARunningPhotoJobTakesPhotoState) {
    // The job is Running, so the refusals below can only come from its kind.
    job_in("fs", "filesystem", ov_store::JobStatus::Running);
    EXPECT_EQ(submit_metadata_cached("fs", "a", meta("a")).error(), kJobInactive);
    EXPECT_EQ(error_of(submit_observation("fs", "a", kPixels, 8, 8, 4, signals())), kJobInactive);
}

}  // namespace
}  // namespace ov_ffi::runtime::photo_testing
