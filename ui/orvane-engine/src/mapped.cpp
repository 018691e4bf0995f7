#include "orvane_engine/mapped.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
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

}  // namespace orvane_engine

namespace orvane_engine::wire {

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
    v.findings.reserve(n);
    // read a block, then map it: the allocator serves the two kinds of
    // blocks better apart than interleaved
    constexpr std::size_t kBlock = 1024;
    std::vector<dto::Finding> block;
    block.reserve(std::min(n, kBlock));
    for (std::size_t i = 0; i < n; ++i) {
        read(r, block.emplace_back());
        if (block.size() == kBlock || i + 1 == n) {
            for (dto::Finding& record : block) add_finding(v, std::move(record));
            block.clear();
        }
    }
    dto::Strings removed;
    read(r, removed);
    v.removed = removed.items();
}

}  // namespace orvane_engine::wire
