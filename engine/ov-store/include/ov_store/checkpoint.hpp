#pragma once
// A job's resumable state: one record per job, stamped with the event it was
// recorded with.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ov_json/record.hpp"

namespace ov_store {

struct Checkpoint {
    std::string job_id;
    std::uint64_t revision = 0;  // sequence of the event written in the same call
    nlohmann::json payload;      // the caller's; opaque here
    bool revalidation_required = true;

    bool operator==(const Checkpoint&) const = default;
};

}  // namespace ov_store

template <>
struct ov_json::RecordTraits<ov_store::Checkpoint> {
    using T = ov_store::Checkpoint;
    static constexpr std::string_view name = "struct Checkpoint";
    static constexpr auto fields =
        std::make_tuple(field("job_id", &T::job_id), field("revision", &T::revision), field("payload", &T::payload),
                        field("revalidation_required", &T::revalidation_required));
};
