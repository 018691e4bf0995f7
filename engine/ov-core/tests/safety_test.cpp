/*
 * Checks the rules that decide whether something may be removed, restored or run. Most tests start
 * from an input that passes, change one thing, and compare the refusal with the expected
 * SafetyError, so the helpers that build passing inputs carry most of the meaning. Because several
 * checks can fail at once, the order in which they answer is tested too. The selection checks are
 * also compared with plain, slower definitions, and the last test covers the rules for digests,
 * Trash, restore and storage accounting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ov_base/paths.hpp"
#include "ov_core/safety.hpp"

namespace {

using namespace ov_core::safety;
using ov_core::models::Action;
using ov_core::models::FileIdentity;
using ov_core::models::Finding;
using ov_core::models::Snapshot;
using ov_core::models::Tier;
using ov_core::policy::LocationKind;

// These are POSIX mode values: the high bits give the type (folder, regular file, symbolic link,
// FIFO) and the low bits the permissions.
constexpr std::uint32_t kDir = 0040755;
constexpr std::uint32_t kFile = 0100644;
constexpr std::uint32_t kLink = 0120777;
constexpr std::uint32_t kFifo = 0010644;

const std::string kSafetyHome = "/Users/a";
const std::string kSafetyHistory = "/Users/a/Library/Application Support/Orvane/History";

// Everything but the inode, mode and device is fixed, so two calls with the same arguments compare
// equal and a test can alter one field to create one difference. The size is 4096 just for the
// exact mode kFile; an executable with 0100755 gets 0.
FileIdentity ident(std::uint64_t inode, std::uint32_t mode, std::uint64_t device = 7) {
    FileIdentity id;
    id.device = device;
    id.inode = inode;
    id.mode = mode;
    id.links = 1;
    id.size = mode == kFile ? 4096 : 0;
    id.modified = 1700000000;
    id.nanos = 5;
    id.changed = 1700000001;
    id.change_nanos = 6;
    return id;
}

// The fingerprint follows from the inode, so snap(100) carries "fp-100" and cannot be mistaken for
// snap(200), whose "fp-200" differs too.
Snapshot snap(std::uint64_t inode) { return Snapshot{ident(inode, kFile), "fp-" + std::to_string(inode), 4096, 1}; }

// Stands for the ancestors from the root down: for a file in "/Users/a/Downloads", inode 2 is "/",
// 3 is "/Users", 4 is "/Users/a", and the last is the folder holding the file. A scope is accepted
// when its identity appears in this chain.
std::vector<FileIdentity> chain(std::uint64_t last) {
    return {ident(2, kDir), ident(3, kDir), ident(4, kDir), ident(last, kDir)};
}

// Expected and current ancestors are built alike and the owner is known not to run, so the result
// passes proof_is_safe against the same snapshot until a test alters it.
FreshFileProof fresh_of(const Snapshot& s, std::uint64_t parent, std::optional<std::string> digest) {
    FreshFileProof f;
    f.snapshot = s;
    f.expected_parents = chain(parent);
    f.parents = chain(parent);
    f.digest = std::move(digest);
    f.owner_running = false;
    return f;
}

// A duplicate in Downloads whose twin in Documents stays: every step passes.
CleanupCheck passing_check() {
    CleanupCheck c;
    c.confirmed = true;
    c.finding.id = "file-1";
    c.finding.path = kSafetyHome + "/Downloads/big.iso";
    c.finding.title = "big.iso";
    c.finding.category = "Personal files";
    c.finding.tier = Tier::review;
    c.finding.action = Action::trash;
    c.finding.snapshot = snap(100);
    c.selection = {c.finding.path};
    c.home = kSafetyHome;
    c.history = kSafetyHistory;
    // Inode 50 must equal the last entry of the chain given to fresh_of on the next line,
    // otherwise the scope root would not be found among the ancestors of the file.
    c.scopes = {ApprovedScope{"downloads", kSafetyHome + "/Downloads", ident(50, kDir), LocationKind::Personal}};
    c.fresh = fresh_of(snap(100), 50, "d1");
    c.digest = "d1";
    // The keeper has its own inode and its own parent folder, 200 and 60, but the same digest "d1"
    // as the finding. It lies outside the selection, so it counts as a copy that stays.
    c.keepers = {DuplicateKeeperProof{snap(200), fresh_of(snap(200), 60, "d1"), kSafetyHome + "/Documents/big.iso", "d1"}};
    return c;
}

TEST(SafetyErrorText, EveryRefusalInOrder) {
    const std::vector<std::pair<SafetyError, std::string_view>> table = {
        {SafetyError::ConfirmationRequired, "explicit confirmation is required"},
        {SafetyError::Cancelled, "job was cancelled"},
        {SafetyError::UnknownToken, "unknown or already used access token"},
        {SafetyError::Unverified, "access has not been verified"},
        {SafetyError::NoAuthority, "location has no cleanup authority"},
        {SafetyError::Protected, "location is protected"},
        {SafetyError::UnknownSelection, "unknown selection"},
        {SafetyError::Overlap, "selection overlaps an ancestor or descendant"},
        {SafetyError::IdentityChanged, "file or parent identity changed"},
        {SafetyError::UnsupportedObject, "symlinks, dataless files and cross-volume trees cannot be cleaned"},
        {SafetyError::OwnerActive, "owning app or build process is running or unavailable"},
        {SafetyError::NoKeeper, "no unchanged content-verified duplicate keeper remains"},
        {SafetyError::ReceiptMissing, "replacement verification receipt is missing or changed"},
        {SafetyError::KeptAsset, "asset is a favourite or manual keep"},
        {SafetyError::PhotoAccessRevoked, "photo access was revoked or asset is unavailable"},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The numeric value of each error must equal its row, so a new enumerator in the middle
        // shifts the later ones and fails here until the table follows.
        EXPECT_EQ(static_cast<std::size_t>(table[i].first), i);
        EXPECT_EQ(text(table[i].first), table[i].second);
    }
}

// One way to spoil a passing check. The function changes the check in place, so several steps can
// be applied to the same one.
struct Step {
    const char* name;
    SafetyError error;
    std::function<void(CleanupCheck&)> breaks;
};

// Each entry breaks exactly its own step of validate_cleanup and leaves the earlier ones passing.
const std::vector<Step>& steps() {
    // The order of the rows is the order in which validate_cleanup checks, and
    // FirstFailingStepWins depends on it. A new step belongs at the position where the validator
    // performs it, not at the end.
    static const std::vector<Step> table = {
        {"unconfirmed", SafetyError::ConfirmationRequired, [](CleanupCheck& c) { c.confirmed = false; }},
        {"cancelled", SafetyError::Cancelled, [](CleanupCheck& c) { c.cancelled = true; }},
        {"empty finding id", SafetyError::UnknownSelection, [](CleanupCheck& c) { c.finding.id.clear(); }},
        {"overlapping selection", SafetyError::Overlap,
         [](CleanupCheck& c) { c.selection.push_back(c.finding.path + "/inner"); }},
        {"protected tier", SafetyError::Protected, [](CleanupCheck& c) { c.finding.tier = Tier::protected_; }},
        {"application data", SafetyError::NoAuthority,
         [](CleanupCheck& c) {
             // The selection has to follow the new path. Otherwise the finding would no longer be
             // selected, and UnknownSelection would answer before the location is judged.
             c.finding.path = kSafetyHome + "/Library/Containers/app/big.iso";
             c.selection[0] = c.finding.path;
         }},
        {"no approved scope", SafetyError::Unverified, [](CleanupCheck& c) { c.scopes.clear(); }},
        {"scope in the Trash", SafetyError::NoAuthority,
         [](CleanupCheck& c) {
             for (auto& s : c.scopes) s.kind = LocationKind::Trash;
         }},
        {"scope on another volume", SafetyError::IdentityChanged,
         [](CleanupCheck& c) {
             // The file and its ancestors are on device 7, so a scope on device 99 cannot be the
             // one that was approved for them.
             for (auto& s : c.scopes) s.identity.device = 99;
         }},
        {"scope root no longer an ancestor", SafetyError::IdentityChanged,
         [](CleanupCheck& c) {
             // The path still matches, but inode 51 is not in the chain, which ends in 50: the
             // folder at the approved path is no longer the same folder.
             for (auto& s : c.scopes) s.identity.inode = 51;
         }},
        {"no recorded snapshot", SafetyError::Unverified, [](CleanupCheck& c) { c.finding.snapshot.reset(); }},
        {"owner state unknown", SafetyError::OwnerActive, [](CleanupCheck& c) { c.fresh.owner_running.reset(); }},
        {"video original without receipt", SafetyError::ReceiptMissing,
         [](CleanupCheck& c) { c.finding.category = "Video original"; }},
        {"receipt not a digest", SafetyError::ReceiptMissing, [](CleanupCheck& c) { c.receipt = "zz"; }},
        {"content changed", SafetyError::IdentityChanged, [](CleanupCheck& c) { c.fresh.digest = "d2"; }},
        {"keeper unverified", SafetyError::NoKeeper, [](CleanupCheck& c) { c.keepers[0].fresh.digest.reset(); }},
    };
    return table;
}

TEST(ValidateCleanup, PassingCheckIsAllowed) { EXPECT_TRUE(validate_cleanup(passing_check()).has_value()); }

TEST(ValidateCleanup, EachStepRefusesWithItsText) {
    for (const auto& step : steps()) {
        // Built anew for each step, because breaks alters the check and leftovers would let an
        // earlier step answer for a later one.
        auto c = passing_check();
        step.breaks(c);
        auto v = validate_cleanup(c);
        ASSERT_FALSE(v.has_value()) << step.name;
        EXPECT_EQ(text(v.error()), text(step.error)) << step.name;
    }
}

TEST(ValidateCleanup, FirstFailingStepWins) {
    // Break step i and every step after it: step i's refusal is the answer.
    const auto& table = steps();
    for (std::size_t i = 0; i < table.size(); ++i) {
        auto c = passing_check();
        // Runs from the last step down to i, so step i is applied last and has the final word on
        // fields that several steps touch. With 16 rows and i = 14 it breaks row 15, then row 14,
        // and row 14 must answer. The decrement sits in the condition because j is unsigned: a
        // test of j >= i would never end for i = 0.
        for (std::size_t j = table.size(); j-- > i;) table[j].breaks(c);
        auto v = validate_cleanup(c);
        ASSERT_FALSE(v.has_value()) << table[i].name;
        EXPECT_EQ(v.error(), table[i].error) << table[i].name;
    }
}

TEST(ValidateCleanup, SelectionAndShapeCases) {
    auto c = passing_check();
    c.finding.path = kSafetyHome + "/Downloads/big.iso/";  // component-wise the selected path
    EXPECT_TRUE(validate_cleanup(c).has_value());

    c = passing_check();
    // An action of guide or none gives nothing to carry out, and it is refused with the same error
    // as a protected or unreadable tier.
    c.finding.action = Action::guide;
    EXPECT_EQ(validate_cleanup(c).error(), SafetyError::Protected);
    c = passing_check();
    c.finding.action = Action::none;
    EXPECT_EQ(validate_cleanup(c).error(), SafetyError::Protected);
    c = passing_check();
    c.finding.tier = Tier::unreadable;
    EXPECT_EQ(validate_cleanup(c).error(), SafetyError::Protected);

    c = passing_check();  // a protected place inside an approved scope
    c.finding.path = kSafetyHome + "/Downloads/Tool.app";
    // Kept in step with the path so that the ".app" ending is what gets refused, and not a finding
    // missing from the selection. The approved Downloads scope does not override that protection.
    c.selection = {c.finding.path};
    EXPECT_EQ(validate_cleanup(c).error(), SafetyError::Protected);

    c = passing_check();  // no digest: not a duplicate, no keeper needed
    // The fresh proof still carries "d1" here. A fresh digest without a recorded one is not
    // treated as changed content.
    c.digest.reset();
    c.keepers.clear();
    EXPECT_TRUE(validate_cleanup(c).has_value());

    c = passing_check();  // a receipt matches regardless of letter case
    const std::string hex(64, 'a');
    c.receipt = hex;
    c.expected_receipt = std::string(64, 'A');
    EXPECT_TRUE(validate_cleanup(c).has_value());
    // Still 64 valid hex digits, but the last one differs from the receipt, so the refusal comes
    // from the comparison and not from the shape.
    c.expected_receipt = std::string(63, 'A') + "B";
    EXPECT_EQ(validate_cleanup(c).error(), SafetyError::ReceiptMissing);
}

TEST(ValidateCleanup, DeepestScopeDecidesAndLaterWinsTies) {
    auto c = passing_check();
    // Inode 4 is the third entry of the ancestor chain, so this scope is a true ancestor of the
    // file. Its kind, Unclassified, does not forbid cleanup.
    const ApprovedScope home{"home", kSafetyHome, ident(4, kDir), LocationKind::Unclassified};
    ApprovedScope downloads = c.scopes[0];
    downloads.kind = LocationKind::Trash;  // only the deeper scope says no
    // The two scopes are tried in both orders to show that depth decides and not position.
    // Downloads is deeper than home, so its Trash kind refuses although home would allow.
    c.scopes = {downloads, home};
    EXPECT_EQ(validate_cleanup(c).error(), SafetyError::NoAuthority);
    c.scopes = {home, downloads};
    EXPECT_EQ(validate_cleanup(c).error(), SafetyError::NoAuthority);

    ApprovedScope ok = downloads;
    ok.kind = LocationKind::Personal;
    // With equal roots there is no deeper scope, so position does decide, and swapping the two
    // turns the refusal into approval.
    c.scopes = {ok, downloads};  // same root: the later one
    EXPECT_EQ(validate_cleanup(c).error(), SafetyError::NoAuthority);
    c.scopes = {downloads, ok};
    EXPECT_TRUE(validate_cleanup(c).has_value());

    c.scopes = {home};  // the home scope is an ancestor too
    EXPECT_TRUE(validate_cleanup(c).has_value());
    // The identity matches the parent folder, but "Downloadsx" is not a component of the file's
    // path. The scope therefore does not apply at all, and the answer is Unverified instead of
    // IdentityChanged.
    c.scopes = {ApprovedScope{"other", kSafetyHome + "/Downloadsx", ident(50, kDir), LocationKind::Personal}};
    EXPECT_EQ(validate_cleanup(c).error(), SafetyError::Unverified);
}

TEST(ValidateCleanup, KeeperRules) {
    auto c = passing_check();
    // Selecting the folder would remove the twin as well, and then no copy would be left. A keeper
    // has to lie outside every selected path, not merely differ from them.
    c.selection.push_back(kSafetyHome + "/Documents");  // the twin lies in another selected folder
    EXPECT_EQ(validate_cleanup(c).error(), SafetyError::NoKeeper);

    c = passing_check();
    // The fresh digest of the keeper is still "d1", but its recorded digest no longer equals that
    // of the finding, so it does not prove a second copy of this content.
    c.keepers[0].digest = "d9";
    EXPECT_EQ(validate_cleanup(c).error(), SafetyError::NoKeeper);
    c = passing_check();
    c.keepers[0].fresh.snapshot.root.nanos += 1;  // the keeper changed since the scan
    EXPECT_EQ(validate_cleanup(c).error(), SafetyError::NoKeeper);
    c = passing_check();
    // The keeper must pass the same owner check as the file being removed, and its failure is
    // reported as NoKeeper instead of OwnerActive.
    c.keepers[0].fresh.owner_running = true;
    EXPECT_EQ(validate_cleanup(c).error(), SafetyError::NoKeeper);

    // one failing keeper among good ones is enough to keep
    c = passing_check();
    auto bad = c.keepers[0];
    bad.digest = "d9";
    // The bad keeper goes in front, so a validator that looked at the first one alone, or stopped
    // at the first failure, would wrongly refuse.
    c.keepers.insert(c.keepers.begin(), bad);
    EXPECT_TRUE(validate_cleanup(c).has_value());
}

// Selections of many paths with several problems at once: the answer is the
// first problem, the same whether the selection is checked per call or once
// for the whole plan.
TEST(ValidateCleanup, FirstConflictOfASelectionWithSeveral) {
    const std::string own = kSafetyHome + "/Downloads/big.iso";
    const std::string twin = kSafetyHome + "/Documents/big.iso";
    struct Case {
        const char* name;
        std::vector<std::string> selection;
        // An empty value means that the selection must be accepted.
        std::optional<SafetyError> error;
    };
    // Paths are taken in order, and each is checked for shape and then against the later ones. So
    // "/Users/a/Music" first, paired with "Music/a" at the end, gives Overlap even with a
    // malformed path between them; with the malformed path first the answer is Protected. A
    // finding missing from the selection is reported before any of this, and keepers are looked at
    // last. The explicit length 9 keeps the NUL and the "x" behind it in the string.
    const std::vector<Case> cases = {
        {"many apart", {kSafetyHome + "/Music/a", own, kSafetyHome + "/Music/b", kSafetyHome + "/Music/ab"}, std::nullopt},
        {"own path missing, overlap later", {kSafetyHome + "/x", kSafetyHome + "/x/y", kSafetyHome + "/Downloads/big"},
         SafetyError::UnknownSelection},
        {"own path written differently", {kSafetyHome + "//Downloads/./big.iso/"}, std::nullopt},
        {"overlap after own path, keeper covered too", {own, kSafetyHome + "/Music", kSafetyHome + "/Music/a", kSafetyHome + "/Documents"},
         SafetyError::Overlap},
        {"bad path after an overlap", {kSafetyHome + "/Music", own, kSafetyHome + "/Music/a", "relative/path"},
         SafetyError::Overlap},
        {"bad path inside an overlapping pair", {kSafetyHome + "/Music", std::string("/Users/\0x", 9), own, kSafetyHome + "/Music/a"},
         SafetyError::Overlap},
        {"bad path first", {std::string("/Users/\0x", 9), own, kSafetyHome + "/Music", kSafetyHome + "/Music/a"},
         SafetyError::Protected},
        {"repeated path", {own, kSafetyHome + "/Music", own}, SafetyError::Overlap},
        {"keeper covered by a folder, nothing else", {kSafetyHome + "/Documents", own}, SafetyError::NoKeeper},
        {"keeper itself selected", {twin, own}, SafetyError::NoKeeper},
    };
    for (const auto& c : cases) {
        auto check = passing_check();
        check.selection = c.selection;
        // The index must be built from the same selection as the check it is passed with, since
        // the second overload gets both.
        const SelectionIndex once(check.selection);
        // Both overloads are judged by the same expectations, so building the index once for a
        // plan cannot change an answer.
        for (const Verdict& v : {validate_cleanup(check), validate_cleanup(check, once)}) {
            if (c.error) {
                ASSERT_FALSE(v.has_value()) << c.name;
                EXPECT_EQ(text(v.error()), text(*c.error)) << c.name;
            } else {
                EXPECT_TRUE(v.has_value()) << c.name << ": " << text(v.error());
            }
        }
    }
}

TEST(SelectionIndex, LooksUpAsPathsCompare) {
    using namespace std::string_view_literals;
    // The spellings are deliberately untidy: a trailing slash, doubled slashes, a "." component, a
    // relative path, and a name with control bytes whose length is given because a literal would
    // end at the NUL. Lookups must still treat "/d//e/./f" and "/d/e/f" as one path.
    const std::vector<std::string> selected = {"/a/b", "/c/", "/d//e/./f", std::string("/g\0\4h", 5), "rel/x"};
    const SelectionIndex index(selected);
    const std::vector<std::string_view> probes = {
        "/a/b",  "/a/b/",  "/a//b", "/a/b/c", "/a/bc", "/a",   "/c",       "/c/x",     "/d/e/f/g", "/d/e",
        "/g"sv,  "/g/h",   "rel/x", "rel/x/y", "./rel/x", "/rel/x", "",   "/",        "/a/./b",   "/a/b/..",
        std::string_view("/g\0\4h", 5), std::string_view("/g\0\4h/i", 7)};
    for (std::string_view probe : probes) {
        // The expected answers come from a linear scan with the plain path functions, not from a
        // written list. New probes or selected paths can be added without working out results by
        // hand.
        const bool equal = std::any_of(selected.begin(), selected.end(),
                                       [&](const std::string& s) { return ov_base::paths::equal(probe, s); });
        const bool under = std::any_of(selected.begin(), selected.end(),
                                       [&](const std::string& s) { return ov_base::paths::under_or_at(probe, s); });
        EXPECT_EQ(index.contains(probe), equal) << probe;
        EXPECT_EQ(index.covers(probe), under) << probe;
    }
    // An empty path and an empty list are opposites: the empty path covers everything, while a
    // selection without entries covers nothing.
    EXPECT_TRUE(SelectionIndex(std::vector<std::string>{""}).covers("/any/path"));
    EXPECT_FALSE(SelectionIndex(std::vector<std::string>{}).covers("/any/path"));
}

// The change receives the recorded snapshot and the fresh proof, because some cases must alter
// both in the same way to get past the comparison and reach a later check.
struct ProofCase {
    const char* name;
    std::function<void(Snapshot&, FreshFileProof&)> change;
    std::optional<SafetyError> error;
};

TEST(ProofIsSafe, Table) {
    // The file itself must match to the nanosecond, while its ancestors are held to less: a
    // different inode refuses, but a modified time 10 later passes, as a folder's time moves
    // whenever entries are added or removed in it.
    const std::vector<ProofCase> cases = {
        {"unchanged", [](Snapshot&, FreshFileProof&) {}, std::nullopt},
        {"one nanosecond later", [](Snapshot&, FreshFileProof& f) { f.snapshot.root.nanos += 1; },
         SafetyError::IdentityChanged},
        {"change time", [](Snapshot&, FreshFileProof& f) { f.snapshot.root.change_nanos += 1; },
         SafetyError::IdentityChanged},
        {"fingerprint", [](Snapshot&, FreshFileProof& f) { f.snapshot.fingerprint = "x"; },
         SafetyError::IdentityChanged},
        {"count", [](Snapshot&, FreshFileProof& f) { f.snapshot.count = 2; }, SafetyError::IdentityChanged},
        {"no recorded ancestors",
         [](Snapshot&, FreshFileProof& f) {
             // The two chains are equal when both are empty, yet that is refused: without recorded
             // ancestors there is nothing to show that the file is still in the same place.
             f.expected_parents.clear();
             f.parents.clear();
         },
         SafetyError::IdentityChanged},
        {"chain length", [](Snapshot&, FreshFileProof& f) { f.parents.pop_back(); }, SafetyError::IdentityChanged},
        {"ancestor replaced", [](Snapshot&, FreshFileProof& f) { f.parents[1].inode = 33; },
         SafetyError::IdentityChanged},
        {"ancestor times may move", [](Snapshot&, FreshFileProof& f) { f.parents[1].modified += 10; }, std::nullopt},
        {"symbolic link",
         [](Snapshot& r, FreshFileProof& f) {
             // The mode changes on both sides, so the identities still agree and the refusal comes
             // from the type. Changed on one side, it would read as IdentityChanged.
             r.root.mode = kLink;
             f.snapshot.root.mode = kLink;
         },
         SafetyError::UnsupportedObject},
        {"fifo",
         [](Snapshot& r, FreshFileProof& f) {
             r.root.mode = kFifo;
             f.snapshot.root.mode = kFifo;
         },
         SafetyError::UnsupportedObject},
        {"folder",
         [](Snapshot& r, FreshFileProof& f) {
             r.root.mode = kDir;
             f.snapshot.root.mode = kDir;
         },
         std::nullopt},
        {"unsupported a", [](Snapshot&, FreshFileProof& f) { f.unsupported_a = true; }, SafetyError::UnsupportedObject},
        {"dataless", [](Snapshot&, FreshFileProof& f) { f.dataless = true; }, SafetyError::UnsupportedObject},
        {"unsupported b", [](Snapshot&, FreshFileProof& f) { f.unsupported_b = true; }, SafetyError::UnsupportedObject},
        {"ancestor not a folder",
         [](Snapshot&, FreshFileProof& f) {
             // Again both chains are altered alike, which leaves the type of the ancestor as the
             // sole objection.
             f.parents[2].mode = kLink;
             f.expected_parents[2].mode = kLink;
         },
         SafetyError::UnsupportedObject},
        {"owner running", [](Snapshot&, FreshFileProof& f) { f.owner_running = true; }, SafetyError::OwnerActive},
        {"owner unknown", [](Snapshot&, FreshFileProof& f) { f.owner_running.reset(); }, SafetyError::OwnerActive},
    };
    for (const auto& c : cases) {
        Snapshot recorded = snap(100);
        // There is no digest in this proof, and the unchanged case passes, so proof_is_safe does
        // not ask for one. The content comparison belongs to validate_cleanup.
        FreshFileProof fresh = fresh_of(recorded, 50, std::nullopt);
        c.change(recorded, fresh);
        auto v = proof_is_safe(recorded, fresh);
        if (c.error) {
            ASSERT_FALSE(v.has_value()) << c.name;
            EXPECT_EQ(v.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(v.has_value()) << c.name << ": " << text(v.error());
        }
    }
}

// The plain definition, to check the sorted version against.
Verdict overlap_reference(const std::vector<std::string>& p) {
    // The shape of path i is checked just before its pairs, and this fixes which problem is met
    // first. For {"/a", "/b/../c", "/a/x"} the pair of "/a" and "/a/x" is found while i is 0,
    // before the bad second path is looked at. The last path has no pairs left but still gets its
    // shape check.
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!ov_core::policy::valid_absolute_path(p[i])) return std::unexpected(SafetyError::Protected);
        for (std::size_t j = i + 1; j < p.size(); ++j) {
            // Asked both ways round, because an ancestor may come before or after its descendant
            // in the list. Equal paths satisfy either test and count as overlapping.
            if (ov_base::paths::under_or_at(p[i], p[j]) || ov_base::paths::under_or_at(p[j], p[i]))
                return std::unexpected(SafetyError::Overlap);
        }
    }
    return {};
}

struct OverlapCase {
    std::vector<std::string> paths;
    std::optional<SafetyError> error;
};

// Each list is also run through overlap_reference, so a mistake in the reference shows up here
// before the random test relies on it.
TEST(NonOverlapping, Table) {
    const std::vector<OverlapCase> cases = {
        {{}, std::nullopt},
        {{"/a"}, std::nullopt},
        {{"/a", "/a/b"}, SafetyError::Overlap},
        {{"/a/b", "/a"}, SafetyError::Overlap},
        {{"/a/b", "/a/bc"}, std::nullopt},
        {{"/x", "/y", "/x/"}, SafetyError::Overlap},
        {{"/a", "relative"}, SafetyError::Protected},
        {{"/a", "/b/../c", "/a/x"}, SafetyError::Overlap},    // the earlier overlap is met first
        {{"/b/../c", "/a", "/a/x"}, SafetyError::Protected},  // the bad shape is met first
        {{"/a", "/a/../b"}, SafetyError::Overlap},            // "/a/../b" lies under "/a" component-wise
        {{"/a/../b", "/a"}, SafetyError::Protected},
        {{"/a", ""}, SafetyError::Overlap},  // every path lies under the empty path
        {{"", "/a"}, SafetyError::Protected},
        {{"/m/n", "/m/o", "/m/n/p/q"}, SafetyError::Overlap},
    };
    for (const auto& c : cases) {
        auto v = validate_non_overlapping(c.paths);
        EXPECT_EQ(v.has_value(), !c.error.has_value());
        // The second condition is needed because error() may not be called on a result that holds
        // a value; a wrong acceptance has already been reported by the line above.
        if (c.error && !v) {
            EXPECT_EQ(v.error(), *c.error);
        }
        EXPECT_EQ(v, overlap_reference(c.paths));
    }
}

TEST(NonOverlapping, AgreesWithThePlainDefinitionOnRandomLists) {
    // The fixed seed makes a build produce the same lists on each run, so a failure can be
    // repeated.
    std::mt19937 rng(12345);
    const std::vector<std::string> names = {"a", "b", "ab", "..", ".", ""};
    for (int round = 0; round < 3000; ++round) {
        // Lists hold 0 to 6 paths, so empty and single-entry lists come up too. A small set of
        // names over a few levels makes overlaps frequent; "a" beside "ab" catches prefix
        // comparisons, and "..", "." and the empty name produce bad shapes and redundant parts.
        std::vector<std::string> list(rng() % 7);
        for (auto& p : list) {
            // About one path in ten starts without the slash and is relative, or begins with one
            // of the added separators if its first name is empty.
            if (rng() % 10 != 0) p = "/";
            const int depth = static_cast<int>(rng() % 4);
            for (int d = 0; d < depth; ++d) p += names[rng() % names.size()] + (rng() % 2 ? "/" : "//");
            // Half of the paths lose their final character, which is a slash. A path of depth 0 is
            // either "/" and becomes empty, or is already empty and must be left alone, since
            // pop_back on an empty string is undefined.
            if (rng() % 2 && !p.empty()) p.pop_back();
        }
        ASSERT_EQ(validate_non_overlapping(list), overlap_reference(list)) << ::testing::PrintToString(list);
    }
}

TEST(ToolIdentity, Table) {
    // A regular file with execute permission; the first comparison, of this identity with itself,
    // is the case that passes.
    const auto tool = ident(300, 0100755);
    EXPECT_TRUE(validate_tool_identity(tool, tool, false).has_value());
    auto moved = tool;
    moved.nanos += 1;
    EXPECT_EQ(validate_tool_identity(tool, moved, false).error(), SafetyError::IdentityChanged);
    auto relinked = tool;
    // A second hard link counts as a change even though the inode and times are the same.
    relinked.links = 2;
    EXPECT_EQ(validate_tool_identity(tool, relinked, false).error(), SafetyError::IdentityChanged);
    // The link is compared with itself, so nothing differs, and it is refused for its type. The
    // error is IdentityChanged here, whereas proof_is_safe reports a link as UnsupportedObject.
    const auto link = ident(301, kLink);
    EXPECT_EQ(validate_tool_identity(link, link, false).error(), SafetyError::IdentityChanged);
    EXPECT_EQ(validate_tool_identity(tool, tool, true).error(), SafetyError::OwnerActive);
    // An unknown running state is treated like a running tool.
    EXPECT_EQ(validate_tool_identity(tool, tool, std::nullopt).error(), SafetyError::OwnerActive);
}

// The default values form a removal that is allowed: "A" is selected, and "B" from the same group
// stays, with an accessible proof whose signature equals the recorded one. Each case starts from a
// new copy and changes what it needs.
struct PhotoInput {
    bool confirmed = true;
    bool cancelled = false;
    bool access = true;
    std::set<std::string> selected = {"A"};
    std::map<std::string, std::string> recorded = {{"A", "sa"}, {"B", "sb"}};
    std::map<std::string, PhotoAssetProof> proofs = {{"A", {"A", "sa", true, false, false}},
                                                     {"B", {"B", "sb", true, false, false}}};
    std::vector<std::vector<std::string>> groups = {{"A", "B"}};
    std::vector<ReplacementReceipt> receipts;

    Verdict run() const {
        return validate_photo_removal(confirmed, cancelled, access, selected, recorded, proofs, groups, receipts);
    }
};

struct PhotoCase {
    const char* name;
    std::function<void(PhotoInput&)> change;
    std::optional<SafetyError> error;
};

// Says that "A" with signature "sa" was replaced by "C" with signature "sc". The two digests are
// 64 hex digits in different letter case, and both are accepted. A case that uses the receipt as
// valid must also add a matching proof for "C", which the defaults lack.
ReplacementReceipt receipt_for_a() { return {"A", "sa", "C", "sc", std::string(64, 'a'), std::string(64, 'B'), true}; }

TEST(PhotoRemoval, Table) {
    const std::vector<PhotoCase> cases = {
        {"keeper remains", [](PhotoInput&) {}, std::nullopt},
        {"unconfirmed and cancelled",
         [](PhotoInput& p) {
             // Both flags are wrong at once to show that the missing confirmation is reported
             // ahead of the cancellation.
             p.confirmed = false;
             p.cancelled = true;
         },
         SafetyError::ConfirmationRequired},
        {"cancelled", [](PhotoInput& p) { p.cancelled = true; }, SafetyError::Cancelled},
        {"access revoked", [](PhotoInput& p) { p.access = false; }, SafetyError::PhotoAccessRevoked},
        {"whole group selected before per-asset checks",
         [](PhotoInput& p) {
             p.selected = {"A", "B"};
             // The favourite flag alone would give KeptAsset. NoKeeper shows that the groups are
             // judged before the single assets.
             p.proofs["A"].favorite = true;
         },
         SafetyError::NoKeeper},
        {"keeper changed", [](PhotoInput& p) { p.proofs["B"].signature = "sb2"; }, SafetyError::NoKeeper},
        {"keeper inaccessible", [](PhotoInput& p) { p.proofs["B"].accessible = false; }, SafetyError::NoKeeper},
        {"keeper never reviewed", [](PhotoInput& p) { p.recorded.erase("B"); }, SafetyError::NoKeeper},
        {"untouched group needs no keeper",
         [](PhotoInput& p) {
             // "X" and "Y" have no records or proofs, but neither is selected, so their group
             // loses nothing and is passed over.
             p.groups.push_back({"X", "Y"});
         },
         std::nullopt},
        {"empty selection",
         [](PhotoInput& p) {
             // With nothing selected, even the total lack of proofs is no reason to refuse.
             p.selected.clear();
             p.proofs.clear();
         },
         std::nullopt},
        {"no proofs",
         [](PhotoInput& p) {
             // The groups are cleared because otherwise the missing proof of "B" would be reported
             // first, as NoKeeper.
             p.groups.clear();
             p.proofs.clear();
         },
         SafetyError::PhotoAccessRevoked},
        {"selected asset unavailable",
         [](PhotoInput& p) {
             p.groups.clear();
             p.proofs.erase("A");
         },
         SafetyError::PhotoAccessRevoked},
        {"favourite", [](PhotoInput& p) { p.proofs["A"].favorite = true; }, SafetyError::KeptAsset},
        {"manual keep", [](PhotoInput& p) { p.proofs["A"].manual_keep = true; }, SafetyError::KeptAsset},
        {"asset changed since review", [](PhotoInput& p) { p.proofs["A"].signature = "sa2"; },
         SafetyError::IdentityChanged},
        {"never reviewed and no receipt",
         [](PhotoInput& p) {
             p.groups.clear();
             p.recorded.erase("A");
         },
         SafetyError::ReceiptMissing},
        {"verified replacement",
         [](PhotoInput& p) {
             // Without a recorded signature "A" would be refused, as the case above shows. The
             // verified receipt takes the place of that record.
             p.recorded.erase("A");
             p.groups.clear();
             p.receipts = {receipt_for_a()};
             p.proofs["C"] = {"C", "sc", true, false, false};
         },
         std::nullopt},
        {"replacement also selected",
         [](PhotoInput& p) {
             p.groups.clear();
             p.receipts = {receipt_for_a()};
             p.proofs["C"] = {"C", "sc", true, false, false};
             p.selected = {"A", "C"};
             // "C" is given a record of its own so that it would pass by itself. What refuses is
             // the receipt of "A", whose replacement is about to be removed too.
             p.recorded["C"] = "sc";
         },
         SafetyError::ReceiptMissing},
        {"receipt not verified",
         [](PhotoInput& p) {
             p.receipts = {receipt_for_a()};
             // "A" still has its record and its keeper "B", and would pass without a receipt. Once
             // receipts name an asset, one of them has to hold.
             p.receipts[0].verified = false;
             p.proofs["C"] = {"C", "sc", true, false, false};
         },
         SafetyError::ReceiptMissing},
        {"receipt digest too short",
         [](PhotoInput& p) {
             p.receipts = {receipt_for_a()};
             // Leaves 63 digits, one short of a SHA-256 digest in hex.
             p.receipts[0].replacement_digest.pop_back();
             p.proofs["C"] = {"C", "sc", true, false, false};
         },
         SafetyError::ReceiptMissing},
        {"replacement changed",
         [](PhotoInput& p) {
             p.receipts = {receipt_for_a()};
             p.proofs["C"] = {"C", "sc2", true, false, false};
         },
         SafetyError::ReceiptMissing},
        {"one good receipt among bad",
         [](PhotoInput& p) {
             // The bad receipt comes first, so the good one behind it has to be looked for.
             auto bad = receipt_for_a();
             bad.verified = false;
             p.receipts = {bad, receipt_for_a()};
             p.proofs["C"] = {"C", "sc", true, false, false};
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        PhotoInput in;
        c.change(in);
        auto v = in.run();
        if (c.error) {
            ASSERT_FALSE(v.has_value()) << c.name;
            EXPECT_EQ(v.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(v.has_value()) << c.name << ": " << text(v.error());
        }
    }
}

TEST(PhotoRemoval, SelectedAssetsCheckedInByteOrder) {
    PhotoInput in;
    in.groups.clear();
    in.selected = {"b", "B"};  // "B" sorts first
    // "b" carries a keep flag that would answer KeptAsset, while "B" has a changed signature.
    // IdentityChanged therefore shows that "B" (byte 0x42) was judged before "b" (0x62), which an
    // order ignoring letter case would not guarantee.
    in.proofs["b"] = {"b", "s", true, true, false};
    in.proofs["B"].favorite = false;
    in.proofs["B"].signature = "changed";
    EXPECT_EQ(in.run().error(), SafetyError::IdentityChanged);
}

TEST(UnusedRuleSets, Sha256TrashRestoreStorageReconcile) {
    EXPECT_TRUE(valid_sha256(std::string(64, 'A')));
    EXPECT_FALSE(valid_sha256(std::string(63, 'a')));
    EXPECT_FALSE(valid_sha256(std::string(63, 'a') + "g"));

    const auto s = snap(100);
    auto changed = s;
    changed.bytes += 1;
    // The snapshots are identical, yet with the second flag false the answer is Unverified: that
    // flag is judged before the snapshots are compared.
    EXPECT_EQ(trash_presence(true, false, s, s), TrashPresence::Unverified);
    EXPECT_EQ(trash_presence(true, true, s, std::nullopt), TrashPresence::Missing);
    EXPECT_EQ(trash_presence(true, true, s, changed), TrashPresence::Changed);
    EXPECT_EQ(trash_presence(true, true, s, s), TrashPresence::Present);

    ov_core::models::CleanupJournalItem item{s, "/Users/a/x", s, ov_core::models::JournalState::trashed};
    // The one accepted call; the trailing slash shows that the paths are compared by components.
    // The refused calls below alter one argument or one field of the item at a time.
    EXPECT_TRUE(validate_restore(item, "/Users/a/x/", s, false, true, true, true).has_value());
    EXPECT_EQ(validate_restore(item, "/Users/a/x", s, false, true, false, true).error(), SafetyError::Unverified);
    EXPECT_EQ(validate_restore(item, "/Users/a/y", s, false, true, true, true).error(), SafetyError::Protected);
    EXPECT_EQ(validate_restore(item, "/Users/a/x", s, true, true, true, true).error(), SafetyError::Protected);
    EXPECT_EQ(validate_restore(item, "/Users/a/x", s, false, false, true, true).error(), SafetyError::Protected);
    EXPECT_EQ(validate_restore(item, "/Users/a/x", changed, false, true, true, true).error(),
              SafetyError::IdentityChanged);
    auto no_trash = item;
    no_trash.trash_snapshot.reset();
    EXPECT_EQ(validate_restore(no_trash, "/Users/a/x", s, false, true, true, true).error(), SafetyError::Unverified);
    auto restored = item;
    // An item that is already restored cannot be restored again, even though the path and snapshot
    // still match.
    restored.state = ov_core::models::JournalState::restored;
    EXPECT_EQ(validate_restore(restored, "/Users/a/x", s, false, true, true, true).error(), SafetyError::Protected);

    StorageAccounting acc;
    const std::vector<std::uint64_t> same = {7, 7};
    // The figure falls from 100 to 40. That counts as 0 reclaimed bytes and does not wrap around
    // in the unsigned subtraction.
    observe_storage_change(acc, 7, 100, 40, same);
    EXPECT_TRUE(acc.reclaimed_known);
    EXPECT_EQ(acc.reclaimed_bytes, 0u);
    EXPECT_FALSE(acc.crossed_volume);
    const std::vector<std::uint64_t> other = {7, 8};
    // Here the figure rises from 100 to 350, which gives 250, and volume 8 differs from 7, so the
    // crossing is noted. The same accounting object is carried through the three calls.
    observe_storage_change(acc, 7, 100, 350, other);
    EXPECT_EQ(acc.reclaimed_bytes, 250u);
    EXPECT_TRUE(acc.crossed_volume);
    // One missing measurement is enough to make the total unknown, although earlier calls had
    // known figures.
    observe_storage_change(acc, 7, std::nullopt, 350, same);
    EXPECT_FALSE(acc.reclaimed_known);

    ov_core::models::CleanupJournalItem pending{s, "/Users/a/x", std::nullopt,
                                                ov_core::models::JournalState::pending_trash};
    auto moved = s;  // a move may change links, change time and allocated bytes
    moved.root.links = 2;
    moved.root.changed += 1;
    moved.bytes = 8192;
    auto other_file = s;
    // With inode 999 instead of 100 this is a different file, though its other fields are equal,
    // so the search must pass over it and settle on "/T/b".
    other_file.root.inode = 999;
    std::vector<std::pair<std::string, Snapshot>> candidates = {{"/T/a", other_file}, {"/T/b", moved}};
    auto found = reconcile_pending_trash(pending, false, candidates);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first, "/T/b");
    EXPECT_FALSE(reconcile_pending_trash(pending, true, candidates).has_value());
    candidates.push_back({"/T/c", s});  // two matches: ambiguous
    EXPECT_FALSE(reconcile_pending_trash(pending, false, candidates).has_value());
    // This item is already marked as trashed and has its Trash snapshot, so there is nothing to
    // reconcile even with a single exact match.
    EXPECT_FALSE(
        reconcile_pending_trash(item, false, std::vector<std::pair<std::string, Snapshot>>{{"/T/b", s}}).has_value());
}

}  // namespace
