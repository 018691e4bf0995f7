/*
 * Writes scan events as JSON lines by two routes that share the descriptor, the closed flag and
 * the gathered digests. write_event() encodes and writes one event at once, repairing or dropping
 * text that is not UTF-8 and counting what was lost. encode() prepares line tails without changing
 * the sink, and write() later adds the envelope and the current time. An event that encode()
 * refuses is handed back whole for the first route. The first failed write closes the sink and
 * cancels the scan; in benchmark mode digests are still gathered after that.
 */
#include <ov_worker/events.hpp>

#include <ov_worker/worker.hpp>

#include <ov_json/record.hpp>
#include <ov_base/utf8.hpp>

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <variant>

namespace ov_worker {
namespace {

using ov_scan::EventData;
using ov_scan::ScanEvent;

bool valid(std::string_view text) { return ov_base::valid_utf8(text); }

// Decides whether write_event() may emit the event untouched. A text field left out here would
// reach emit() unrepaired, where an encoding failure closes the whole output, so this list must
// keep step with make_writable().
bool all_text_valid(const ScanEvent& event) {
    if (!valid(event.job_id)) return false;
    return std::visit(
        [](const auto& data) -> bool {
            using V = std::remove_cvref_t<decltype(data)>;
            if constexpr (std::is_same_v<V, EventData::File> || std::is_same_v<V, EventData::Directory>) {
                return valid(data.file.path);
            } else if constexpr (std::is_same_v<V, EventData::Skipped>) {
                return valid(data.path) && valid(data.reason);
            } else if constexpr (std::is_same_v<V, EventData::Snapshot>) {
                return valid(data.path) && valid(data.snapshot.fingerprint) &&
                       std::ranges::all_of(data.parents.folders(),
                                           [](const ov_scan::ScanFile* p) { return valid(p->path); });
            } else if constexpr (std::is_same_v<V, EventData::DuplicateGroup>) {
                return valid(data.digest) && std::all_of(data.members.begin(), data.members.end(),
                                                         [](const ov_scan::ScanFile& m) { return valid(m.path); });
            } else if constexpr (std::is_same_v<V, EventData::Phase>) {
                return valid(data.phase);
            } else if constexpr (std::is_same_v<V, EventData::DigestCache>) {
                return valid(data.entry.partial_digest) && valid(data.entry.full_digest) &&
                       valid(data.entry.digest_version);
            } else {
                return true;
            }
        },
        event.data.value);
}

}  // namespace

std::size_t IdentityHash::operator()(const ov_scan::FileIdentity& id) const noexcept {
    std::size_t h = std::hash<std::uint64_t>{}(id.device);
    auto mix = [&h](std::uint64_t v) {
        h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    };
    mix(id.inode);
    mix(id.size);
    // Casting a negative time to unsigned wraps in a defined way, so equal identities still hash
    // equally.
    mix(static_cast<std::uint64_t>(id.modified));
    mix(static_cast<std::uint64_t>(id.nanos));
    mix(static_cast<std::uint64_t>(id.changed));
    mix(static_cast<std::uint64_t>(id.change_nanos));
    return h;
}

// Searches backwards from the first invalid byte, so the result is valid UTF-8 itself. For
// "/a/b?/c" with "?" an invalid byte, that byte is at 4, the slash before it at 2, and the answer
// is "/a". If byte 0 is bad, bad - 1 would wrap and search the whole path, hence the separate
// case. A fully valid path yields its parent.
std::string containing_folder(std::string_view path) {
    const auto error = ov_base::utf8_error(path);
    const std::size_t bad = error ? error->valid_up_to : path.size();
    const std::size_t cut = bad == 0 ? std::string_view::npos : path.rfind('/', bad - 1);
    if (cut == std::string_view::npos || cut == 0) return "/";
    return std::string(path.substr(0, cut));
}

// The envelope of a line up to the value of `elapsedMs`, as the record
// writer puts it: encoded events are the rest of their line after it.
constexpr std::string_view kElapsedKey = ",\"elapsedMs\":";

// Takes the prefix from a real sample event, so the job id is escaped just as the record writer
// does it. Without a prefix encode() refuses every event.
std::optional<std::string> envelope_prefix(std::string_view job_id) {
    auto text = ov_scan::write_event(ScanEvent{1, std::string(job_id), 0, EventData{EventData::Phase{""}}});
    if (!text) return std::nullopt;
    // A quote inside a string is escaped, so the key's comma and quote can
    // only be the envelope's own.
    const auto at = text->find(kElapsedKey);
    if (at == std::string::npos) return std::nullopt;
    return text->substr(0, at + kElapsedKey.size());
}

EventSink::EventSink(int fd, bool benchmark, const std::vector<ov_scan::DigestCacheEntry>& digest_cache,
                     ov_scan::Cancellation cancellation, std::string_view job_id)
    : fd_(fd), benchmark_(benchmark), cancellation_(std::move(cancellation)), prefix_(envelope_prefix(job_id)) {
    if (benchmark_)
        for (const auto& entry : digest_cache) input_.insert_or_assign(entry.identity, entry);
}

// Builds the cache to save: an old entry is carried over only when the scan reports a file with
// the same identity, and a fresh digest replaces whatever is there. Entries for files that were
// not met drop out.
void EventSink::gather(const EventData& event) {
    if (const auto* file = std::get_if<EventData::File>(&event.value)) {
        if (auto hit = input_.find(file->file.identity); hit != input_.end())
            output_.insert_or_assign(hit->first, hit->second);
    } else if (const auto* digest = std::get_if<EventData::DigestCache>(&event.value)) {
        output_.insert_or_assign(digest->entry.identity, digest->entry);
    }
}

constexpr auto& kSnapshotFields = ov_json::RecordTraits<EventData::Snapshot>::fields;
// encode() replaces the empty parents list at the very end of the text, so a field added after
// "parents" must fail to compile.
static_assert(std::get<std::tuple_size_v<std::remove_cvref_t<decltype(kSnapshotFields)>> - 1>(kSnapshotFields).name ==
                  "parents",
              "a snapshot line ends with its parents");

// May run on several threads at once: it only reads the sink's members, and its scratch state is
// per thread. On false, `out` is unchanged and the event is whole again, ready for write_event().
// Finished is refused because its summary must first be corrected by reported().
bool EventSink::encode(EventData& event, ov_scan::EncodedLines& out) const {
    if (!prefix_ || std::holds_alternative<EventData::Finished>(event.value)) return false;
    // The envelope of an empty job id is cut off again, so one scratch event
    // per thread serves every sink; the event is lent to it, not copied.
    thread_local ScanEvent scratch{1, std::string(), 0, EventData{}};
    thread_local ov_json::Writer writer;
    // Every entry of a folder carries the same parents: their text is made
    // once per folder and thread. The chain held here keeps its links alive,
    // so an equal last link is the same chain.
    thread_local ov_scan::ParentChain cached_chain;
    thread_local std::optional<std::string> cached_parents;
    constexpr std::string_view kBlankEnvelope = "{\"protocolVersion\":1,\"jobId\":\"\",\"elapsedMs\":0";
    constexpr std::string_view kNoParents = "[]}";

    auto* snapshot = std::get_if<EventData::Snapshot>(&event.value);
    ov_scan::ParentChain parents;
    bool encoded = true;
    if (snapshot && !snapshot->parents.empty()) {
        if (!cached_parents || !(cached_chain == snapshot->parents)) {
            // Cleared before encoding, so that a failure cannot leave the previous folder's text
            // paired with the new chain.
            cached_parents.reset();
            ov_json::Writer chain_writer;
            try {
                ov_json::Codec<ov_scan::ParentChain>::write(chain_writer, snapshot->parents);
                cached_parents = std::move(chain_writer.out);
            } catch (const ov_json::Failure&) {
                encoded = false;
            }
            cached_chain = snapshot->parents;
        }
        // The chain is set aside so that the writer puts "[]" in its place, which is swapped below
        // for the cached text.
        parents = std::move(snapshot->parents);
        snapshot->parents = ov_scan::ParentChain();
    }
    scratch.data = std::move(event);
    writer.out.clear();
    try {
        if (encoded) ov_json::Codec<ScanEvent>::write(writer, scratch);
    } catch (const ov_json::Failure&) {
        encoded = false;  // text that is not UTF-8: the plain path reports it
    }
    // Given back before any return below. From here on `snapshot` serves only as a flag; the value
    // itself is fetched anew from the event.
    event = std::move(scratch.data);
    if (!parents.empty()) std::get<EventData::Snapshot>(event.value).parents = std::move(parents);
    std::string_view text(writer.out);
    if (!encoded || !text.starts_with(kBlankEnvelope)) return false;
    // The sample time 0 goes with the envelope, so the tail begins right after the number that
    // write() will supply.
    text.remove_prefix(kBlankEnvelope.size());
    if (snapshot && !std::get<EventData::Snapshot>(event.value).parents.empty()) {
        // The parents are the last key of a snapshot line.
        if (!text.ends_with(kNoParents)) return false;
        // A tail ending in "parents":[]} loses its last three characters, then gains the cached
        // array and a closing brace. The cached text exists here, since a failure to make it has
        // already returned.
        text.remove_suffix(kNoParents.size());
        out.text.append(text);
        out.text.append(*cached_parents);
        out.text.push_back('}');
    } else {
        out.text.append(text);
    }
    out.ends.push_back(out.text.size());
    // The maps cannot be updated from here, so events that gather() would act on are copied along
    // for write() to replay.
    if (benchmark_) {
        const auto* file = std::get_if<EventData::File>(&event.value);
        if (std::holds_alternative<EventData::DigestCache>(event.value) ||
            (file && input_.contains(file->file.identity)))
            out.kept.push_back(event);
    }
    return true;
}

// The lines must come from this sink's encode(), which yields none without a prefix; that is why
// the prefix is used unchecked. Gathering precedes the closed test so that a broken output does
// not cost the digest cache.
void EventSink::write(ov_scan::EncodedLines& lines, const ov_scan::ScanClock& clock) {
    for (const auto& event : lines.kept) gather(event);
    if (closed_) return;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        line_.assign(*prefix_);
        char digits[24];
        // The clock is read for each line as it goes out, so the times follow output order and not
        // the order of encoding.
        const auto end = std::to_chars(digits, digits + sizeof digits, clock.elapsed_ms()).ptr;
        line_.append(digits, end);
        line_.append(lines.line(i));
        line_.push_back('\n');
        // A failure drops the rest of the batch, and the cancellation tells the scan to stop.
        if (write_all(fd_, line_) != 0) {
            closed_ = true;
            cancellation_.cancel();
            return;
        }
    }
}

