#include "ov_ffi/utility_gate.hpp"

#include <nlohmann/json.hpp>

#include <ov_core/json.hpp>

namespace ov_core::json_detail {

namespace ug = ov_ffi::photo_jobs::utility_gate;

template <>
struct Layout<ug::Reviewer> {
    using R = ug::Reviewer;
    static constexpr std::string_view name = "struct Reviewer";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields = std::make_tuple(field("name", &R::name), field("acceptedAt", &R::accepted_at),
                                                   field("reviewed", &R::reviewed));
};

template <>
struct Layout<ug::Bindings> {
    using B = ug::Bindings;
    static constexpr std::string_view name = "struct Bindings";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields = std::make_tuple(
        field("provider", &B::provider), field("visionRevision", &B::vision_revision),
        field("utilityApiRevision", &B::utility_api_revision),
        field("preprocessingVersion", &B::preprocessing_version), field("thresholdVersion", &B::threshold_version));
};

template <>
struct Layout<ug::Report> {
    using R = ug::Report;
    static constexpr std::string_view name = "struct Report";
    static constexpr bool deny_unknown = true;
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

}  // namespace ov_core::json_detail

namespace ov_json {

namespace ug = ov_ffi::photo_jobs::utility_gate;
using ov_core::json_detail::ArrayOrObject;

template <>
struct Codec<ug::Reviewer> : ArrayOrObject<ug::Reviewer> {};
template <>
struct Codec<ug::Bindings> : ArrayOrObject<ug::Bindings> {};
template <>
struct Codec<ug::Report> : ArrayOrObject<ug::Report> {};

}  // namespace ov_json

namespace ov_ffi::photo_jobs::utility_gate {

ReadResult<Reviewer> Reviewer::deserialize(const nlohmann::json& value) { return ov_core::read_json<Reviewer>(value); }
ReadResult<Bindings> Bindings::deserialize(const nlohmann::json& value) { return ov_core::read_json<Bindings>(value); }
ReadResult<Report> Report::deserialize(const nlohmann::json& value) { return ov_core::read_json<Report>(value); }

}  // namespace ov_ffi::photo_jobs::utility_gate
