/*
 * Chooses a default hashing thread count, implements the shared folder chain, and turns scan
 * events into JSON and back. A ParentChain is a linked list running from the innermost folder
 * outwards, whose links are shared between chains and freed by reference count. An event is one
 * flat JSON object holding the common members, a type and the fields of that type. Reading
 * therefore goes over the text twice: once to find the type, then again to fill the matching
 * variant.
 */
#include <ov_scan/records.hpp>

#include <sched.h>
#include <thread>

namespace ov_scan {

std::size_t default_hash_concurrency() noexcept {
    std::size_t n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask comes first, so a scan confined to 2 CPUs of a 16-CPU machine gets 2
    // threads. If the call fails, n stays 0 and the next source is tried; hardware_concurrency may
    // itself return 0.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) return 4;
    return n < 32 ? n : 32;
}

ParentChain::ParentChain(const std::vector<ScanFile>& outermost_first) {
    // Each step puts a new link on top of the chain so far, so the last file in the list ends up
    // as back().
    for (const auto& file : outermost_first) *this = then(file);
}

ParentChain::ParentChain(const ParentChain& other) noexcept : last_(other.last_) {
    // Relaxed order is enough: the other chain holds this link during the copy, so the count
    // cannot reach zero meanwhile.
    if (last_ != nullptr) last_->holders.fetch_add(1, std::memory_order_relaxed);
}

ParentChain::~ParentChain() {
    // Whoever drops the last hold on a link owns it alone, and with it one
    // hold on the link above.
    for (const Link* link = last_; link != nullptr && link->holders.fetch_sub(1, std::memory_order_acq_rel) == 1;) {
        // The upper link must be read before the delete frees it. Walking up in a loop rather than
        // recursing keeps stack use constant however deep the chain is.
        const Link* up = link->up;
        delete link;
        link = up;
    }
}

ParentChain ParentChain::then(ScanFile file) const {
    ParentChain out;
    // The link is allocated before the count is raised, so a failed allocation leaves the old
    // chain untouched. The extra hold below belongs to the new link's up pointer; this chain keeps
    // its own.
    out.last_ = new Link{std::move(file), last_, size() + 1};
    if (last_ != nullptr) last_->holders.fetch_add(1, std::memory_order_relaxed);
    return out;
}

std::size_t ParentChain::size() const noexcept { return last_ == nullptr ? 0 : last_->depth; }

// The chain must not be empty, because last_ is dereferenced unchecked.
const ScanFile& ParentChain::back() const noexcept { return last_->file; }

std::vector<const ScanFile*> ParentChain::folders() const {
    // Links lead from the innermost folder outwards, so the list is filled from its end to come
    // out outermost first. The pointers refer into the links and stay valid only while some chain
    // holds them.
    std::vector<const ScanFile*> out(size());
    std::size_t i = out.size();
    for (const Link* link = last_; link != nullptr; link = link->up) out[--i] = &link->file;
    return out;
}

bool ParentChain::operator==(const ParentChain& other) const noexcept {
    if (size() != other.size()) return false;
    // Equal sizes mean both sides run out together. Reaching a shared link ends the comparison
    // early, since everything above it is the same.
    for (const Link *a = last_, *b = other.last_; a != b; a = a->up, b = b->up)
        if (a->file != b->file) return false;
    return true;
}

std::string identity_json(const FileIdentity& identity) {
    // Only numbers: writing cannot fail.
    return ov_json::write(identity).value_or(std::string{});
}

std::expected<std::string, std::string> write_event(const ScanEvent& event) { return ov_json::write(event); }

std::expected<ScanEvent, std::string> read_event(std::string_view text) { return ov_json::read<ScanEvent>(text); }

}  // namespace ov_scan

