/*
 * Sorts scan records so that the latest update comes first, reading each time stamp tolerantly: a
 * record without a usable one sorts as time 0 instead of failing the sort.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "ov_ffi/scan_jobs.hpp"

namespace ov_ffi::runtime {

namespace {

std::uint64_t updated_ms(const nlohmann::json& record) {
    if (!record.is_object()) return 0;
    const auto it = record.find("updatedMs");
    if (it == record.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // nlohmann stores a parsed 5 as unsigned but a value set from a signed int 5 as signed, so
    // both kinds are read; -5 falls through to 0.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

}  // namespace

void order_resumable_scans(std::vector<nlohmann::json>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const nlohmann::json& a, const nlohmann::json& b) { return updated_ms(a) > updated_ms(b); });
}

}  // namespace ov_ffi::runtime
