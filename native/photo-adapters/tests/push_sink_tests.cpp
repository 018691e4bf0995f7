/*
 * Exercises a push sink built from nine callbacks that append text to one log, first through a
 * sink and a copy used in turn, then through its failure paths. The log is the only state shared
 * between test, sink and copies, and its order is the order of the calls. Errors returned by a
 * callback are expected back at the caller with their content intact.
 */
#include <gtest/gtest.h>

#include <memory>

#include "ov_apple/push_sink.hpp"

using ov_apple::OVAppleError;
using ov_apple::OVApplePushSink;

namespace {

// A sink whose nine callbacks record their names into one shared log.
OVApplePushSink recording_sink(std::shared_ptr<std::vector<std::string>> log) {
    // The lambda holds the shared_ptr by value and is itself copied into the callbacks, so the log
    // lives as long as any copy of the sink and copies append to the same vector.
    auto note = [log](std::string entry) { log->push_back(std::move(entry)); };
    return OVApplePushSink(
        [note](const std::string& job, const std::string& asset, std::string_view json) -> ov_apple::Result<> {
            note("metadata " + job + "|" + asset + " " + std::string(json));
            return {};
        },
        [note](const std::string&, const std::string& asset, OVApplePushSink::Bytes rgba, std::int64_t width,
               std::int64_t height, std::string_view) -> ov_apple::Result<> {
            // The size is in bytes, not pixels: a 2x3 picture at four bytes per pixel is logged as
            // "24 2x3".
            note("observation " + asset + " " + std::to_string(rgba.size()) + " " + std::to_string(width) + "x" +
                 std::to_string(height));
            return {};
        },
        [note](const std::string&, const std::string&, std::string_view manifest) -> ov_apple::Result<> {
            // The refusal returns before the note, so a refused begin leaves no entry; the failure
            // test counts on that when it expects an empty log.
            if (manifest == "[]") return std::unexpected(OVAppleError::unavailable("empty_manifest"));
            note("begin");
            return {};
        },
        [note](const std::string&, const std::string&, std::int64_t index, OVApplePushSink::Bytes chunk)
            -> ov_apple::Result<> {
            note("chunk " + std::to_string(index) + " " + std::to_string(chunk.size()));
            return {};
        },
        [note](const std::string&, const std::string&, std::int64_t index) -> ov_apple::Result<> {
            note("end " + std::to_string(index));
            return {};
        },
        [note](const std::string&, const std::string&, bool complete) -> ov_apple::Result<> {
            note(complete ? "finish complete" : "finish abandoned");
            return {};
        },
        [note](const std::vector<std::string>& assets, bool full) {
            note("invalidate " + std::to_string(assets.size()) + (full ? " full" : ""));
        },
        [note](const std::string& job, const std::string& reason) { note("pause " + job + " " + reason); },
        [note](const std::string&, const std::string& asset) {
            note("shouldAnalyze " + asset);
            // The entry is written before the answer, so a "cached" asset is logged too although
            // it is answered with false.
            return asset != "cached";
        });
}

}  // namespace

TEST(OVApplePushSink, CopiesShareTheCapturedContext) {
    auto log = std::make_shared<std::vector<std::string>>();
    const auto sink = recording_sink(log);
    auto copy = sink;
    const std::vector<std::uint8_t> pixels(2 * 3 * 4, 0xff);
    ASSERT_TRUE(copy.metadata("job", "a", "{}"));
    EXPECT_TRUE(copy.shouldAnalyze("job", "a"));
    EXPECT_FALSE(sink.shouldAnalyze("job", "cached"));
    ASSERT_TRUE(sink.observation("job", "a", pixels, 2, 3, "{}"));
    ASSERT_TRUE(copy.beginResources("job", "a", "[{}]"));
    ASSERT_TRUE(copy.resourceChunk("job", "a", 0, pixels));
    ASSERT_TRUE(copy.endResource("job", "a", 0));
    ASSERT_TRUE(copy.finishResources("job", "a", true));
    copy.invalidate({"a", "b"}, false);
    sink.pause("job", "system_sleep");
    // The calls alternate between sink and copy, so this exact sequence needs both to write to one
    // log. The 24 appears twice because the same buffer serves as observation and chunk.
    EXPECT_EQ(*log, (std::vector<std::string>{"metadata job|a {}", "shouldAnalyze a", "shouldAnalyze cached",
                                              "observation a 24 2x3", "begin", "chunk 0 24", "end 0",
                                              "finish complete", "invalidate 2", "pause job system_sleep"}));
}

TEST(OVApplePushSink, FailuresReachTheCallerUnchangedAndFieldsCanBeReplaced) {
    auto log = std::make_shared<std::vector<std::string>>();
    auto sink = recording_sink(log);
    const auto refused = sink.beginResources("job", "a", "[]");
    ASSERT_FALSE(refused);
    EXPECT_EQ(ov_apple::description(refused.error()), R"(unavailable("empty_manifest"))");

    // The replacement has no access to the log, so the empty log checked at the end also shows
    // that the original metadata callback no longer runs.
    sink.metadata = [](const std::string&, const std::string&, std::string_view) -> ov_apple::Result<> {
        return std::unexpected(ov_apple::PlatformError{"OrvaneEngine", 1, "refused"});
    };
    const auto failed = sink.metadata("job", "a", "{}");
    ASSERT_FALSE(failed);
    // std::get throws if the error holds another alternative, so this checks the kind of error as
    // well as its code.
    EXPECT_EQ(std::get<ov_apple::PlatformError>(failed.error()).code, 1);
    EXPECT_TRUE(log->empty());
}
