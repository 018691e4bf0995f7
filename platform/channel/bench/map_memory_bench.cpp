// Heap bytes of finding maps made the way the user interface's decoder makes
// them: the finding from a copy of the last map of its shape with its values
// set in place and its repeated texts shared, the identity from a copy of one
// made map, the snapshot entry by entry, and parent folders shared between the
// files of a folder. Prints bytes per finding, all parts together and each
// part made on its own, counted from malloc's own bookkeeping (so headers and
// rounding are in).
//
//   platform_channel_map_memory_bench [findings]

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/channel/value.hpp"

namespace pc = platform::channel;
using pc::Map;
using pc::Value;

namespace {

constexpr const char* kIdentityKeys[] = {"device", "inode",    "mode",  "flags",   "links",
                                         "size",   "modified", "nanos", "changed", "changeNanos"};

Map identity(std::int64_t inode) {
    static const Map shape = [] {
        Map m;
        m.reserve(10);
        for (const char* key : kIdentityKeys) m.append(key, Value::int64(0));
        return m;
    }();
    Map m = shape;
    std::int64_t n = 2049;
    for (auto entry : m) *entry.value.get_int64() = n++ + inode;
    return m;
}

Map snapshot(const Map& root, std::size_t i) {
    Map m;
    m.reserve(4);
    m.append("root", root);
    m.append("fingerprint", "fp-" + std::to_string(i));
    m.append("bytes", Value::int64(1234567 + static_cast<std::int64_t>(i)));
    m.append("count", Value::int64(1));
    return m;
}

std::string folder_of(std::size_t i) { return "/home/someone/Documents/Projects/photos-" + std::to_string(i / 20); }

Value parents(std::size_t i) {
    pc::List list;
    list.emplace_back(Map::shared(Map{{"path", folder_of(i)}, {"identity", identity(5000 + i / 20)}}));
    list.emplace_back(Map::shared(Map{{"path", "/home/someone/Documents/Projects"}, {"identity", identity(77)}}));
    return Value(std::move(list));
}

// The finding's keys: the record's extras first, then its typed fields.
Map finding_shape() {
    Map m;
    for (const char* key : {"candidateAction", "reason", "logicalBytes", "owner", "generatedProof", "toolPlan",
                            "visibleFinding", "analysisRoot", "recovery", "requiresFreshValidation", "parents", "id",
                            "title", "category", "action", "tier", "bytes", "bytesKnown", "path", "identity",
                            "snapshot"})
        m.append(key, Value());
    return m;
}

struct Maker {
    Map last = finding_shape();
    Value last_parents;
    std::size_t parents_of = static_cast<std::size_t>(-1);

    Map finding(std::size_t i) {
        const std::string title = "IMG_" + std::to_string(20000 + i) + ".jpg";
        const Map file_identity = Map::shared(identity(static_cast<std::int64_t>(100000 + i)));
        if (parents_of != i / 20) last_parents = parents(i), parents_of = i / 20;
        const std::int64_t bytes = 1234567 + static_cast<std::int64_t>(i);
        const Value values[] = {Value("trash"),
                                Value("A large personal file; review it before removing it."),
                                Value::int64(bytes),
                                Value(),
                                Value(),
                                Value(),
                                Value(true),
                                Value(false),
                                Value("trash"),
                                Value(true),
                                last_parents,
                                Value("file-" + std::to_string(i * 0x9E3779B97F4A7C15ull)),
                                Value(title),
                                Value("Personal files"),
                                Value("trash"),
                                Value("review"),
                                Value::int64(bytes),
                                Value(true),
                                Value(folder_of(i) + "/" + title),
                                Value(file_identity),
                                Value(snapshot(file_identity, i))};
        Map m = last;
        std::size_t at = 0;
        for (auto entry : m) {
            const Value& v = values[at++];
            // a text equal to the last finding's is kept, so shared
            if (!(entry.value.is_string() && entry.value == v)) entry.value = v;
        }
        last = m;
        return m;
    }
};

std::size_t in_use() { return mallinfo2().uordblks; }

// Heap bytes per finding of what `keep` holds for each of `count` findings.
double bytes_per_finding(std::size_t count, const std::function<Value(Maker&, std::size_t)>& keep) {
    Maker maker;
    std::vector<Value> kept;
    kept.reserve(count);
    const std::size_t before = in_use();
    for (std::size_t i = 0; i < count; ++i) kept.push_back(keep(maker, i));
    maker = Maker();
    return static_cast<double>(in_use() - before) / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 37640;
    std::printf("findings %zu, heap bytes per finding\n", count);
    std::printf("  finding map with its parts: %.1f\n",
                bytes_per_finding(count, [](Maker& m, std::size_t i) { return Value(m.finding(i)); }));
    std::printf("  identity map alone:         %.1f\n", bytes_per_finding(count, [](Maker&, std::size_t i) {
                    return Value(identity(static_cast<std::int64_t>(i)));
                }));
    std::printf("  snapshot map alone:         %.1f\n", bytes_per_finding(count, [](Maker&, std::size_t i) {
                    static const Map root = Map::shared(identity(1));
                    return Value(snapshot(root, i));
                }));
    std::printf("  one unique short text:      %.1f\n", bytes_per_finding(count, [](Maker&, std::size_t i) {
                    return Value("IMG_" + std::to_string(20000 + i));
                }));
    std::printf("  one unique 60-byte text:    %.1f\n", bytes_per_finding(count, [](Maker&, std::size_t i) {
                    return Value(folder_of(i) + "/IMG_" + std::to_string(20000 + i) + ".jpg");
                }));
    return 0;
}