// Edits the event in place and collects the skip lines to go out before it. The counters raised
// here feed reported(), so each lost entry must be counted exactly once.
bool EventSink::make_writable(ScanEvent& event, std::vector<ScanEvent>& skipped) {
    // An entry whose name is not UTF-8 is reported the way the walk reports
    // such a name: the folder that lists it is skipped with the reason.
    auto skip_folder = [&](std::string folder) {
        // Two bad names from one folder in the same event give one skip line, though each still
        // counts as an entry. Separate events are not compared.
        for (const auto& done : skipped)
            if (std::get<EventData::Skipped>(done.data.value).path == folder) return;
        ScanEvent line{event.protocol_version, event.job_id, event.elapsed_ms,
                       EventData{EventData::Skipped{std::move(folder), std::string(kUnsupportedEncoding), false}}};
        skipped.push_back(std::move(line));
    };
    auto skip_folder_of = [&](std::string_view path) { skip_folder(containing_folder(path)); };
    return std::visit(
        [&](auto& data) -> bool {
            using V = std::remove_cvref_t<decltype(data)>;
            if constexpr (std::is_same_v<V, EventData::File> || std::is_same_v<V, EventData::Directory>) {
                if (valid(data.file.path)) return true;
                skip_folder_of(data.file.path);
                ++unwritable_entries_;
                return false;
            } else if constexpr (std::is_same_v<V, EventData::Skipped>) {
                if (valid(data.path) && valid(data.reason)) return true;
                // With a readable path only the reason is bad, so the line is kept with a reason
                // that can be written.
                if (valid(data.path)) {
                    data.reason = std::string(kUnsupportedEncoding);
                    return true;
                }
                // Already counted as skipped by the scanner.
                skip_folder_of(data.path);
                return false;
            } else if constexpr (std::is_same_v<V, EventData::Snapshot>) {
                bool ok = valid(data.path) && valid(data.snapshot.fingerprint);
                for (const auto* parent : data.parents.folders()) ok = ok && valid(parent->path);
                if (ok) return true;
                // With a valid path the fault lies in the fingerprint or a parent, so the path
                // itself is named; otherwise the folder that lists it is.
                if (valid(data.path))
                    skip_folder(data.path);
                else
                    skip_folder_of(data.path);
                ++unwritable_entries_;
                return false;
            } else if constexpr (std::is_same_v<V, EventData::DuplicateGroup>) {
                if (!valid(data.digest)) {
                    ++dropped_groups_;
                    return false;
                }
                // Stable, so the members that remain keep their order.
                auto bad = std::stable_partition(data.members.begin(), data.members.end(),
                                                 [](const ov_scan::ScanFile& m) { return valid(m.path); });
                if (bad == data.members.end()) return true;
                for (auto it = bad; it != data.members.end(); ++it) {
                    skip_folder_of(it->path);
                    ++unwritable_entries_;
                }
                data.members.erase(bad, data.members.end());
                // A group needs two members to mean anything. Of three members with two unreadable
                // names, one is left: the group is dropped, adding two to the unwritable entries
                // and one to the dropped groups.
                if (data.members.size() >= 2) return true;
                ++dropped_groups_;
                return false;
            } else if constexpr (std::is_same_v<V, EventData::Phase>) {
                return valid(data.phase);
            } else if constexpr (std::is_same_v<V, EventData::DigestCache>) {
                return valid(data.entry.partial_digest) && valid(data.entry.full_digest) &&
                       valid(data.entry.digest_version);
            } else if constexpr (std::is_same_v<V, EventData::Finished>) {
                // Uses the counts so far, so losses in events written after this one would be
                // missing from the summary.
                data.summary = reported(data.summary);
                return true;
            } else {
                return true;
            }
        },
        event.data.value);
}

