/*
 * Decides whether photos may show a utility mark, from a JSON record of how the utility signal was
 * evaluated. The layouts and codecs let the JSON reader fill the record types, accepted() tests
 * the record against every rule, and decide() turns a passing record into the bindings and
 * calibration that staging compares with each photo's evidence. An unreadable or refused record
 * gives an empty decision, which means a closed gate. decision() does this once per process for
 * the built-in record and shares the result. scalar_revision() stands apart and reads a photo's
 * own version number for that comparison.
 */
#include "ov_ffi/utility_gate.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include <ov_core/json.hpp>
#include <ov_json/value.hpp>

#include "ov_ffi/utility_gate_testing.hpp"

namespace ov_core::json_detail {

namespace ug = ov_ffi::photo_jobs::utility_gate;

template <>
struct Layout<ug::Reviewer> {
    using R = ug::Reviewer;
    static constexpr std::string_view name = "struct Reviewer";
    static constexpr bool deny_unknown = true;
    // The strings are the JSON keys and must match the spelling used in the record text.
    static constexpr auto fields =
        std::make_tuple(field("name", &R::name), field("acceptedAt", &R::accepted_at), field("reviewed", &R::reviewed));
};

template <>
struct Layout<ug::Bindings> {
    using B = ug::Bindings;
    static constexpr std::string_view name = "struct Bindings";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields = std::make_tuple(
        field("provider", &B::provider), field("visionRevision", &B::vision_revision),
        field("utilityApiRevision", &B::utility_api_revision), field("preprocessingVersion", &B::preprocessing_version),
        field("thresholdVersion", &B::threshold_version));
};

template <>
struct Layout<ug::Report> {
    using R = ug::Report;
    static constexpr std::string_view name = "struct Report";
    static constexpr bool deny_unknown = true;
    // The counts and the rates worked out from them are both read, and accepted() recomputes each
    // rate from its counts.
    static constexpr auto fields = std::make_tuple(
        field("datasetVersion", &R::dataset_version), field("provider", &R::provider),
        field("visionRevision", &R::vision_revision), field("thresholdVersion", &R::threshold_version),
        field("syntheticTestOnly", &R::synthetic_test_only), field("calibrationCount", &R::calibration_count),
        field("evaluationCount", &R::evaluation_count), field("truePositives", &R::true_positives),
        field("falsePositives", &R::false_positives), field("falseNegatives", &R::false_negatives),
        field("trueNegatives", &R::true_negatives), field("utilityPrecision", &R::utility_precision),
        field("utilityRecall", &R::utility_recall), field("targetUtilityPrecision", &R::target_utility_precision),
        field("similarityGroups", &R::similarity_groups), field("falseSimilarityGroups", &R::false_similarity_groups),
        field("falseSimilarityRate", &R::false_similarity_rate), field("rankedGroups", &R::ranked_groups),
        field("rankingErrors", &R::ranking_errors), field("rankingErrorRate", &R::ranking_error_rate),
        field("utilityGatePassed", &R::utility_gate_passed), field("accepted", &R::accepted),
        field("acceptanceReasons", &R::acceptance_reasons));
};

template <>
struct Layout<ug::Record> {
    using R = ug::Record;
    static constexpr std::string_view name = "struct Record";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields =
        std::make_tuple(field("schemaVersion", &R::schema_version), field("accepted", &R::accepted),
                        field("datasetKind", &R::dataset_kind), field("heldOutSceneSplit", &R::held_out_scene_split),
                        field("heldOutSourceSplit", &R::held_out_source_split), field("reviewer", &R::reviewer),
                        field("bindings", &R::bindings), field("evaluationReport", &R::evaluation_report));
};

}  // namespace ov_core::json_detail

namespace ov_json {

namespace ug = ov_ffi::photo_jobs::utility_gate;
using ov_core::json_detail::ArrayOrObject;

// These specialisations must stand before the first use of ov_json::read<Record>; the language
// requires a specialisation to be declared before anything instantiates it.
template <>
struct Codec<ug::Reviewer> : ArrayOrObject<ug::Reviewer> {};
template <>
struct Codec<ug::Bindings> : ArrayOrObject<ug::Bindings> {};
template <>
struct Codec<ug::Report> : ArrayOrObject<ug::Report> {};
template <>
struct Codec<ug::Record> : ArrayOrObject<ug::Record> {};

}  // namespace ov_json

