// Any bytes, read as each reply the binding decodes: a value or a WireError,
// never a crash, and a value that decodes encodes back to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "orvane_engine/wire.hpp"

namespace {

using namespace orvane_engine;

template <class T>
void check(std::span<const std::uint8_t> bytes) {
    T value;
    try {
        value = wire::decode<T>(bytes);
    } catch (const wire::WireError&) {
        return;
    }
    // booleans read any non-zero byte as true and negative counts as empty,
    // so only a second round must be stable
    const auto once = wire::encode(value);
    if (wire::encode(wire::decode<T>(once)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check<dto::List<dto::Finding>>(bytes);
    check<dto::List<dto::Event>>(bytes);
    check<dto::List<dto::HistorySession>>(bytes);
    check<dto::CleanupPlan>(bytes);
    check<dto::RestorePlan>(bytes);
    check<dto::ResumeResult>(bytes);
    check<dto::Recovery>(bytes);
    check<dto::ToolReceipt>(bytes);
    return 0;
}