namespace ov_json {

void Codec<ov_scan::ParentChain>::read(Reader& r, ov_scan::ParentChain& v) {
    std::vector<ov_scan::ScanFile> files;
    Codec<std::vector<ov_scan::ScanFile>>::read(r, files);
    v = ov_scan::ParentChain(files);
}

void Codec<ov_scan::ParentChain>::write(Writer& w, const ov_scan::ParentChain& v) {
    Writer::Scope scope(w);
    w.begin_array();
    // folders() gives the outermost folder first, the order in which the constructor used by read
    // expects them.
    for (const ov_scan::ScanFile* file : v.folders()) {
        w.element();
        Codec<ov_scan::ScanFile>::write(w, *file);
    }
    w.end_array();
}

namespace {

using ov_scan::EventData;
using ov_scan::ScanEvent;
using Variant = EventData::Variant;
constexpr std::size_t kVariants = std::variant_size_v<Variant>;

constexpr std::string_view kEventName = "struct ScanEvent";

template <std::size_t I>
using Alt = std::variant_alternative_t<I, Variant>;

std::string expected_variants() {
    std::string out;
    detail::for_each_index(
        [&](auto I) {
            if (!out.empty()) out += ", ";
            out += '`';
            out += RecordTraits<Alt<I.value>>::type;
            out += '`';
        },
        std::make_index_sequence<kVariants>{});
    return out;
}

// First pass: only the `type` member, so the variant is known before its keys.
std::size_t find_variant(std::string_view text) {
    Reader r(text);
    r.push_context(kEventName);
    if (r.peek() != '{') r.fail_type(kEventName);
    r.begin_object();
    std::optional<std::string> type;
    std::string key;
    while (r.next_member(key)) {
        if (key != "type") {
            r.skip_value();
            continue;
        }
        // The scan goes on after the type is found, so that a second one later in the object is
        // refused.
        if (type) r.fail("duplicate field `type`");
        if (r.peek() != '"') r.fail_type("variant identifier");
        type = r.read_string();
    }
    if (!type) r.fail("missing field `type`");
    // One past the last valid index stands for "not found"; the code after a failed check relies
    // on fail not returning.
    std::size_t index = kVariants;
    detail::for_each_index(
        [&](auto I) {
            if (index == kVariants && RecordTraits<Alt<I.value>>::type == *type) index = I.value;
        },
        std::make_index_sequence<kVariants>{});
    if (index == kVariants) r.fail("unknown variant `" + *type + "`, expected one of " + expected_variants());
    return index;
}

// Fills ev from the flat object, with V as the variant already chosen. Common members go straight
// into ev while the variant's fields gather in v, which is moved in only after every check has
// passed. Unknown members are skipped.
template <class V>
void read_flat(std::string_view text, bool whole, ScanEvent& ev) {
    using Traits = RecordTraits<V>;
    constexpr auto& fields = Traits::fields;
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    V v{};
    std::array<bool, count> seen{};
    bool seen_version = false, seen_job = false, seen_elapsed = false;
    Reader r(text);
    r.push_context(kEventName);
    r.begin_object();
    std::string key;
    auto once = [&](bool& flag) {
        if (flag) r.fail("duplicate field `" + key + "`");
        flag = true;
    };
    while (r.next_member(key)) {
        if (key == "protocolVersion") {
            once(seen_version);
            Codec<std::uint32_t>::read(r, ev.protocol_version);
        } else if (key == "jobId") {
            once(seen_job);
            Codec<std::string>::read(r, ev.job_id);
        } else if (key == "elapsedMs") {
            once(seen_elapsed);
            Codec<std::uint64_t>::read(r, ev.elapsed_ms);
        } else if (key == "type") {
            r.skip_value();  // checked by the first pass
        } else {
            bool matched = false;
            detail::for_each_index(
                [&](auto I) {
                    const auto& f = std::get<I.value>(fields);
                    if (matched || key != f.name) return;
                    matched = true;
                    // Errors inside a variant's field are reported against the variant's own type,
                    // while the common members stay under the event's name.
                    r.push_context(Traits::name);
                    if (seen[I.value]) r.fail("duplicate field `" + key + "`");
                    seen[I.value] = true;
                    using M = typename detail::member_type<std::remove_cvref_t<decltype(f)>>::type;
                    Codec<M>::read(r, v.*(f.member));
                    r.pop_context();
                },
                std::make_index_sequence<count>{});
            if (!matched) r.skip_value();
        }
    }
    if (!seen_version) r.fail("missing field `protocolVersion`");
    if (!seen_job) r.fail("missing field `jobId`");
    if (!seen_elapsed) r.fail("missing field `elapsedMs`");
    r.push_context(Traits::name);
    detail::for_each_index(
        [&](auto I) {
            const auto& f = std::get<I.value>(fields);
            // An absent field that may be missing keeps the value it got from V v{}.
            if (!seen[I.value] && !(f.flags & kMayBeMissing)) r.fail("missing field `" + std::string(f.name) + "`");
        },
        std::make_index_sequence<count>{});
    r.pop_context();
    if (whole) r.finish();
    ev.data.value = std::move(v);
}

void read_event_text(std::string_view text, bool whole, ScanEvent& ev) {
    const std::size_t index = find_variant(text);
    detail::for_each_index(
        [&](auto I) {
            // Turns the run-time index into a compile-time type: every index is compared, but only
            // the matching one runs its read_flat.
            if (I.value == index) read_flat<Alt<I.value>>(text, whole, ev);
        },
        std::make_index_sequence<kVariants>{});
}

}  // namespace

void Codec<ScanEvent>::read(Reader& r, ScanEvent& v) {
    // The context covers the type check alone, since the second pass creates its own Reader and
    // pushes the name there.
    r.push_context(kEventName);
    if (r.peek() != '{') r.fail_type(kEventName);
    r.pop_context();
    read_event_text(r.raw_value(), false, v);
}

void Codec<ScanEvent>::write(Writer& w, const ScanEvent& v) {
    Writer::Scope scope(w);
    w.begin_object();
    w.key("protocolVersion");
    w.unsigned_number(v.protocol_version);
    w.key("jobId");
    w.string(v.job_id);
    w.key("elapsedMs");
    w.unsigned_number(v.elapsed_ms);
    std::visit(
        [&](const auto& data) {
            using V = std::remove_cvref_t<decltype(data)>;
            w.key("type");
            w.string(RecordTraits<V>::type);
            constexpr auto& fields = RecordTraits<V>::fields;
            constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
            detail::for_each_index(
                [&](auto I) {
                    const auto& f = std::get<I.value>(fields);
                    using M = typename detail::member_type<std::remove_cvref_t<decltype(f)>>::type;
                    // Every field is written, including those that reading would accept as
                    // missing.
                    w.key(f.name);
                    Codec<M>::write(w, data.*(f.member));
                },
                std::make_index_sequence<count>{});
        },
        v.data.value);
    w.end_object();
}

}  // namespace ov_json
