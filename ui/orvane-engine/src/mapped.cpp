#include "orvane_engine/mapped.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "orvane_engine/typed_contract.hpp"
#include "orvane_engine/wire.hpp"

namespace orvane_engine {

namespace {

namespace tc = typed_contract;

// Eight bytes a step, each step multiplied in and mixed, with a final mix; it
// only tells one version of a record from another within a run.
class Digest {
public:
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (; size >= 8; p += 8, size -= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            step(word);
        }
        if (size > 0) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, size);
            step(word ^ (static_cast<std::uint64_t>(size) << 56));
        }
    }
    template <class T>
    void pod(const T& v) {
        bytes(&v, sizeof v);
    }
    void text(const std::string& s) {
        pod(static_cast<std::uint64_t>(s.size()));
        bytes(s.data(), s.size());
    }
    std::uint64_t finish() const {
        std::uint64_t z = h_;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

private:
    void step(std::uint64_t word) {
        h_ = std::rotl(h_ ^ (word * 0x9e3779b97f4a7c15ULL), 29) * 0xbf58476d1ce4e5b9ULL;
    }
    std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

MappedEvent map_event(const dto::Event& event) {
    MappedEvent out;
    out.sequence = event.sequence;
    out.type = event.payload.type;
    try {
        out.payload = tc::EventPayloadContract::toPlatformMap(event.payload);
    } catch (...) {
        out.failure = std::current_exception();
    }
    return out;
}

// Adds one finding's map; after a failure the rest are only read.
void add_finding(MappedFindingChanges& out, dto::Finding&& record) {
    if (out.failure) return;
    try {
        out.findings.push_back(map_finding(std::move(record)));
    } catch (...) {
        out.failure = std::current_exception();
    }
}

}  // namespace

std::uint64_t record_digest(const dto::Finding& r) {
    Digest d;
    d.text(r.id);
    d.text(r.title);
    d.pod(r.path.has_value());
    if (r.path) d.text(*r.path);
    d.text(r.category);
    d.pod(r.action);
    d.pod(r.tier);
    d.pod(r.bytes);
    d.pod(r.bytesKnown);
    auto identity = [&d](const dto::FileIdentity& i) {
        d.pod(i.device), d.pod(i.inode), d.pod(i.mode), d.pod(i.links), d.pod(i.size);
        d.pod(i.modified), d.pod(i.nanos), d.pod(i.changed), d.pod(i.changeNanos), d.pod(i.flags);
    };
    d.pod(r.identity.has_value());
    if (r.identity) identity(*r.identity);
    d.pod(r.snapshot.has_value());
    if (r.snapshot) {
        identity(r.snapshot->root);
        d.text(r.snapshot->fingerprint);
        d.pod(r.snapshot->bytes);
        d.pod(r.snapshot->count);
    }
    d.text(r.extras);
    return d.finish();
}

MappedFinding map_finding(dto::Finding&& record) {
    MappedFinding out;
    out.digest = record_digest(record);
    out.id = record.id;
    out.map = tc::FindingContract::toPlatformMap(std::move(record));
    return out;
}

MappedEvents map_events(const dto::List<dto::Event>& events) {
    MappedEvents out;
    out.reserve(events.size());
    for (const dto::Event& event : events) out.push_back(map_event(event));
    return out;
}

MappedFindingChanges map_changes(const dto::FindingChanges& changes) {
    MappedFindingChanges out;
    out.mark = changes.mark;
    out.complete = changes.complete;
    out.findings.reserve(changes.findings.size());
    for (dto::Finding record : changes.findings) add_finding(out, std::move(record));
    out.removed = changes.removed.items();
    return out;
}

MappedCleanupPlan map_plan(const dto::CleanupPlan& plan) { return {tc::CleanupPlanContract::toPlatformMap(plan)}; }

MappedRestorePlan map_restore_plan(const dto::RestorePlan& plan) {
    return {tc::RestorePlanContract::toPlatformMap(plan)};
}

MappedRecovery map_recovery(const dto::Recovery& recovery) { return {tc::RecoveryContract::toPlatformMap(recovery)}; }

