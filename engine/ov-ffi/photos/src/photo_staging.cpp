// Staging of one analysed photo member: its compact record, its similarity
// evidence, the quality flag and the utility mark.

#include <ov_core/photo_review.hpp>
#include <ov_store/error.hpp>
#include <ov_store/store.hpp>

#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/photo_jobs_testing.hpp"
#include "ov_ffi/utility_gate.hpp"
#include "photo_values.hpp"

namespace ov_ffi::photo_jobs {

namespace {

using nlohmann::json;
using photo_values::at;
namespace ph = ov_core::photo;

// In bytes. The provider is part of every similarity key, so this also limits how long those keys
// can grow.
constexpr std::size_t kMaxProviderBytes = 1024;

// A single static null lets signal() return a reference even when there is nothing to refer to.
const json& null_value() {
    static const json null;
    return null;
}

// The result points into the source record or at the static null, so it must not outlive the
// source. A missing "signals" object and a missing key look the same to the caller.
const json& signal(const json& source, const char* key) {
    const json* signals = at(source, "signals");
    const json* v = signals ? at(*signals, key) : nullptr;
    return v ? *v : null_value();
}

// Whether the member's utility mark may be shown under an open gate: both
// envelopes bound to the gate's provider and revisions, the print decodable,
// the preprocessing as calibrated.
bool utility_flag(const json& source, const utility_gate::Decision& gate) {
    if (!gate || photo_values::is_video(source)) return false;
    const utility_gate::Open& open = *gate;
    auto utility = ph::VisionEvidence<bool>::deserialize(signal(source, "isUtility"));
    // Both a failed read and a read that found no evidence mean no mark; neither is reported as an
    // error.
    if (!utility || !*utility) return false;
    auto print = ph::VisionEvidence<ph::FeaturePrint>::deserialize(signal(source, "featurePrint"));
    if (!print || !*print) return false;
    const auto& u = **utility;
    const auto& f = **print;
    // Must come before f.value is dereferenced below.
    if (!f.usable()) return false;
    if (u.provider != open.bindings.provider || u.revision != open.bindings.utility_api_revision) return false;
    if (f.provider != open.bindings.provider || f.revision != open.bindings.vision_revision ||
        f.value->revision != open.bindings.vision_revision)
        return false;
    if (!f.value->elements()) return false;
    // A missing or unreadable version gives an empty optional, which never equals the gate's
    // number, so it fails here too.
    if (utility_gate::scalar_revision(signal(source, "preprocessingVersion")) != open.bindings.preprocessing_version)
        return false;
    return ph::utility_review_visible(u, &open.calibration, false);
}

// A missing or unreadable quality record raises no flag, the same as one without concerns.
bool quality_flag(const json& source) {
    if (photo_values::is_video(source)) return false;
    const auto quality = photo_values::quality_of(source);
    return quality && photo_values::concerns(*quality).any();
}

Outcome<> stage(const ov_store::Store& store, std::string_view job_id, std::string_view asset_id, const json& source,
              const utility_gate::Decision& gate) {
    const bool utility = utility_flag(source, gate);
    json review = compact(asset_id, source);
    // The evidence is copied in with the flag, so a review enabled here also carries what it rests
    // on.
    if (utility) {
        review["utilityEvidence"] = signal(source, "isUtility");
        review["utilityReviewEnabled"] = true;
    }
    // The evidence is built only to learn whether the photo can take part in similarity grouping;
    // the result itself is discarded.
    const bool similarity = evidence(asset_id, source).has_value();
    OV_TRY(store.put_photo_member(job_id, asset_id, source, review, similarity, quality_flag(source)));
    // Called for false as well as true, so staging a member again also passes on that it no longer
    // qualifies. It is not reached when storing the member fails.
    OV_TRY(store.set_photo_utility(job_id, asset_id, utility));
    return {};
}

}  // namespace

// Uses the process-wide gate; put_with_gate runs the same steps with a gate the test supplies.
Outcome<> put(const ov_store::Store& store, std::string_view job_id, std::string_view asset_id, const json& source) {
    return stage(store, job_id, asset_id, source, utility_gate::decision());
}

// Turns a record into the photo that index_keys works on. Videos and records without a usable,
// decodable print from a named provider give none, while a missing capture time or appearance only
// leaves that field empty.
std::optional<ph::SimilarityPhoto> evidence(std::string_view asset_id, const json& source) {
    if (photo_values::is_video(source)) return std::nullopt;
    auto read = ph::VisionEvidence<ph::FeaturePrint>::deserialize(signal(source, "featurePrint"));
    if (!read || !*read) return std::nullopt;
    // A reference into the read result, moved out only after all checks have passed.
    ph::VisionEvidence<ph::FeaturePrint>& print = **read;
    if (print.provider.empty() || print.provider.size() > kMaxProviderBytes || !print.usable()) return std::nullopt;
    if (!print.value->elements()) return std::nullopt;

    ph::SimilarityPhoto photo;
    photo.asset_id = asset_id;
    if (const json* t = at(source, "creationTime"); t && t->is_number()) {
        const double seconds = t->get<double>();
        // A time that is not finite is dropped and the photo is kept, so it is then keyed as
        // undated.
        if (std::isfinite(seconds)) photo.capture_time = seconds;
    }
    photo.feature = std::move(print);
    // Any list length is accepted here; levels_of in the key code is what insists on the full
    // signature.
    photo.appearance = appearance(source);
    return photo;
}

std::optional<std::vector<std::uint8_t>> appearance(const json& record) {
    return photo_values::byte_list(at(record, "appearance"));
}

namespace testing {

Outcome<> put_with_gate(const ov_store::Store& store, std::string_view job_id, std::string_view asset_id,
                      const json& source, const utility_gate::Decision& gate) {
    return stage(store, job_id, asset_id, source, gate);
}

}  // namespace testing

}  // namespace ov_ffi::photo_jobs
