#include <array>
#include <limits>
#include <type_traits>
#include <vector>

#include "typed_contract_parts.hpp"

// The maps of findings and of the identities and snapshots they carry: made
// by the ten thousand, so built from remembered shapes where they can be.
namespace orvane_engine::typed_contract {

using namespace detail;

// Every value of an identity is an int64 unless an unsigned one is past the
// signed range: a copy of one made map takes its keys without building them,
// and the numbers are stored in place.
Map FileIdentityContract::toPlatformMap(const dto::FileIdentity& r) {
    static const Map shape = [] {
        Map m;
        m.reserve(10);
        for (const char* key :
             {"device", "inode", "mode", "flags", "links", "size", "modified", "nanos", "changed", "changeNanos"})
            m.append(key, Value::int64(0));
        return m;
    }();
    Map m = shape;
    auto entry = m.begin();
    const auto put = [&entry](auto n) {
        Value& v = (entry++)->value;
        if constexpr (std::is_same_v<decltype(n), std::uint64_t>) {
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                v = Value::uint64(n);
                return;
            }
        }
        *v.get_int64() = static_cast<std::int64_t>(n);
    };
    put(r.device);
    put(r.inode);
    put(r.mode);
    put(r.flags);
    put(r.links);
    put(r.size);
    put(r.modified);
    put(r.nanos);
    put(r.changed);
    put(r.changeNanos);
    return m;
}

namespace {

Map snapshot_map(const dto::Snapshot& r, Map root) {
    Map m;
    m.reserve(4);
    m.append("root", std::move(root));
    m.append("fingerprint", text(r.fingerprint));
    m.append("bytes", u64(r.bytes));
    m.append("count", u64(r.count));
    return m;
}

}  // namespace

Map SnapshotContract::toPlatformMap(const dto::Snapshot& r) {
    return snapshot_map(r, FileIdentityContract::toPlatformMap(r.root));
}

