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
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

}  // namespace ov_ffi::photo_jobs::utility_gate
