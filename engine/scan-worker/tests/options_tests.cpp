/*
 * Checks the worker's small conversions without running a scan: numbers and limits, command-line
 * arguments into a benchmark request, the digest cache into file text, and results into output
 * lines. Most cases are tables of input and expected result. Texts are compared character for
 * character, so key order, spacing and the final line feed are part of what is fixed. The cache
 * text is also read back through the record reader, so that a saved cache can serve a later
 * request.
 */
#include <ov_worker/benchmark.hpp>
#include <ov_worker/worker.hpp>

#include <ov_json/record.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

namespace ov_worker {
namespace {

TEST(OpenFileLimit, RaisedToTenThousandTwoHundredFortyWithinTheHardLimit) {
    struct Case {
        rlim_t soft, hard;
        // No value means that the limit is left alone. A soft limit of 256 rises to 10,240, or to
        // 1,024 where the hard limit ends there; 20,000 is already above the target and is not
        // lowered.
        std::optional<rlim_t> raised;
    } cases[] = {
        {256, RLIM_INFINITY, 10240},  {256, 1024, 1024},          {20000, RLIM_INFINITY, std::nullopt},
        {10240, 10240, std::nullopt}, {1024, 1024, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(raised_open_file_limit(c.soft, c.hard), c.raised) << c.soft << "/" << c.hard;
}

TEST(MinimumBytes, DigitsOnlyWithinSixtyFourBits) {
    // One leading plus is accepted, a minus is not, even before zero. The largest 64-bit number
    // passes, and the next one is refused where wrapping would have turned it into 0.
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"10", 10},
        {"+10", 10},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"1e3", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"-0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_minimum_bytes(c.text), c.value) << c.text;
}

TEST(BenchmarkRequest, OptionsAnywhereFirstOccurrenceCounts) {
    // The first `--minimum-bytes` decides, so the result is 7 and not 9, and "+7" arrives as a
    // plain number. The expected keys are in alphabetical order because nlohmann's default object
    // is a sorted map.
    auto request = build_benchmark_request(
        {"--benchmark", "/data", "--minimum-bytes", "+7", "--portable", "--minimum-bytes", "9"});
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(
        request->dump(),
        R"({"forcePortableWalker":true,"jobId":"benchmark","minimumBytes":7,"protocolVersion":1,"roots":["/data"]})");

    // The folder's own place counts too.
    auto portable_folder = build_benchmark_request({"--benchmark", "--portable"});
    ASSERT_TRUE(portable_folder);
    EXPECT_EQ((*portable_folder)["roots"][0], "--portable");
    EXPECT_EQ((*portable_folder)["forcePortableWalker"], true);

    // An option in last place is present but has no value; the two are reported separately so that
    // a caller can tell this from an option that was not given.
    auto save = find_option({"--benchmark", "/d", "--save-cache"}, "--save-cache");
    EXPECT_TRUE(save.present);
    EXPECT_FALSE(save.value);
}

TEST(BenchmarkRequest, RefusalsBeforeAnyScan) {
    // A missing value and an invalid one share a message for the minimum. The last case shows that
    // the cache file is opened while the request is being built, so the system's own error text
    // comes back from there.
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"--benchmark"}, "Benchmark folder required"},
        {{"--benchmark", "/d", "--minimum-bytes"}, "Valid minimum bytes required"},
        {{"--benchmark", "/d", "--minimum-bytes", "-1"}, "Valid minimum bytes required"},
        {{"--benchmark", "/d", "--cache"}, "Cache path required"},
        {{"--benchmark", "/d", "--cache", "/nonexistent/cache.json"}, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto request = build_benchmark_request(c.arguments);
        ASSERT_FALSE(request) << c.message;
        EXPECT_EQ(request.error().message, c.message);
    }
}

TEST(DigestCacheFile, WrittenCompactlyInRecordOrderAndReadBackByTheRequestReader) {
    // Only some fields are set; the rest must still be written, as zeros and an empty
    // `fullDigest`. The keys follow the record's declaration and not the alphabet, unlike those of
    // the error line.
    ov_scan::DigestCacheEntry entry;
    entry.identity.device = 1;
    entry.identity.inode = 2;
    entry.identity.modified = -3;
    entry.partial_digest = std::string(64, 'a');
    entry.digest_version = std::string(ov_scan::kDigestVersion);
    DigestMap cache{{entry.identity, entry}};
    const std::string text = digest_cache_text(cache);
    EXPECT_EQ(text,
              "[{\"identity\":{\"device\":1,\"inode\":2,\"mode\":0,\"links\":0,\"size\":0,\"modified\":-3,\"nanos\":0,"
              "\"changed\":0,\"changeNanos\":0,\"flags\":0},\"partialDigest\":\"" +
                  std::string(64, 'a') + "\",\"fullDigest\":\"\",\"digestVersion\":\"" +
                  std::string(ov_scan::kDigestVersion) + "\"}]");
    auto back = ov_json::read<std::vector<ov_scan::DigestCacheEntry>>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, std::vector<ov_scan::DigestCacheEntry>{entry});
    EXPECT_EQ(digest_cache_text({}), "[]");
}

TEST(ErrorLine, SortedKeysAndTextThatIsAlwaysUtf8) {
    EXPECT_EQ(error_line("read-worker", "Unknown worker argument"),
              "{\"elapsedMs\":0,\"jobId\":\"read-worker\",\"message\":\"Unknown worker argument\","
              "\"protocolVersion\":1,\"type\":\"error\"}\n");
    // The byte 0xFF cannot occur in UTF-8. It is replaced by the mark U+FFFD, whose three bytes
    // are EF BF BD, so a message with a broken file name still gives a line that a JSON reader
    // accepts.
    EXPECT_EQ(error_line("j", "bad \xFF name"),
              "{\"elapsedMs\":0,\"jobId\":\"j\",\"message\":\"bad \xEF\xBF\xBD name\",\"protocolVersion\":1,"
              "\"type\":\"error\"}\n");
    // A truncated sequence is one mark, as everywhere else.
    EXPECT_EQ(error_line("j", "bad \xE2\x82 name"),
              "{\"elapsedMs\":0,\"jobId\":\"j\",\"message\":\"bad \xEF\xBF\xBD name\",\"protocolVersion\":1,"
              "\"type\":\"error\"}\n");
}

TEST(SummaryLine, SixFiguresInOrder) {
    // The five numbers all differ, so two figures swapped in the output would be noticed.
    ov_scan::ScanSummary s;
    s.files = 4;
    s.bytes_read = 1000;
    s.full_hashes = 2;
    s.cache_hits = 1;
    s.elapsed_ms = 17;
    s.cancelled = true;
    EXPECT_EQ(summary_line(s), "files=4 bytesRead=1000 fullHashes=2 cacheHits=1 elapsedMs=17 cancelled=true\n");
}

}  // namespace
}  // namespace ov_worker
