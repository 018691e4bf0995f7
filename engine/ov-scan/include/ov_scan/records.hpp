/*
 * Defines the plain values that go into a scan and come out of it, and the tables that give them a
 * JSON form. A ScanRequest starts a scan, and each thing found leaves as a ScanEvent: an envelope
 * around one EventData alternative. FileIdentity sits at the bottom of the other records, because
 * files, snapshots and cache entries all embed one. The RecordTraits specialisations pair members
 * with JSON keys, while ParentChain and ScanEvent get their own Codec because their JSON shape
 * differs from their memory layout. ParentChain and Cancellation hold shared state behind atomics.
 */
#pragma once
// The scanner's records: identities, scanned files, tree snapshots, digest
// cache entries, the scan request, scan events and the summary, with their
// JSON forms (keys written in declared order, read in any order).

#include <ov_json/record.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ov_scan {

// Bit of `FileIdentity::flags` that marks a file whose content is held only by
// a cloud provider.
inline constexpr std::uint32_t kDatalessFlag = 0x40000000u;

// Stored in an entry's digest_version, so digests made by different schemes can be told apart. The
// 65536 in it is the value of kPartialRegion in hash.hpp, so the two have to change together.
inline constexpr std::string_view kDigestVersion = "blake3-full-v1:partial-first-last-65536-v1";

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::uint64_t links = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t nanos = 0;
    std::int64_t changed = 0;
    std::int64_t change_nanos = 0;
    std::uint32_t flags = 0;

    // Compares all ten fields, so a second hard link, which moves links from 1 to 2, already makes
    // the identity a different one. DigestCache uses this as its key comparison: a field added
    // here becomes part of the key, and IdentityHash must still give equal identities equal
    // hashes.
    bool operator==(const FileIdentity&) const = default;
    // Tests the single bit and ignores the rest: flags of 0x40000020 count as dataless, 0x20 and
    // the default 0 do not.
    bool dataless() const noexcept { return (flags & kDatalessFlag) != 0; }
};

struct ScanFile {
    std::string path;
    FileIdentity identity;
    bool operator==(const ScanFile&) const = default;
};

// The folders above an entry, outermost first. A chain made from another
// shares its links, so a walk holds one link per folder level however deep it
// goes, and an event holds its chain without copying it. Releasing a chain
// frees its links in a loop, never recursively.
class ParentChain {
    // One folder level, pointing towards the root through up, so several deeper chains can hang
    // from the same link. holders starts at 1 for whoever makes the link. It is atomic so that
    // chains on different threads can share a link, and mutable because links are reached through
    // const pointers.
    struct Link {
        ScanFile file;
        const Link* up;
        std::size_t depth;
        mutable std::atomic<std::size_t> holders{1};
    };

public:
    // Bytes one link holds besides its path's text.
    static constexpr std::size_t kLinkBytes = sizeof(Link);

    ParentChain() noexcept = default;
    explicit ParentChain(const std::vector<ScanFile>& outermost_first);
    ParentChain(const ParentChain& other) noexcept;
    // Takes over the other chain's hold without touching the count. The source must be left null,
    // or its destructor would release the same hold a second time.
    ParentChain(ParentChain&& other) noexcept : last_(std::exchange(other.last_, nullptr)) {}
    // The parameter is already a copy or a moved-in chain, so swapping is enough. The old links
    // leave with the parameter when it is destroyed, and assigning a chain to itself works without
    // a special case.
    ParentChain& operator=(ParentChain other) noexcept {
        std::swap(last_, other.last_);
        return *this;
    }
    ~ParentChain();

    // This chain followed by `file`.
    ParentChain then(ScanFile file) const;
    std::size_t size() const noexcept;
    bool empty() const noexcept { return last_ == nullptr; }
    const ScanFile& back() const noexcept;  // not on an empty chain
    // The folders, outermost first, pointing into the chain.
    std::vector<const ScanFile*> folders() const;
    // Not defaulted, because that would compare the last_ pointers, and two chains built
    // separately from the same folders would then differ.
    bool operator==(const ParentChain& other) const noexcept;

private:
    // The innermost folder's link, null for an empty chain. Following up from here visits folders
    // innermost first, the reverse of the order that folders() and the JSON array use.
    const Link* last_ = nullptr;
};

struct TreeSnapshot {
    FileIdentity root;
    std::string fingerprint;
    std::uint64_t bytes = 0;
    std::uint64_t count = 0;
    bool operator==(const TreeSnapshot&) const = default;
};