MappedHistory map_history(const dto::List<dto::HistorySession>& sessions) {
    MappedHistory out;
    out.sessions.reserve(sessions.size());
    for (const auto& session : sessions) out.sessions.push_back(tc::HistoryContract::toPlatformMap(session));
    return out;
}

}  // namespace orvane_engine

namespace orvane_engine::wire {

namespace {

// Skipping a value reads only its counts, flags and sizes: where the records
// of a list begin is known before any of them is decoded.
void skip(Reader& r, std::type_identity<std::string>) {
    const std::size_t n = r.count(1, "text byte");
    r.take(n, "a text");
}
template <class N>
    requires(std::is_arithmetic_v<N> || std::is_enum_v<N>)
void skip(Reader& r, std::type_identity<N>) {
    r.take(sizeof(N), "a number");
}
#define OV_RECORD(ns, Name) inline void skip(Reader& r, std::type_identity<orvane_engine::ns::Name>);
#include "ov_bridge/api/interface_each.hpp"
template <class T>
void skip(Reader& r, std::type_identity<std::optional<T>>) {
    if (*r.take(1, "a presence flag") != 0) skip(r, std::type_identity<T>{});
}
template <class T>
void skip(Reader& r, std::type_identity<dto::List<T>>) {
    const std::size_t n = r.count(min_bytes<T>(), "list");
    for (std::size_t i = 0; i < n; ++i) skip(r, std::type_identity<T>{});
}
#define OV_RECORD(ns, Name)                                             \
    inline void skip(Reader& r, std::type_identity<orvane_engine::ns::Name>) { \
        using Record = orvane_engine::ns::Name;
#define OV_FIELD(Type, field) skip(r, std::type_identity<decltype(Record::field)>{});
#define OV_RECORD_END(ns, Name) }
#include "ov_bridge/api/interface_each.hpp"

// A large answer is first skipped through, which finds where each block of
// records begins; this thread and one helper then take blocks in turn and
// read and map each into its own slots, so the engine's order stays and
// each thread frees only what it allocated. Failures count as in a reading
// one by one: the first block's reading failure fails the reply, else the
// first finding that could not be mapped ends the answer there.
constexpr std::size_t kBlock = 1024;
constexpr std::size_t kSplitFrom = 2 * kBlock;

class SplitMapping {
public:
    SplitMapping(MappedFindingChanges& out, std::size_t n) : out_(out), n_(n) {}

    // False, with `r` where it was, when the skipping fails: the reading
    // one by one then meets that failure as it would.
    bool run(Reader& r) {
        const Reader start = r;
        try {
            for (std::size_t i = 0; i < n_; ++i) {
                if (i % kBlock == 0) blocks_.push_back(Block{r, {}, {}, 0});
                skip(r, std::type_identity<dto::Finding>{});
            }
        } catch (const WireError&) {
            r = start;
            return false;
        }
        out_.findings.resize(n_);
        std::thread helper;
        try {
            helper = std::thread([this] { work(); });
        } catch (...) {
            // no thread: this one takes every block
        }
        work();
        if (helper.joinable()) helper.join();
        for (const Block& block : blocks_)
            if (block.unreadable) std::rethrow_exception(block.unreadable);
        for (const Block& block : blocks_) {
            if (!block.unmappable) continue;
            out_.failure = block.unmappable;
            out_.findings.resize(block.failed_at);
            break;
        }
        return true;
    }

private:
    struct Block {
        Reader at;
        std::exception_ptr unreadable;
        std::exception_ptr unmappable;
        std::size_t failed_at = 0;
    };

    void work() noexcept {
        for (std::size_t b; (b = next_.fetch_add(1, std::memory_order_relaxed)) < blocks_.size();) take(b);
    }

    void take(std::size_t b) noexcept {
        Block& block = blocks_[b];
        const std::size_t end = std::min(n_, (b + 1) * kBlock);
        try {
            for (std::size_t i = b * kBlock; i < end; ++i) {
                dto::Finding record;
                read(block.at, record);
                if (block.unmappable) continue;  // the rest is only read
                try {
                    out_.findings[i] = map_finding(std::move(record));
                } catch (...) {
                    block.unmappable = std::current_exception();
                    block.failed_at = i;
                }
            }
        } catch (...) {
            block.unreadable = std::current_exception();
        }
    }

    MappedFindingChanges& out_;
    std::size_t n_;
    std::vector<Block> blocks_;
    std::atomic<std::size_t> next_{0};
};

platform::channel::Value read_entries(Reader& r) {
    const std::size_t n = r.count(min_bytes<dto::CleanupEntry>(), "list");
    platform::channel::List out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        dto::CleanupEntry entry;
        read(r, entry);
        out.emplace_back(tc::CleanupEntryContract::toPlatformMap(entry));
    }
    return platform::channel::Value(std::move(out));
}

}  // namespace

void read(Reader& r, MappedEvents& v) {
    const std::size_t n = r.count(min_bytes<dto::Event>(), "list");
    v.clear();
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        dto::Event event;
        read(r, event);
        v.push_back(map_event(event));
    }
}

