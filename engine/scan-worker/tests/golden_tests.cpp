// The worker's complete output on a fixed tree, compared byte for byte with
// a recorded copy. Only what a rebuilt tree cannot reproduce is normalised,
// and each such value is first checked against the tree itself: device,
// inode and status-change time against the test's own status reads, tree
// fingerprints and allocated bytes by recomputing them, the metadata
// estimate less its root-path share. Walk events of different folders may
// interleave and a folder lists its names in the file system's order, so
// the walk's lines are compared as a sorted list and their order is checked
// by rule; the duplicates phase is compared in order.
//
// OV_WORKER_UPDATE_GOLDEN=1 rewrites the recorded copies.

#include <ov_scan/identity.hpp>
#include <ov_scan/records.hpp>
#include <ov_scan/snapshot.hpp>

#include <gtest/gtest.h>

#include <blake3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/time.h>

#include "support.hpp"

namespace ov_worker {
namespace {

using ov_scan::EventData;
using ov_scan::FileIdentity;
using ov_scan::ScanEvent;
using ov_scan::TreeSnapshot;
using test::Child;
using test::TempDir;

// Seeded bytes: the same arguments give the same content on every machine.
std::string content(std::uint64_t seed, std::size_t size) {
    std::string out(size, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < size; ++i) {
        // A new 64-bit word is mixed at every eighth byte and then handed out from its low byte
        // upwards by shifting, so the machine's byte order has no influence. Byte 11, for example,
        // is bits 24 to 31 of the second word.
        if (i % 8 == 0) {
            x += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            x ^= z ^ (z >> 31);
        }
        out[i] = static_cast<char>(x >> (8 * (i % 8)));
    }
    return out;
}

std::string blake3_hex(const std::string& bytes) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes.data(), bytes.size());
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (auto b : out) {
        // High half first: the byte 0x3F becomes "3f". The 32-byte digest thus gives 64 lowercase
        // digits.
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

// The fixed tree: duplicates of small, overlapping, near-identical and
// multi-buffer sizes, same-size strangers, singletons, cached files, and one
// entry of every kind the walk skips. Every time a scan reports is set.
struct Tree {
    std::string tmp;                // the private folder
    std::string root;               // tmp/tree
    // The position in this list becomes the entry's modification time below. Inserting an entry in
    // the middle moves the times of the later ones by an hour each and so changes the recorded
    // copies; appending at the end does not.
    std::vector<std::string> made;  // relative paths, in creation order
    std::string cached_partial, cached_full, cached_partial_only;

    explicit Tree(const std::string& folder) : tmp(folder), root(folder + "/tree") {
        dir("");
        dir("a");
        file("a/dup-x.bin", content(1, 5000));
        file("a/same-size.bin", content(2, 5000));
        file("a/empty.txt", "");
        file("a/overlap.bin", content(3, 100'000));
        file("a/cached-partial.bin", content(4, 3000));
        file("a/cached-full.bin", content(5, 7000));
        file("a/cached-partial-only.bin", content(6, 9000));
        file("a/unique.bin", content(7, 4321));
        if (::symlink("dup-x.bin", (root + "/a/link-to-dup").c_str()) != 0) throw std::runtime_error("symlink");
        dir("a/b");
        file("a/b/dup-x-copy.bin", content(1, 5000));
        file("a/b/overlap-copy.bin", content(3, 100'000));
        const std::string near = content(8, 200'000);
        std::string twin = near;
        // XOR with 0xFF flips every bit of one byte, so the twin is certain to differ from `near`
        // at offset 100,000 and nowhere else. Size and the first 100,000 bytes match, and
        // `near-copy.bin` remains as a true duplicate beside it.
        twin[100'000] = static_cast<char>(twin[100'000] ^ 0xFF);
        file("a/b/near.bin", near);
        file("a/b/near-twin.bin", twin);
        file("a/b/near-copy.bin", near);
        file("a/b/cached-partial-twin.bin", content(4, 3000));
        file("a/b/cf-copy1.bin", content(5, 7000));
        file("a/b/cf-copy2.bin", content(5, 7000));
        file("a/b/cpo-copy.bin", content(6, 9000));
        dir("a/b/c");
        file("a/b/c/big.bin", content(9, (3u << 19) + 123));
        file("a/b/c/big-copy.bin", content(9, (3u << 19) + 123));
        dir("a/b/c/empty-dir");
        dir("d.photoslibrary");
        // The same bytes as `a/dup-x.bin`: if the walk entered this folder, a third copy would
        // appear in that duplicate group.
        file("d.photoslibrary/inner.bin", content(1, 5000));
        dir("e");
        if (::mkfifo((root + "/e/fifo").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        file("e/linked.bin", content(10, 600));
        // The second name lies outside the tree, so the file has a link count of 2 while the walk
        // can meet only one of its names.
        if (::link((root + "/e/linked.bin").c_str(), (tmp + "/outside-link.bin").c_str()) != 0)
            throw std::runtime_error("link");
        dir("f");
        // Written without `file`, because the name is not valid UTF-8 and stays out of `made`; its
        // time is therefore not set. The content equals that of `f/ok.bin`, so a scan that took it
        // in would report a pair.
        test::write_file(root + "/f/\xff\xfe.bin", content(11, 50));
        file("f/ok.bin", content(11, 50));
        file("old.bin", content(12, 777));
        dir("many1");
        dir("many2");
        // Every pair has a size of its own, from 10,000 bytes at i = 0 to 10,518 at i = 74, so the
        // pairs form 75 separate duplicate groups. Counting from 100 keeps the names equally long,
        // so sorting them as text follows i.
        for (int i = 0; i < 75; ++i) {
            const std::string name = "m" + std::to_string(100 + i) + ".bin";
            const auto bytes = content(100 + i, 10'000 + 7 * i);
            file("many1/" + name, bytes);
            file("many2/" + name, bytes);
        }
        // Sizes step by 3 from 30,000 and seeds differ, so no two of these match. Together with
        // the 150 files of the pairs they take the walk past 128 files.
        for (int i = 0; i < 60; ++i)
            file("many1/s" + std::to_string(100 + i) + ".bin", content(200 + i, 30'000 + 3 * i));

        // Times last, folders deepest first: setting a time changes no parent.
        for (std::size_t k = made.size(); k-- > 0;) {
            timespec times[2];
            times[0] = {1'650'000'000, 0};
            // Creation order sets the time: k = 2 gives 1,600,007,200 seconds and 2,000,006
            // nanoseconds. The remainder keeps the nanoseconds below one second, which utimensat
            // requires. Creating an entry changes its parent's modification time, so this loop
            // must stay after the last creation.
            times[1] = {1'600'000'000 + static_cast<time_t>(k) * 3600,
                        static_cast<long>((k * 1'000'003) % 1'000'000'000)};
            // A time before 1970: the seconds are -31,535,995 while the nanoseconds stay positive.
            // It covers the negative sign that the identity pattern in `Normaliser` allows for.
            if (made[k] == "old.bin") times[1] = {-31'536'000 + 5, 123'456'789};
            if (::utimensat(AT_FDCWD, path(made[k]).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
                throw std::runtime_error("utimensat " + made[k]);
        }
        cached_partial = blake3_hex(content(4, 3000));
        cached_full = blake3_hex(content(5, 7000));
        cached_partial_only = blake3_hex(content(6, 9000));
    }

    std::string path(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
    void dir(const std::string& rel) {
        test::make_dir(path(rel));
        made.push_back(rel);
    }
    void file(const std::string& rel, const std::string& bytes) {
        test::write_file(path(rel), bytes);
        made.push_back(rel);
    }

    // The identity holds modification and change times, so this may run only once the tree has its
    // final times and links; a later change would leave the entry describing another state.
    // Writing through the record type gives the JSON the field names the request reader expects.
    nlohmann::json cache_entry(const std::string& rel, const std::string& partial, const std::string& full) const {
        auto id = ov_scan::read_identity(path(rel));
        if (!id) throw std::runtime_error("identity of " + rel);
        ov_scan::DigestCacheEntry entry{*id, partial, full, std::string(ov_scan::kDigestVersion)};
        return nlohmann::json::parse(*ov_json::write(entry));
    }

    std::string request(int threads) const {
        // The second root lies inside the first and the third does not exist, so overlapping and
        // missing roots are part of the recorded output. The minimum of 1 byte puts `a/empty.txt`
        // below the limit.
        nlohmann::json cache = nlohmann::json::array();
        // A cached partial digest no other file has: its twin stays alone.
        cache.push_back(cache_entry("a/cached-partial.bin", std::string(64, 'a'), ""));
        // Both digests cached, the real ones: the group still forms.
        cache.push_back(cache_entry("a/cached-full.bin", cached_full, cached_full));
        // Only the partial digest cached: the full pass reads the file.
        cache.push_back(cache_entry("a/cached-partial-only.bin", cached_partial_only, ""));
        return nlohmann::json{
            {"protocolVersion", 1}, {"jobId", "golden"},          {"roots", {root, root + "/a/b", tmp + "/missing"}},
            {"digestCache", cache}, {"hashConcurrency", threads}, {"queueCapacity", 4},
            {"minimumBytes", 1}}
            .dump();
    }
};

struct Seen {
    std::string rel;
    FileIdentity identity;
    std::uint64_t allocated = 0;
};

// The test's own reading of the tree: every entry by inode, and the number
// of names the walk lists (the excluded folder is never listed).
struct Observed {
    // The inode alone is enough as a key because the tree sits in one temporary folder and none of
    // its files has two names inside it. A second name would overwrite the first.
    std::map<std::uint64_t, Seen> by_inode;
    std::map<std::string, std::uint64_t> allocated;  // relative path to bytes
    std::uint64_t listed_names = 0;
};

Observed observe(const Tree& tree) {
    Observed out;
    auto note = [&](const std::string& rel) {
        auto id = ov_scan::read_identity(tree.path(rel));
        // lstat describes a symbolic link itself, not its target. `st_blocks` counts units of 512
        // bytes whatever the file system's block size, so 8 blocks are 4,096 bytes.
        struct stat st {};
        if (!id || ::lstat(tree.path(rel).c_str(), &st) != 0) throw std::runtime_error("status of " + rel);
        out.by_inode[id->inode] = Seen{rel, *id, static_cast<std::uint64_t>(st.st_blocks) * 512};
        out.allocated[rel] = static_cast<std::uint64_t>(st.st_blocks) * 512;
    };
    // The iterator below does not yield its starting folder, so the root is noted by hand under
    // the empty relative path. It is not counted as a listed name.
    note("");
    namespace stdfs = std::filesystem;
    for (auto it = stdfs::recursive_directory_iterator(tree.root); it != stdfs::recursive_directory_iterator(); ++it) {
        ++out.listed_names;
        const std::string rel = it->path().string().substr(tree.root.size() + 1);
        // Counted above, since the walk lists the name too, but not noted: the relative path later
        // goes through nlohmann's `dump`, which throws on text that is not UTF-8.
        if (it->path().filename().string() == "\xff\xfe.bin") continue;
        note(rel);
        // This must come before the iterator advances, because advancing is what enters the
        // folder. The folder's own name has been counted; `inner.bin` is neither counted nor
        // noted.
        if (it->is_directory() && rel.ends_with(".photoslibrary")) it.disable_recursion_pending();
    }
    return out;
}

std::string strip_slash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string parent_of(const std::string& p) {
    const auto cut = p.rfind('/');
    // "/a/b" gives "/a" and "/a" gives "/". Without the special case the latter would be an empty
    // string.
    return cut == 0 ? "/" : p.substr(0, cut);
}

// The added slash keeps siblings with a common beginning apart: "/t/ab" starts with "/t/a" but is
// not below it.
bool below_or_at(const std::string& p, const std::string& folder) { return p == folder || p.starts_with(folder + "/"); }

// The path an event is about, if any, without a trailing separator.
std::optional<std::string> path_of(const ScanEvent& e) {
    return std::visit(
        [](const auto& d) -> std::optional<std::string> {
            using V = std::remove_cvref_t<decltype(d)>;
            if constexpr (std::is_same_v<V, EventData::File> || std::is_same_v<V, EventData::Directory>)
                return strip_slash(d.file.path);
            else if constexpr (std::is_same_v<V, EventData::Skipped> || std::is_same_v<V, EventData::Snapshot>)
                return strip_slash(d.path);
            else
                return std::nullopt;
        },
        e.data.value);
}

// Replaces a value by a fixed word only after the value has been confirmed; one that fails its
// check stays in the line as it was, so the comparison with the recorded copy shows it. The object
// keeps references to the tree and the observation, which must outlive it.
class Normaliser {
public:
    // Needs the events of the whole run, not just those so far, since recomputing a folder's
    // snapshot looks up the snapshots of everything below it.
    Normaliser(const Tree& tree, const Observed& seen, const std::vector<ScanEvent>& events)
        : tree_(tree), seen_(seen) {
        for (const auto& e : events)
            if (const auto* s = std::get_if<EventData::Snapshot>(&e.data.value))
                snapshots_[strip_slash(s->path)] = s->snapshot;
    }

    // The steps depend on their order. Shortening the private folder to TMP comes last because the
    // ancestor step compares real paths; done earlier, the private folder's own entry would no
    // longer be recognised. The loop ends because "TMP" does not contain the path it replaces.
    std::string line(std::string text, const ScanEvent& event) {
        static const std::regex elapsed("\"elapsedMs\":[0-9]+");
        text = std::regex_replace(text, elapsed, "\"elapsedMs\":0");
        text = replace_metadata(text);
        text = replace_ancestors(text);
        if (const auto* s = std::get_if<EventData::Snapshot>(&event.data.value)) text = replace_snapshot(text, *s);
        text = replace_identities(text);
        for (std::size_t at; (at = text.find(tree_.tmp)) != std::string::npos;)
            text.replace(at, tree_.tmp.size(), "TMP");
        return text;
    }

private:
    // Copies the text between matches unchanged and puts the callback's result in place of each
    // match; a callback that wants to leave a match alone returns `m[0]`. The iterators point into
    // `text`, so it must not change meanwhile.
    template <class F>
    static std::string each_match(const std::string& text, const std::regex& re, F&& replace) {
        std::string out;
        auto last = text.cbegin();
        for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
            out.append(last, (*it)[0].first);
            out += replace(*it);
            last = (*it)[0].second;
        }
        out.append(last, text.cend());
        return out;
    }

    // Each listed name costs twice the root's length; the rest is fixed.
    std::string replace_metadata(const std::string& text) {
        static const std::regex re("\"metadataBytes\":([0-9]+)");
        return each_match(text, re, [&](const std::smatch& m) {
            // With a root of 20 characters and 250 listed names the share is 10,000, so a reported
            // 25,000 is recorded as 15,000 and stays the same under a longer temporary path.
            const std::uint64_t share = 2 * tree_.root.size() * seen_.listed_names;
            const std::uint64_t total = std::stoull(m[1].str());
            // A total smaller than the share would wrap round in unsigned subtraction. It is
            // written as a "below" text instead, which shows the real figure in the failure.
            return "\"metadataBytes\":" +
                   (total >= share ? std::to_string(total - share) : "\"below " + m[1].str() + "\"");
        });
    }

    // The folders above the private folder belong to the machine.
    std::string replace_ancestors(const std::string& text) {
        // The identity part ends at the first closing brace, so this works only while an identity
        // is a flat object. Paths with a quote or a backslash are not matched and remain as they
        // are.
        static const std::regex re("\\{\"path\":\"([^\"\\\\]*)\",\"identity\":\\{[^}]*\\}\\}");
        std::string out = each_match(text, re, [&](const std::smatch& m) {
            const std::string p = strip_slash(m[1].str());
            // For a private folder "/tmp/x" this holds for "/", "/tmp" and "/tmp/x" itself, but
            // not for "/tmp/x/tree", whose identity is checked later.
            const bool above = p == "/" || (tree_.tmp.starts_with(p + "/") || tree_.tmp == p);
            return above ? std::string("\"ABOVE\"") : m[0].str();
        });
        // How many folders lie above depends on where the temporary folder is, so a run of marks
        // shrinks to one.
        static const std::regex run("\"ABOVE\"(,\"ABOVE\")+");
        return std::regex_replace(out, run, "\"ABOVE\"");
    }

    // Rebuilds a snapshot from the bottom up: a file from the test's own allocated bytes, a folder
    // from its recomputed children. The identities are those the worker reported;
    // `replace_identities` compares their device and change time separately. An empty result means
    // that something needed was not found, and it passes up through every folder above.
    std::optional<TreeSnapshot> recompute(const std::string& path) {
        const auto found = snapshots_.find(path);
        if (found == snapshots_.end()) return std::nullopt;
        const FileIdentity& id = found->second.root;
        if (S_ISREG(id.mode)) {
            const std::string rel = path == tree_.root ? "" : path.substr(tree_.root.size() + 1);
            const auto bytes = seen_.allocated.find(rel);
            if (bytes == seen_.allocated.end()) return std::nullopt;
            auto s = ov_scan::file_snapshot(id, bytes->second);
            return s ? std::optional(*s) : std::nullopt;
        }
        std::vector<ov_scan::SnapshotEntry> entries;
        for (const auto& [child, snapshot] : snapshots_) {
            // Only direct children count, as deeper entries are already inside their parents'
            // snapshots. The first test also stops endless recursion at "/", which is its own
            // parent.
            if (child == path || parent_of(child) != path) continue;
            auto again = recompute(child);
            if (!again) return std::nullopt;
            entries.push_back({child.substr(child.rfind('/') + 1), snapshot.root, *again});
        }
        auto s = ov_scan::folder_snapshot(id, entries);
        return s ? std::optional(*s) : std::nullopt;
    }

    std::string replace_snapshot(const std::string& text, const EventData::Snapshot& s) {
        const auto again = recompute(strip_slash(s.path));
        // The whole snapshot must agree before any of it is replaced.
        if (!again || *again != s.snapshot) return text;
        // Relies on the fingerprint being written directly before the bytes. If a field came
        // between them, the search would fail and the raw values would stay in the line.
        const std::string from =
            "\"fingerprint\":\"" + s.snapshot.fingerprint + "\",\"bytes\":" + std::to_string(s.snapshot.bytes);
        const auto at = text.find(from);
        if (at == std::string::npos) return text;
        return text.substr(0, at) + "\"fingerprint\":\"recomputed\",\"bytes\":\"recomputed\"" +
               text.substr(at + from.size());
    }

    std::string replace_identities(const std::string& text) {
        // All ten fields must appear in this order. Times may be negative; the other numbers may
        // not.
        static const std::regex re(
            "\\{\"device\":([0-9]+),\"inode\":([0-9]+),\"mode\":([0-9]+),\"links\":([0-9]+),\"size\":([0-9]+),"
            "\"modified\":(-?[0-9]+),\"nanos\":(-?[0-9]+),\"changed\":(-?[0-9]+),\"changeNanos\":(-?[0-9]+),"
            "\"flags\":([0-9]+)\\}");
        return each_match(text, re, [&](const std::smatch& m) {
            // An inode the test did not note leaves the object untouched, raw numbers included.
            const auto found = seen_.by_inode.find(std::stoull(m[2].str()));
            if (found == seen_.by_inode.end()) return m[0].str();
            const FileIdentity& id = found->second.identity;
            const bool same_device = std::stoull(m[1].str()) == id.device;
            const bool same_change = std::stoll(m[8].str()) == id.changed && std::stoll(m[9].str()) == id.change_nanos;
            const bool folder = S_ISDIR(static_cast<mode_t>(std::stoul(m[3].str())));
            // A folder's size is decided by the file system, so it is replaced once it matches the
            // test's reading. A file's size follows from its content and always stays as a number.
            const bool same_size = std::stoull(m[5].str()) == id.size;
            std::string out = "{\"device\":" + (same_device ? std::string("\"dev\"") : m[1].str());
            // The inode turns into the relative path, such as "ino:a/dup-x.bin", so an identity
            // attached to the wrong file still shows as a difference. `dump` adds the quotes and
            // any escapes.
            out += ",\"inode\":" + nlohmann::json("ino:" + found->second.rel).dump();
            out += ",\"mode\":" + m[3].str() + ",\"links\":" + m[4].str();
            out += ",\"size\":" + (folder && same_size ? std::string("\"folder\"") : m[5].str());
            out += ",\"modified\":" + m[6].str() + ",\"nanos\":" + m[7].str();
            // Seconds and nanoseconds are replaced together or not at all; a mismatch in one
            // leaves both visible.
            out += same_change ? ",\"changed\":\"ctime\",\"changeNanos\":\"ctime\""
                               : ",\"changed\":" + m[8].str() + ",\"changeNanos\":" + m[9].str();
            out += ",\"flags\":" + m[10].str() + "}";
            return out;
        });
    }

    const Tree& tree_;
    const Observed& seen_;
    std::map<std::string, TreeSnapshot> snapshots_;
};

// The order rules of the walk: a folder's directory event before everything
// below it, its snapshot after; its files before its subfolders' events;
// with one thread each folder's events in one unbroken run.
void expect_walk_order(const std::vector<ScanEvent>& walk, bool one_thread) {
    std::map<std::string, std::size_t> directory_at, snapshot_at;
    for (std::size_t i = 0; i < walk.size(); ++i) {
        const auto p = path_of(walk[i]);
        if (!p) continue;
        if (std::holds_alternative<EventData::Directory>(walk[i].data.value)) directory_at[*p] = i;
        // Snapshots of files are left out, since a file has no directory event. A folder's
        // snapshot that comes too early is not stored here either, but the next loop reports it,
        // because its index is below that of the directory event.
        if (std::holds_alternative<EventData::Snapshot>(walk[i].data.value) && directory_at.contains(*p))
            snapshot_at[*p] = i;
    }
    for (std::size_t i = 0; i < walk.size(); ++i) {
        const auto p = path_of(walk[i]);
        if (!p) continue;
        for (const auto& [folder, at] : directory_at) {
            // The directory event is not compared with itself, and the test on `s->second` below
            // does the same for the snapshot event.
            if (!below_or_at(*p, folder) || i == at) continue;
            EXPECT_LT(at, i) << *p << " before its folder's directory event";
            if (const auto s = snapshot_at.find(folder); s != snapshot_at.end() && s->second != i) {
                EXPECT_GT(s->second, i) << *p << " after its folder's snapshot";
            }
            // A file listed in this folder comes before every subfolder's directory event.
            if (!std::holds_alternative<EventData::File>(walk[i].data.value) || parent_of(*p) != folder) continue;
            for (const auto& [sub, sub_at] : directory_at) {
                if (sub != folder && parent_of(sub) == folder) {
                    EXPECT_LT(i, sub_at) << *p << " after " << sub;
                }
            }
        }
    }
    // With several threads, other folders' events may fall between, so the rule of unbroken runs
    // does not apply.
    if (!one_thread) return;
    // Events without a path, such as progress, are dropped first so that they do not count as
    // interruptions.
    std::vector<std::string> paths;
    for (const auto& e : walk)
        if (const auto p = path_of(e)) paths.push_back(*p);
    for (const auto& [folder, at] : directory_at) {
        std::size_t first = paths.size(), last = 0, count = 0;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (!below_or_at(paths[i], folder)) continue;
            first = std::min(first, i);
            last = i;
            ++count;
        }
        // Five events at positions 3 to 7 give 7 - 3 + 1 = 5. If position 5 belonged to another
        // folder, the count would be 4 and the check would fail. The folder's own directory event
        // keeps the count above zero.
        EXPECT_EQ(last - first + 1, count) << "the events of " << folder << " are interrupted";
    }
}

std::string golden_path(int threads) {
    return std::string(OV_WORKER_GOLDEN_DIR) + "/scan-" + std::to_string(threads) + "-threads.jsonl";
}

TEST(WorkerGolden, TheWholeOutputOnAFixedTreeIsUnchanged) {
    TempDir dir;
    const Tree tree(dir.path());
    // Read once, before the first run: the three runs share one tree, so a worker that altered a
    // file's status would show up in the next comparison.
    const Observed seen = observe(tree);
    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        // The request lies beside the tree, not in it; writing it inside would change the root's
        // modification time.
        test::write_file(dir / "request.json", tree.request(threads));
        Child worker({"--request", dir / "request.json"});
        worker.close_stdin();
        // Output is read to its end before waiting, since a worker blocked on a full pipe would
        // never exit.
        const std::string out = worker.read_stdout();
        ASSERT_EQ(worker.wait(), 0) << worker.read_stderr();
        ASSERT_TRUE(out.empty() || out.back() == '\n');

        const auto lines = test::split_lines(out);
        // Stays parallel to `lines`: index i means the same event in both, so a line that cannot
        // be decoded ends the test.
        std::vector<ScanEvent> events;
        for (const auto& line : lines) {
            auto e = ov_scan::read_event(line);
            ASSERT_TRUE(e) << line;
            events.push_back(std::move(*e));
        }
        // The line count stands for "not found", which the assertion after the loop refuses.
        std::size_t duplicates = lines.size();
        for (std::size_t i = 0; i < events.size(); ++i) {
            const auto* phase = std::get_if<EventData::Phase>(&events[i].data.value);
            if (phase && phase->phase == "duplicates") duplicates = i;
        }
        ASSERT_LT(duplicates, lines.size());
        // The first event belongs to no folder's run and is left out, as it is when the lines are
        // divided below.
        expect_walk_order({events.begin() + 1, events.begin() + static_cast<std::ptrdiff_t>(duplicates)}, threads == 1);

        Normaliser normalise(tree, seen, events);
        std::vector<std::string> walk, rest;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Which file is counted 128th depends on the threads, and a file
            // that is then skipped sends no progress: with several threads
            // the walk's progress lines are only checked for their count.
            if (const auto* p = std::get_if<EventData::Progress>(&events[i].data.value);
                p && threads > 1 && i < duplicates) {
                EXPECT_EQ(p->processed % 128, 0u);
                // No file content is read until the duplicates phase begins.
                EXPECT_EQ(p->bytes_read, 0u);
                continue;
            }
            auto text = normalise.line(lines[i], events[i]);
            (i > 0 && i < duplicates ? walk : rest).push_back(std::move(text));
        }
        // Sorting must follow normalisation; sorted by raw text, the lines would fall in an order
        // set by inode numbers and times.
        std::sort(walk.begin(), walk.end());
        // The first line leads, the sorted walk follows, and the rest from the duplicates phase on
        // keeps its order of arrival.
        std::string text = rest.front() + "\n";
        for (const auto& l : walk) text += l + "\n";
        for (std::size_t i = 1; i < rest.size(); ++i) text += rest[i] + "\n";

        // Any value other than "1" leaves the comparison on. When rewriting, nothing is compared,
        // so a wrong output would be recorded as it is.
        if (const char* update = std::getenv("OV_WORKER_UPDATE_GOLDEN"); update && std::string(update) == "1") {
            test::write_file(golden_path(threads), text);
            continue;
        }
        const std::string expected = test::read_file(golden_path(threads));
        if (text == expected) continue;
        const auto got = test::split_lines(text), want = test::split_lines(expected);
        // Finds the first differing line, counted from 1 in the message; "(end)" means that side
        // ran out. The failure is not fatal, so the remaining thread counts still run.
        std::size_t i = 0;
        while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
        ADD_FAILURE() << "output differs from " << golden_path(threads) << " at line " << i + 1
                      << "\n  got:  " << (i < got.size() ? got[i] : "(end)")
                      << "\n  want: " << (i < want.size() ? want[i] : "(end)");
    }
}

}  // namespace
}  // namespace ov_worker