struct DigestCacheEntry {
    FileIdentity identity;
    std::string partial_digest;
    // May stay empty: an entry can be recorded with its partial digest alone, and its JSON key may
    // be missing.
    std::string full_digest;
    std::string digest_version;
    bool operator==(const DigestCacheEntry&) const = default;
};

// Logical processors available to the process, at most 32; 4 when unknown.
std::size_t default_hash_concurrency() noexcept;

// Only job_id and roots are required in the JSON. The initialisers are the values a new request
// has before any key is read.
struct ScanRequest {
    std::uint32_t protocol_version = 1;
    std::string job_id;
    std::vector<std::string> roots;
    std::vector<DigestCacheEntry> digest_cache;
    // Evaluated for each new request, so it follows the machine: 8 processors give 8, 64 give 32.
    // The cap belongs to this default only; a number set by the caller is not limited here.
    std::size_t hash_concurrency = default_hash_concurrency();
    std::size_t queue_capacity = 32;
    std::uint64_t minimum_bytes = 1;
    bool force_portable_walker = false;
    std::optional<std::string> home;
    std::optional<std::string> history;
    std::vector<std::string> generated_roots;
    // In memory only: the Trash item whose contents a recovery snapshot judges.
    std::optional<std::string> recovery_root;
};

// Five of the counts share their names with the atomics in HashCounters. Here they are plain
// integers, so a summary can be copied and compared, which atomics do not allow.
struct ScanSummary {
    std::uint64_t files = 0;
    std::uint64_t directories = 0;
    std::uint64_t skipped = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t partial_hashes = 0;
    std::uint64_t full_hashes = 0;
    std::uint64_t cache_hits = 0;
    std::uint64_t partial_cache_hits = 0;
    std::uint64_t duplicate_groups = 0;
    std::uint64_t elapsed_ms = 0;
    bool cancelled = false;
    // Starts false, so a summary that was never filled in does not claim full coverage.
    bool coverage_complete = false;
    std::uint64_t metadata_bytes = 0;
    bool operator==(const ScanSummary&) const = default;
};

// What one event says, without its envelope. A new alternative also needs a RecordTraits
// specialisation with its own type string.
struct EventData {
    struct Phase {
        std::string phase;
        bool operator==(const Phase&) const = default;
    };
    struct File {
        ScanFile file;
        bool operator==(const File&) const = default;
    };
    struct Directory {
        ScanFile file;
        bool operator==(const Directory&) const = default;
    };
    struct Snapshot {
        std::string path;
        TreeSnapshot snapshot;
        ParentChain parents;
        bool operator==(const Snapshot&) const = default;
    };
    struct Skipped {
        std::string path;
        std::string reason;
        bool size_reclaimable_locally = false;
        bool operator==(const Skipped&) const = default;
    };
    // Inside EventData this name hides the ov_scan::DigestCache map of hash.hpp. This one carries
    // a single entry.
    struct DigestCache {
        DigestCacheEntry entry;
        bool operator==(const DigestCache&) const = default;
    };
    struct DuplicateGroup {
        std::string digest;
        std::vector<ScanFile> members;
        bool requires_cleanup_revalidation = false;
        bool operator==(const DuplicateGroup&) const = default;
    };
    struct Progress {
        std::uint64_t processed = 0;
        std::uint64_t bytes_read = 0;
        bool operator==(const Progress&) const = default;
    };
    struct Finished {
        ScanSummary summary;
        bool operator==(const Finished&) const = default;
    };

    using Variant =
        std::variant<Phase, File, Directory, Snapshot, Skipped, DigestCache, DuplicateGroup, Progress, Finished>;
    // A default EventData holds an empty Phase, since a variant starts as its first alternative.
    // Moving another type to the front would change that.
    Variant value;
    // The alternative counts as well as the content: a File and a Directory holding the same
    // ScanFile are unequal.
    bool operator==(const EventData&) const = default;
};

struct ScanEvent {
    std::uint32_t protocol_version = 1;
    std::string job_id;
    std::uint64_t elapsed_ms = 0;
    EventData data;
    bool operator==(const ScanEvent&) const = default;
};

// One flag shared by everything that works for one scan. Copies share the
// flag; it is never reset.
class Cancellation {
public:
    Cancellation() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    // Const because only the shared flag changes, not this object, so code given a const reference
    // can cancel too. The release store pairs with the acquire load below: a thread that sees true
    // also sees what was written before the cancel.
    void cancel() const noexcept { flag_->store(true, std::memory_order_release); }
    bool is_cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }

private:
    // Null only in an object that was moved from, and neither method may be called on that one.
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Compact JSON text of an identity; these exact bytes feed tree fingerprints.
std::string identity_json(const FileIdentity& identity);

// Event lines. Reading refuses a repeated or missing key, a wrong number kind
// and an unknown `type`; other unknown keys are passed over.
std::expected<std::string, std::string> write_event(const ScanEvent& event);
std::expected<ScanEvent, std::string> read_event(std::string_view text);

}  // namespace ov_scan

template <>
struct ov_json::RecordTraits<ov_scan::FileIdentity> {
    using T = ov_scan::FileIdentity;
    static constexpr std::string_view name = "struct FileIdentity";
    // The order and spelling of these keys reach the tree fingerprints through identity_json.
    // Renaming, reordering or adding one gives an unchanged tree a different fingerprint.
    static constexpr auto fields =
        std::make_tuple(field("device", &T::device), field("inode", &T::inode), field("mode", &T::mode),
                        field("links", &T::links), field("size", &T::size), field("modified", &T::modified),
                        field("nanos", &T::nanos), field("changed", &T::changed),
                        field("changeNanos", &T::change_nanos), field("flags", &T::flags, kMayBeMissing));
};

template <>
struct ov_json::RecordTraits<ov_scan::ScanFile> {
    using T = ov_scan::ScanFile;
    static constexpr std::string_view name = "struct ScanFile";
    static constexpr auto fields = std::make_tuple(field("path", &T::path), field("identity", &T::identity));
};

template <>
struct ov_json::RecordTraits<ov_scan::TreeSnapshot> {
    using T = ov_scan::TreeSnapshot;
    static constexpr std::string_view name = "struct TreeSnapshot";
    static constexpr auto fields = std::make_tuple(field("root", &T::root), field("fingerprint", &T::fingerprint),
                                                   field("bytes", &T::bytes), field("count", &T::count));
};

template <>
struct ov_json::RecordTraits<ov_scan::DigestCacheEntry> {
    using T = ov_scan::DigestCacheEntry;
    static constexpr std::string_view name = "struct DigestCacheEntry";
    static constexpr auto fields = std::make_tuple(
        field("identity", &T::identity), field("partialDigest", &T::partial_digest),
        field("fullDigest", &T::full_digest, kMayBeMissing), field("digestVersion", &T::digest_version));
};

template <>
struct ov_json::RecordTraits<ov_scan::ScanRequest> {
    using T = ov_scan::ScanRequest;
    static constexpr std::string_view name = "struct ScanRequest";
    // recovery_root has no key here, so a request that is written and read back comes out without
    // it.
    static constexpr auto fields =
        std::make_tuple(field("protocolVersion", &T::protocol_version, kMayBeMissing), field("jobId", &T::job_id),
                        field("roots", &T::roots), field("digestCache", &T::digest_cache, kMayBeMissing),
                        field("hashConcurrency", &T::hash_concurrency, kMayBeMissing),
                        field("queueCapacity", &T::queue_capacity, kMayBeMissing),
                        field("minimumBytes", &T::minimum_bytes, kMayBeMissing),
                        field("forcePortableWalker", &T::force_portable_walker, kMayBeMissing),
                        field("home", &T::home, kMayBeMissing | kOmitWhenEmpty),
                        field("history", &T::history, kMayBeMissing | kOmitWhenEmpty),
                        field("generatedRoots", &T::generated_roots, kMayBeMissing));
};

template <>
struct ov_json::RecordTraits<ov_scan::ScanSummary> {
    using T = ov_scan::ScanSummary;
    static constexpr std::string_view name = "struct ScanSummary";
    // No key may be missing, so a key added without kMayBeMissing makes finished events written
    // before it unreadable.
    static constexpr auto fields = std::make_tuple(
        field("files", &T::files), field("directories", &T::directories), field("skipped", &T::skipped),
        field("bytesRead", &T::bytes_read), field("partialHashes", &T::partial_hashes),
        field("fullHashes", &T::full_hashes), field("cacheHits", &T::cache_hits),
        field("partialCacheHits", &T::partial_cache_hits), field("duplicateGroups", &T::duplicate_groups),
        field("elapsedMs", &T::elapsed_ms), field("cancelled", &T::cancelled),
        field("coverageComplete", &T::coverage_complete), field("metadataBytes", &T::metadata_bytes));
};

