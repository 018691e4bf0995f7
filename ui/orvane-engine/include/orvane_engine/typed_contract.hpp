#pragma once
// The engine's records as platform maps: string-keyed maps of channel
// values, the one form in which the controller and the screens read engine
// answers. A record with extras starts from its decoded extras object and
// its typed keys are set over it (an existing key keeps its position).
// Unsigned 64-bit values stay exact: past the signed range they keep the
// unsigned kind, which only the channel codec refuses.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orvane_engine/api/dto.hpp"
#include "platform/channel/value.hpp"

namespace orvane_engine::typed_contract {

using platform::channel::Map;
using platform::channel::Value;

// A conversion that cannot be made: extras that are not a JSON object, or a
// member map whose numbers are not numbers.
class ContractError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Map _extras(std::string_view text);
Value _u64(std::uint64_t value);
std::string _cleanupState(dto::CleanupState state);
dto::PhotoSelectionMember selectionMember(const Map& member);
// The text form of a value: "null", "5", "true", "0.5", the text itself, or
// compact JSON for lists and maps.
std::string value_text(const Value& value);

#define ORVANE_CONTRACT(Name, Record)                 \
    struct Name {                                     \
        static Map toPlatformMap(const dto::Record&); \
    };
ORVANE_CONTRACT(EventPayloadContract, EventPayload)
ORVANE_CONTRACT(ScanSummaryContract, ScanSummary)
struct FindingContract {
    static Map toPlatformMap(const dto::Finding&);
    // The same map from a record that is given up: its texts are moved.
    static Map toPlatformMap(dto::Finding&&);
};
ORVANE_CONTRACT(FileIdentityContract, FileIdentity)
ORVANE_CONTRACT(SnapshotContract, Snapshot)
ORVANE_CONTRACT(ResumableScanContract, ResumableScan)
ORVANE_CONTRACT(HistoryContract, HistorySession)
ORVANE_CONTRACT(HistoryItemContract, HistoryItem)
ORVANE_CONTRACT(RecoveryContract, Recovery)
ORVANE_CONTRACT(CleanupEntryContract, CleanupEntry)
ORVANE_CONTRACT(StoredSnapshotContract, StoredSnapshot)
ORVANE_CONTRACT(StoredIdentityContract, StoredIdentity)
ORVANE_CONTRACT(ToolReceiptContract, ToolReceipt)
ORVANE_CONTRACT(CleanupPlanContract, CleanupPlan)
ORVANE_CONTRACT(RestorePlanContract, RestorePlan)
ORVANE_CONTRACT(ResumeContract, ResumeResult)
ORVANE_CONTRACT(CheckpointContract, Checkpoint)
#undef ORVANE_CONTRACT

}  // namespace orvane_engine::typed_contract