void read(Reader& r, MappedFindingChanges& v) {
    read(r, v.mark);
    read(r, v.complete);
    const std::size_t n = r.count(min_bytes<dto::Finding>(), "list");
    v.findings.clear();
    v.failure = nullptr;
    if (n < kSplitFrom || !SplitMapping(v, n).run(r)) {
        v.findings.reserve(n);
        // read a block, then map it: the allocator serves the two kinds of
        // blocks better apart than interleaved
        std::vector<dto::Finding> block;
        block.reserve(std::min(n, kBlock));
        for (std::size_t i = 0; i < n; ++i) {
            read(r, block.emplace_back());
            if (block.size() == kBlock || i + 1 == n) {
                for (dto::Finding& record : block) add_finding(v, std::move(record));
                block.clear();
            }
        }
    }
    dto::Strings removed;
    read(r, removed);
    v.removed = removed.items();
}

// The three answers with a long list of cleanup entries: the list mapped
// record by record as it is read, so it is never held as records and maps
// at once; the rest as the whole record's mapping gives it, the list set in
// the place of its (empty) one. The answer is skipped through first, so a
// fault in its bytes still wins over a record that does not map.
void read(Reader& r, MappedCleanupPlan& v) {
    Reader check = r;
    skip(check, std::type_identity<dto::CleanupPlan>{});
    dto::CleanupPlan plan;
    read(r, plan.cleanupJobId);
    read(r, plan.jobId);
    platform::channel::Value entries = read_entries(r);
    read(r, plan.tools);
    read(r, plan.extras);
    v = map_plan(plan);
    v.map.set("entries", std::move(entries));
}

void read(Reader& r, MappedRestorePlan& v) {
    Reader check = r;
    skip(check, std::type_identity<dto::RestorePlan>{});
    dto::RestorePlan plan;
    read(r, plan.sessionId);
    platform::channel::Value entries = read_entries(r);
    read(r, plan.skipped);
    read(r, plan.requiresNativeNoReplaceMove);
    v = map_restore_plan(plan);
    v.map.set("entries", std::move(entries));
}

// The recovery with its items read by `items`, in their place.
template <class Items>
void read_recovery(Reader& r, platform::channel::Map& v, Items&& items_of) {
    Reader check = r;
    skip(check, std::type_identity<dto::Recovery>{});
    dto::Recovery recovery;
    read(r, recovery.id);
    read(r, recovery.kind);
    read(r, recovery.status);
    read(r, recovery.restorable);
    std::optional<platform::channel::Value> items = items_of(r);
    read(r, recovery.awaitingBytes);
    read(r, recovery.awaitingBytesKnown);
    read(r, recovery.unverifiedAwaitingBytes);
    read(r, recovery.actualReclaimedBytes);
    read(r, recovery.extras);
    v = map_recovery(recovery).map;
    if (items) v.set("items", std::move(*items));
    else v.erase("items");
}

void read(Reader& r, MappedRecovery& v) {
    read_recovery(r, v.map, [](Reader& at) { return std::optional(read_entries(at)); });
}

void read(Reader& r, MappedRecoveryAccounting& v) {
    read_recovery(r, v.map, [](Reader& at) {
        skip(at, std::type_identity<dto::List<dto::CleanupEntry>>{});
        return std::optional<platform::channel::Value>();
    });
}

void read(Reader& r, MappedHistory& v) {
    dto::List<dto::HistorySession> sessions;
    read(r, sessions);
    v = map_history(sessions);
}

}  // namespace orvane_engine::wire
