/*
 * Maps engine status codes to results: 0 is success, and any other code becomes an error that
 * carries the code and a sentence quoting it.
 */
#include "engine_adapter/engine_calls.hpp"

namespace orvane_engine {

std::string OrvaneEngineCalls::refusal_sentence(std::int32_t code) {
    return "The local engine refused this operation (status " + std::to_string(code) +
           "); its recorded state is retained for revalidation and recovery.";
}

ov_apple::Result<> OrvaneEngineCalls::status(std::int32_t code) {
    if (code == 0) return {};
    return std::unexpected(ov_apple::PlatformError{std::string(kRefusalDomain), code, refusal_sentence(code)});
}

}  // namespace orvane_engine