// Written and read as the array of its folders, outermost first.
template <>
struct ov_json::Codec<ov_scan::ParentChain> {
    // Must be declared before anything uses the JSON form of a chain, or the general Codec would
    // be instantiated for it instead.
    static void read(Reader& r, ov_scan::ParentChain& v);
    static void write(Writer& w, const ov_scan::ParentChain& v);
};

// The event variants: their keys, in order, after `type`.
template <>
struct ov_json::RecordTraits<ov_scan::EventData::Phase> {
    using T = ov_scan::EventData::Phase;
    static constexpr std::string_view name = "struct variant EventData::Phase";
    // The reader picks the alternative by this text, so it must differ from the type of the other
    // variants.
    static constexpr std::string_view type = "phase";
    static constexpr auto fields = std::make_tuple(field("phase", &T::phase));
};
template <>
struct ov_json::RecordTraits<ov_scan::EventData::File> {
    using T = ov_scan::EventData::File;
    static constexpr std::string_view name = "struct variant EventData::File";
    static constexpr std::string_view type = "file";
    static constexpr auto fields = std::make_tuple(field("file", &T::file));
};
template <>
struct ov_json::RecordTraits<ov_scan::EventData::Directory> {
    using T = ov_scan::EventData::Directory;
    static constexpr std::string_view name = "struct variant EventData::Directory";
    static constexpr std::string_view type = "directory";
    // The same single key as the file event; only type tells the two apart.
    static constexpr auto fields = std::make_tuple(field("file", &T::file));
};
template <>
struct ov_json::RecordTraits<ov_scan::EventData::Snapshot> {
    using T = ov_scan::EventData::Snapshot;
    static constexpr std::string_view name = "struct variant EventData::Snapshot";
    static constexpr std::string_view type = "snapshot";
    static constexpr auto fields =
        std::make_tuple(field("path", &T::path), field("snapshot", &T::snapshot), field("parents", &T::parents));
};
template <>
struct ov_json::RecordTraits<ov_scan::EventData::Skipped> {
    using T = ov_scan::EventData::Skipped;
    static constexpr std::string_view name = "struct variant EventData::Skipped";
    static constexpr std::string_view type = "skipped";
    static constexpr auto fields = std::make_tuple(field("path", &T::path), field("reason", &T::reason),
                                                   field("sizeReclaimableLocally", &T::size_reclaimable_locally));
};
template <>
struct ov_json::RecordTraits<ov_scan::EventData::DigestCache> {
    using T = ov_scan::EventData::DigestCache;
    static constexpr std::string_view name = "struct variant EventData::DigestCache";
    static constexpr std::string_view type = "digestCache";
    // The entry has the same form as an element of the request's digestCache array, so it can be
    // passed to a later scan as it is.
    static constexpr auto fields = std::make_tuple(field("entry", &T::entry));
};
template <>
struct ov_json::RecordTraits<ov_scan::EventData::DuplicateGroup> {
    using T = ov_scan::EventData::DuplicateGroup;
    static constexpr std::string_view name = "struct variant EventData::DuplicateGroup";
    static constexpr std::string_view type = "duplicateGroup";
    static constexpr auto fields =
        std::make_tuple(field("digest", &T::digest), field("members", &T::members),
                        field("requiresCleanupRevalidation", &T::requires_cleanup_revalidation));
};
template <>
struct ov_json::RecordTraits<ov_scan::EventData::Progress> {
    using T = ov_scan::EventData::Progress;
    static constexpr std::string_view name = "struct variant EventData::Progress";
    static constexpr std::string_view type = "progress";
    static constexpr auto fields =
        std::make_tuple(field("processed", &T::processed), field("bytesRead", &T::bytes_read));
};
template <>
struct ov_json::RecordTraits<ov_scan::EventData::Finished> {
    using T = ov_scan::EventData::Finished;
    static constexpr std::string_view name = "struct variant EventData::Finished";
    static constexpr std::string_view type = "finished";
    // The summary stays nested under one key, which keeps its elapsedMs apart from the envelope's
    // own time in the flat object.
    static constexpr auto fields = std::make_tuple(field("summary", &T::summary));
};

// An event is one flat object: the envelope, `type`, then the variant's keys.
template <>
struct ov_json::Codec<ov_scan::ScanEvent> {
    // Keys may come in any order, so a variant's keys can arrive before the type that says which
    // variant they belong to.
    static void read(Reader& r, ov_scan::ScanEvent& v);
    // The envelope has to come first with type directly after it, because EncodedLines holds event
    // text that begins at the type key.
    static void write(Writer& w, const ov_scan::ScanEvent& v);
};