namespace ov_ffi::photo_jobs::utility_gate {
namespace {

// This record keeps the gate closed: "accepted" is false, the dataset kind is not the required one
// and neither split was held out. Each of these alone is enough for accepted() to refuse it, so
// put() never marks a photo as utility.
constexpr std::string_view kBuiltInRecord = R"({
  "schemaVersion": 1,
  "accepted": false,
  "datasetKind": "unlabelled_pilot",
  "heldOutSceneSplit": false,
  "heldOutSourceSplit": false,
  "reviewer": null,
  "bindings": {
    "provider": "apple_vision",
    "visionRevision": 2,
    "utilityApiRevision": 1,
    "preprocessingVersion": 1,
    "thresholdVersion": "utility-review-v1"
  },
  "evaluationReport": null
}
)";

constexpr std::size_t kMaxText = 1024;  // bytes, before trimming
constexpr double kMinTargetPrecision = 0.95;
constexpr double kRateTolerance = 1e-12;

// White space as Unicode defines it: ASCII's, then the rest as UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Strips one space character at a time from the front and stops at the first thing that is not
// one. An empty text counts as blank.
bool blank(std::string_view s) {
    while (!s.empty()) {
        // The range from tab to carriage return also takes in line feed, vertical tab and form
        // feed.
        if (s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r')) {
            s.remove_prefix(1);
            continue;
        }
        bool space = false;
        for (const std::string_view w : kWideSpaces) {
            if (s.starts_with(w)) {
                s.remove_prefix(w.size());
                space = true;
                break;
            }
        }
        if (!space) return false;
    }
    return true;
}

// Leading and trailing spaces count towards the limit, so 1025 bytes fail even if most of them are
// blank.
bool short_text(const std::string& s) { return s.size() <= kMaxText && !blank(s); }

// A stated rate: finite, within 0..1 and the count ratio to within 1e-12.
bool rate_matches(double stated, std::uint64_t part, std::uint64_t whole) {
    // The callers rule out a zero whole before they call, so the division has a meaning.
    const double ratio = static_cast<double>(part) / static_cast<double>(whole);
    // The tolerance allows only for floating-point noise: 2/3 stated as 0.6667 is off by about
    // 0.00003 and fails.
    return std::isfinite(stated) && stated >= 0 && stated <= 1 && std::abs(stated - ratio) <= kRateTolerance;
}

// Every rule must hold; the first that fails refuses the record, without saying which one it was.
bool accepted(const Record& r) {
    const Reviewer& v = r.reviewer;
    const Bindings& b = r.bindings;
    const Report& e = r.evaluation_report;

    // With 95 true and 5 false positives, 10 false and 90 true negatives, marked is 100,
    // with_misses 110, all 200 and utility 105.
    std::uint64_t marked = 0, with_misses = 0, all = 0, utility = 0;
    // Overflow is refused first, since a wrapped total could otherwise happen to equal the stated
    // evaluation count.
    if (__builtin_add_overflow(e.true_positives, e.false_positives, &marked) ||
        __builtin_add_overflow(marked, e.false_negatives, &with_misses) ||
        __builtin_add_overflow(with_misses, e.true_negatives, &all) ||
        __builtin_add_overflow(e.true_positives, e.false_negatives, &utility))
        return false;

    if (r.schema_version != 1 || !r.accepted || r.dataset_kind != "consented_real_assets") return false;
    if (!r.held_out_scene_split || !r.held_out_source_split) return false;
    if (!v.reviewed || !short_text(v.name) || !short_text(v.accepted_at)) return false;
    if (!short_text(b.provider) || b.vision_revision == 0 || b.utility_api_revision == 0 ||
        b.preprocessing_version == 0 || b.threshold_version != "utility-review-v1")
        return false;
    if (!short_text(e.dataset_version)) return false;
    // The report has its own accepted flag beside the record's, and both must be set. Any entry
    // among the acceptance reasons refuses the record.
    if (e.synthetic_test_only || !e.accepted || !e.utility_gate_passed || !e.acceptance_reasons.empty()) return false;
    // The four outcomes must add up to exactly the stated evaluation count, 200 in the example
    // above.
    if (e.calibration_count == 0 || e.evaluation_count == 0 || e.evaluation_count != all) return false;
    // The report must describe the same provider, revision and threshold as the bindings, because
    // the bindings are what photos are later compared with.
    if (e.provider != b.provider || e.vision_revision != b.vision_revision ||
        e.threshold_version != b.threshold_version)
        return false;

    const double target = e.target_utility_precision;
    if (!std::isfinite(target) || target < kMinTargetPrecision || target > 1.0) return false;
    // Written as a negated >= so that NaN fails as well. With a target of 0.95, 95 right out of
    // 100 marked passes and 94 does not. The zero test comes before the division in rate_matches.
    if (!(e.utility_precision >= target) || marked == 0 || !rate_matches(e.utility_precision, e.true_positives, marked))
        return false;
    // Recall has no minimum here; it only has to agree with its counts, 95 of 105 in the example.
    if (utility == 0 || !rate_matches(e.utility_recall, e.true_positives, utility)) return false;
    if (e.similarity_groups == 0 || e.false_similarity_groups > e.similarity_groups ||
        !rate_matches(e.false_similarity_rate, e.false_similarity_groups, e.similarity_groups))
        return false;
    if (e.ranked_groups == 0 || e.ranking_errors > e.ranked_groups ||
        !rate_matches(e.ranking_error_rate, e.ranking_errors, e.ranked_groups))
        return false;
    return true;
}

