// The utility-review gate: Vision's utility marks (screenshots, receipts,
// documents) are shown for review only under a built-in evaluation record
// that shows them precise enough for the exact provider and revisions in use.
//
// The records here are read strictly: every key is required, a key that is
// not listed and null are refused; an array of the fields in order is read
// as well.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <ov_core/photo_review.hpp>

namespace ov_ffi::photo_jobs::utility_gate {

template <class T>
using ReadResult = std::expected<T, std::string>;

struct Reviewer {
    std::string name;
    std::string accepted_at;
    bool reviewed = false;

    static ReadResult<Reviewer> deserialize(const nlohmann::json& value);
    friend bool operator==(const Reviewer&, const Reviewer&) = default;
};

// What every utility mark must have been made with.
struct Bindings {
    std::string provider;
    std::uint32_t vision_revision = 0;
    std::uint32_t utility_api_revision = 0;
    std::uint32_t preprocessing_version = 0;
    std::string threshold_version;

    static ReadResult<Bindings> deserialize(const nlohmann::json& value);
    friend bool operator==(const Bindings&, const Bindings&) = default;
};

// The evaluation figures; the readers check types only, the gate the rest.
struct Report {
    std::string dataset_version;
    std::string provider;
    std::uint32_t vision_revision = 0;
    std::string threshold_version;
    bool synthetic_test_only = false;
    std::uint64_t calibration_count = 0;
    std::uint64_t evaluation_count = 0;
    std::uint64_t true_positives = 0;
    std::uint64_t false_positives = 0;
    std::uint64_t false_negatives = 0;
    std::uint64_t true_negatives = 0;
    double utility_precision = 0;
    double utility_recall = 0;
    double target_utility_precision = 0;
    std::uint64_t similarity_groups = 0;
    std::uint64_t false_similarity_groups = 0;
    double false_similarity_rate = 0;
    std::uint64_t ranked_groups = 0;
    std::uint64_t ranking_errors = 0;
    double ranking_error_rate = 0;
    bool utility_gate_passed = false;
    bool accepted = false;
    std::vector<std::string> acceptance_reasons;

    static ReadResult<Report> deserialize(const nlohmann::json& value);
    friend bool operator==(const Report&, const Report&) = default;
};

// The evaluation record as a whole.
struct Record {
    std::uint32_t schema_version = 0;
    bool accepted = false;
    std::string dataset_kind;
    bool held_out_scene_split = false;
    bool held_out_source_split = false;
    Reviewer reviewer;
    Bindings bindings;
    Report evaluation_report;

    // Reads the text itself, so a key given twice is refused as well.
    static ReadResult<Record> read(std::string_view text);
    friend bool operator==(const Record&, const Record&) = default;
};

// The evaluation record built into the engine. It is not accepted, so the
// gate stays closed and utility review hidden.
std::string_view built_in_record();

struct Open {
    Bindings bindings;                               // what every utility mark must match
    ov_core::photo::UtilityCalibration calibration;  // both flags set

    friend bool operator==(const Open&, const Open&) = default;
};

// Open, or closed (no value).
using Decision = std::optional<Open>;

// The decision a record text leads to: open only when it reads and meets
// every acceptance condition. Pure; no failure is reported, a record that
// does not qualify just closes the gate.
Decision decide(std::string_view record_text);

// A revision given as a JSON integer or as decimal text ("+" allowed, no
// sign, space or fraction otherwise); none unless it fits in 32 bits.
std::optional<std::uint32_t> scalar_revision(const nlohmann::json& value);

// The process's decision over the built-in record: computed by the first
// caller on any thread (concurrent first callers wait for it), then only read.
const Decision& decision();

}  // namespace ov_ffi::photo_jobs::utility_gate