ov_scan::ScanSummary EventSink::reported(ov_scan::ScanSummary summary) const noexcept {
    if (unwritable_entries_ > 0) {
        summary.skipped += unwritable_entries_;
        summary.coverage_complete = false;
    }
    // The minimum keeps the unsigned count from wrapping: one group less two dropped gives 0.
    summary.duplicate_groups -= std::min(summary.duplicate_groups, dropped_groups_);
    return summary;
}

void EventSink::emit(const ScanEvent& event) {
    if (closed_) return;
    // The whole line is encoded before its first byte goes out, so a value
    // that cannot be encoded never leaves half a line behind.
    writer_.out.clear();
    try {
        ov_json::Codec<ScanEvent>::write(writer_, event);
    } catch (const ov_json::Failure&) {
        // Treated like a failed write, because the stream would otherwise lack an event with no
        // sign of it.
        closed_ = true;
        cancellation_.cancel();
        return;
    }
    writer_.out.push_back('\n');
    if (write_all(fd_, writer_.out) != 0) {
        closed_ = true;
        cancellation_.cancel();
    }
}

// Finished takes the slow route even when its text is valid, since make_writable() corrects its
// summary. That route works on a copy because the caller's event is const.
void EventSink::write_event(const ScanEvent& event) {
    if (benchmark_) gather(event.data);
    if (closed_) return;
    if (!std::holds_alternative<EventData::Finished>(event.data.value) && all_text_valid(event)) {
        emit(event);
        return;
    }
    ScanEvent copy = event;
    std::vector<ScanEvent> skipped;
    const bool keep = make_writable(copy, skipped);
    // If one of these fails, the sink is closed and the later emit() calls do nothing.
    for (const auto& line : skipped) emit(line);
    if (keep) emit(copy);
}

}  // namespace ov_worker