// Counts how often decision() computed its value; read only through the testing function below.
std::atomic<std::uint64_t> g_computed{0};

}  // namespace

ReadResult<Record> Record::read(std::string_view text) {
    // The size is checked before any parsing, so an oversized text costs no more than this
    // comparison.
    if (text.size() > ov_json::kDefaultMaxBytes)
        return std::unexpected("record of " + std::to_string(text.size()) + " bytes is over the size limit");
    return ov_json::read<Record>(text);
}

std::string_view built_in_record() { return kBuiltInRecord; }

// An unreadable record and a refused one give the same empty result, so the caller learns only
// that the gate is closed.
Decision decide(std::string_view record_text) {
    auto record = Record::read(record_text);
    if (!record || !accepted(*record)) return std::nullopt;
    const Report& e = record->evaluation_report;
    // The strings are copied here because the bindings are moved out in the return below; that
    // order must stay. The two true values are constants since accepted() has just established
    // both.
    ov_core::photo::UtilityCalibration calibration{
        .provider = record->bindings.provider,
        .threshold_version = record->bindings.threshold_version,
        .evaluation_count = e.evaluation_count,
        .true_positives = e.true_positives,
        .false_positives = e.false_positives,
        .false_negatives = e.false_negatives,
        .utility_api_revision = record->bindings.utility_api_revision,
        .record_accepted = true,
        .gate_passed = true,
    };
    return Open{std::move(record->bindings), std::move(calibration)};
}

const Decision& decision() {
    static std::once_flag once;
    static Decision value;
    // Threads that arrive during the first call wait for it to finish. After that the value is not
    // written again, so the shared reference can be read without a lock.
    std::call_once(once, [] {
        value = decide(kBuiltInRecord);
        // Relaxed order is enough, as the counter publishes no other data.
        g_computed.fetch_add(1, std::memory_order_relaxed);
    });
    return value;
}

namespace testing {
std::uint64_t decisions_computed() { return g_computed.load(std::memory_order_relaxed); }
}  // namespace testing

ReadResult<Reviewer> Reviewer::deserialize(const nlohmann::json& value) { return ov_core::read_json<Reviewer>(value); }
ReadResult<Bindings> Bindings::deserialize(const nlohmann::json& value) { return ov_core::read_json<Bindings>(value); }
ReadResult<Report> Report::deserialize(const nlohmann::json& value) { return ov_core::read_json<Report>(value); }

}  // namespace ov_ffi::photo_jobs::utility_gate

namespace ov_ffi::photo_jobs::utility_gate {

// Accepts a JSON integer or a string of decimal digits within 32 bits. 7, "7", "+7" and "007" all
// give 7, while 7.0, -1, "+" and "7 " give none.
std::optional<std::uint32_t> scalar_revision(const nlohmann::json& value) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v <= kMax ? std::optional(static_cast<std::uint32_t>(v)) : std::nullopt;
    }
    // Unsigned values were handled above, so this branch sees numbers stored as signed, which may
    // be negative.
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        return v >= 0 && static_cast<std::uint64_t>(v) <= kMax ? std::optional(static_cast<std::uint32_t>(v))
                                                               : std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    std::string_view text = value.get_ref<const std::string&>();
    // Only one plus is removed; a second one fails the digit test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so v is at most 4294967295 before the next multiplication and
        // the 64-bit sum cannot overflow however long the text is.
        if (v > kMax) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace ov_ffi::photo_jobs::utility_gate
