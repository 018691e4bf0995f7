#pragma once
// Engine answers made ready where they arrive: decoded and turned into
// platform maps on the thread that posts the reply, so the interface thread
// that reads them only looks them up and sends them on.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "orvane_engine/api/dto.hpp"
#include "platform/channel/value.hpp"

namespace orvane_engine {

// One stored event with its payload's map.
struct MappedEvent {
    std::uint64_t sequence = 0;
    std::string type;
    platform::channel::Map payload;
    // Set, instead of the payload, when its map cannot be made: the pass
    // that reaches this event fails there, after the events before it.
    std::exception_ptr failure;
};
using MappedEvents = std::vector<MappedEvent>;

// A finding as an observation keeps it: the map is made from the record
// alone, so the record's digest tells a changed finding.
struct MappedFinding {
    std::string id;
    std::uint64_t digest = 0;
    platform::channel::Map map;
};

struct MappedFindingChanges {
    std::uint64_t mark = 0;
    bool complete = false;
    std::vector<MappedFinding> findings;
    std::vector<std::string> removed;
    // The first finding whose map could not be made: nothing of the answer
    // may be sent then.
    std::exception_ptr failure;
};

// The answers a cleanup, a restore and the activity page wait for, as the
// facade hands them on: a plan of tens of thousands of entries is mapped
// where it arrives, not on the interface thread.
struct MappedCleanupPlan {
    platform::channel::Map map;
};
struct MappedRestorePlan {
    platform::channel::Map map;
};
struct MappedRecovery {
    platform::channel::Map map;
};
// A recovery's map without its items: what a cleanup's result takes of it.
struct MappedRecoveryAccounting {
    platform::channel::Map map;
};
struct MappedHistory {
    std::vector<platform::channel::Map> sessions;
};

std::uint64_t record_digest(const dto::Finding& record);
MappedFinding map_finding(dto::Finding&& record);
MappedEvents map_events(const dto::List<dto::Event>& events);
MappedFindingChanges map_changes(const dto::FindingChanges& changes);
MappedCleanupPlan map_plan(const dto::CleanupPlan& plan);
MappedRestorePlan map_restore_plan(const dto::RestorePlan& plan);
MappedRecovery map_recovery(const dto::Recovery& recovery);
MappedHistory map_history(const dto::List<dto::HistorySession>& sessions);

}  // namespace orvane_engine

namespace orvane_engine::wire {

class Reader;
// Each record is mapped soon after it is read, so the records of a large
// answer never exist all at once; a large findings answer is read and
// mapped on this thread and one helper, in blocks, and arrives in order.
void read(Reader& r, MappedEvents& v);
void read(Reader& r, MappedFindingChanges& v);
// The record's long list mapped entry by entry as it is read, then the rest.
void read(Reader& r, MappedCleanupPlan& v);
void read(Reader& r, MappedRestorePlan& v);
void read(Reader& r, MappedRecovery& v);
// The items only skipped through, never read into records or maps.
void read(Reader& r, MappedRecoveryAccounting& v);
void read(Reader& r, MappedHistory& v);

}  // namespace orvane_engine::wire