namespace {

// A file's snapshot has the file itself as its root: the finding's identity
// map and the snapshot's root then share one set of entries.
struct IdentityMaps {
    Map identity;
    Map snapshot;
};
IdentityMaps identity_maps(const dto::Finding& r) {
    IdentityMaps out;
    if (r.identity) out.identity = FileIdentityContract::toPlatformMap(*r.identity);
    if (r.snapshot) {
        if (r.identity && r.snapshot->root == *r.identity) {
            out.identity = Map::shared(std::move(out.identity));
            out.snapshot = snapshot_map(*r.snapshot, out.identity);
        } else {
            out.snapshot = SnapshotContract::toPlatformMap(*r.snapshot);
        }
    }
    return out;
}

// Setters of a value in place that keep its storage when it already holds
// the kind; any other kind is replaced. A text equal to the one held keeps
// it: the last finding of a shape left its texts there, and a finding that
// repeats one shares it.
void put_text(Value& v, std::string&& text) {
    if (const std::string* s = std::as_const(v).get_string(); s == nullptr || *s != text) v = Value(std::move(text));
}
void put_text(Value& v, std::string_view text) {
    if (const std::string* s = std::as_const(v).get_string(); s == nullptr || *s != text) v = Value(text);
}
// Any other value taken from the record's extras: kept when equal.
void put_read(Value& v, Value&& read) {
    if (!(v == read)) v = std::move(read);
}
void put_u64(Value& v, std::uint64_t n) {
    auto* stored = v.get_int64();
    if (stored != nullptr && n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        *stored = static_cast<std::int64_t>(n);
    else
        v = u64(n);
}
void put_bool(Value& v, bool b) {
    if (auto* stored = v.get_bool()) *stored = b;
    else v = Value(b);
}
void put_map(Value& v, Map&& m) {
    if (Map* stored = v.get_map()) *stored = std::move(m);
    else v = Value(std::move(m));
}

constexpr unsigned optional_fields(const dto::Finding& r) {
    return (r.path ? 1u : 0u) | (r.identity ? 2u : 0u) | (r.snapshot ? 4u : 0u);
}

// The keys of the last few finding maps made on this thread whose extras
// hold no typed key, with the last values of each (maps left empty): a
// finding whose extras have the same keys in the same order, and the same
// optional fields, starts from a copy of one and has its values set in
// place, far cheaper than appending entry by entry; the values it repeats
// it shares with the findings before it.
struct FindingShape {
    Map map;
    std::size_t extras = 0;
    unsigned optionals = 0;
    bool known = false;

    // Holds the texts and lists of the map just made, for the next finding
    // of this shape to share where it repeats them.
    void keep_texts(const Map& made) {
        auto entry = map.begin();
        for (const auto& made_entry : made) {
            Value& kept = (entry++)->value;
            if (made_entry.value.is_string() || made_entry.value.is_list()) kept = made_entry.value;
        }
    }
};

struct FindingShapes {
    std::array<FindingShape, 4> shapes;
    std::size_t next = 0;
    std::vector<Value> values;  // the extras values being read

    // Replaces the oldest shape with that of `made`.
    void remember(const Map& made, std::size_t extras_count, unsigned fields) {
        FindingShape& shape = shapes[next];
        next = (next + 1) % shapes.size();
        shape.map = Map();
        shape.map.reserve(made.size());
        for (const auto& entry : made) {
            const Value& v = entry.value;
            // maps are made anew for each finding; texts, lists and the rest are shared when repeated
            Value kept = v.is_map() ? Value(Map()) : v;
            shape.map.append(entry.key, std::move(kept));
        }
        shape.extras = extras_count;
        shape.optionals = fields;
        shape.known = true;
    }
};

// One for the maps made from kept records and those made from records given up.
FindingShapes& finding_shapes() {
    thread_local FindingShapes shapes;
    return shapes;
}

// Findings arrive by the ten thousand: one allocation for the map, no search
// for a typed key unless the extras hold one, and the record's texts moved
// when the record is not needed afterwards.
template <class R>
Map finding_map(R&& r) {
    auto give = [](auto& field) {
        if constexpr (std::is_const_v<std::remove_reference_t<R>>) return std::string(field);
        else return std::string(std::move(field));
    };
    FindingShapes& shapes = finding_shapes();
    const unsigned fields = optional_fields(r);
    for (FindingShape& shape : shapes.shapes) {
        if (!shape.known || shape.optionals != fields || r.extras.size() > kMaxExtrasBytes) continue;
        if (extras_values_for(r.extras, shape.map, shape.extras, shapes.values)) {
            Map m = shape.map;
            auto entry = m.begin();
            for (Value& v : shapes.values) put_read((entry++)->value, std::move(v));
            put_text((entry++)->value, give(r.id));
            put_text((entry++)->value, give(r.title));
            put_text((entry++)->value, give(r.category));
            put_text((entry++)->value, dto::word(r.action));
            put_text((entry++)->value, dto::word(r.tier));
            put_u64((entry++)->value, r.bytes);
            put_bool((entry++)->value, r.bytesKnown);
            if (r.path) put_text((entry++)->value, give(*r.path));
            IdentityMaps maps = identity_maps(r);
            if (r.identity) put_map((entry++)->value, std::move(maps.identity));
            if (r.snapshot) put_map((entry++)->value, std::move(maps.snapshot));
            shape.keep_texts(m);
            return m;
        }
    }
    bool overlap = false;
    Map m = extras_for(r.extras,
                       {"id", "title", "category", "action", "tier", "bytes", "bytesKnown", "path", "identity",
                        "snapshot"},
                       7 + r.path.has_value() + r.identity.has_value() + r.snapshot.has_value(), overlap);
    const std::size_t extras_count = m.size();
    Typed t(m, overlap);
    t.put("id", give(r.id));
    t.put("title", give(r.title));
    t.put("category", give(r.category));
    t.put("action", Value(dto::word(r.action)));
    t.put("tier", Value(dto::word(r.tier)));
    t.put("bytes", u64(r.bytes));
    t.put("bytesKnown", r.bytesKnown);
    if (r.path) t.put("path", give(*r.path));
    IdentityMaps maps = identity_maps(r);
    if (r.identity) t.put("identity", std::move(maps.identity));
    if (r.snapshot) t.put("snapshot", std::move(maps.snapshot));
    if (!overlap) shapes.remember(m, extras_count, fields);
    return m;
}

}  // namespace

Map FindingContract::toPlatformMap(const dto::Finding& r) { return finding_map(r); }
Map FindingContract::toPlatformMap(dto::Finding&& r) { return finding_map(std::move(r)); }

}  // namespace orvane_engine::typed_contract
