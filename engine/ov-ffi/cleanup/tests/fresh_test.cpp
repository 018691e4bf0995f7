/*
 * Checks that a stored finding still describes what is on disk when cleanup::fresh looks again,
 * and that the proof it returns holds what was observed. The fixture builds a small folder tree
 * and records the identities of the selection and its ancestors; a test then changes the disk, the
 * finding or the approved roots and calls run, or refusal when it wants the text. The recording
 * has to come before the change, or there is no difference to find. Two further tests cover
 * check_durable_parent, which compares one recorded folder with the disk, and owner_running, which
 * matches a finding against the names of running programs.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov_base/paths.hpp"
#include "ov_ffi/cleanup.hpp"
#include "test_support/temp_dir.hpp"
#include "ov_json/tree.hpp"
#include "platform/fs/testing.hpp"
#include "volume.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ov_ffi;
using nlohmann::json;
using test_support::TempDir;

// One text answers several changes: another mode, another folder or a link at the same path, and
// an ancestor flagged dataless.
constexpr std::string_view kReplaced = "Original ancestor was replaced or became unsafe";

json recorded(const std::string& path) {
    auto identity = ov_scan::read_identity(path);
    // A fatal assertion needs a function returning void, so a failed read is only noted here and
    // an empty identity keeps the next line from throwing.
    EXPECT_TRUE(identity.has_value()) << path;
    // by hand: the path may be bytes that the record writer refuses
    return json{{"path", path}, {"identity", ov_json::to_value(identity.value_or(ov_scan::FileIdentity{})).value()}};
}

// A stored finding for `path` whose ancestors and own identity are recorded now.
json finding_for(const std::string& path) {
    json parents = json::array();
    // The walk goes upwards and each step is inserted at the front, so the list runs from "/"
    // down. For /t/a/sel it holds "/", "/t" and "/t/a"; the selection itself is not in it.
    for (auto p = ov_base::paths::lexical_parent(path); p; p = ov_base::paths::lexical_parent(*p))
        parents.insert(parents.begin(), recorded(std::string(*p)));
    return json{{"id", "file-x"},
                {"path", path},
                {"title", "sel"},
                {"category", "Developer"},
                {"reason", "r"},
                {"tier", "review"},
                {"action", "trash"},
                {"bytes", 0},
                {"bytesKnown", false},
                {"parents", parents},
                {"identity", recorded(path)["identity"]}};
}

// A root with a selected folder two levels down: <dir>/root/a/b/sel.
class Fresh : public ::testing::Test {
public:
    // The finding comes last because writing f.txt changes the times of the selection folder.
    // RefusalsNameTheirReason calls this again for every case, so it must work after the tree was
    // removed.
    void SetUp() override {
        fs::create_directories(selection_);
        std::ofstream(selection_ + "/f.txt") << "data";
        finding_ = finding_for(selection_);
    }

    ov_ffi::Outcome<cleanup::FreshSelection> run(const std::vector<std::string>& roots,
                                                  const std::set<std::string>& owners = {}) {
        return cleanup::fresh(finding_, roots, owners, ov_scan::Cancellation{}, std::nullopt, std::nullopt);
    }
    std::string refusal(const std::vector<std::string>& roots) {
        auto r = run(roots);
        return r ? "accepted" : r.error();
    }

    // Must stay above the strings below, which are built from it; members are initialised in the
    // order of their declaration.
    TempDir dir_;
    std::string root_ = dir_ / "root";
    std::string a_ = root_ + "/a";
    std::string selection_ = a_ + "/b/sel";
    json finding_;
};

TEST_F(Fresh, RefusalsNameTheirReason) {
    // arrange runs after the identities are recorded, and roots after that, so both work on the
    // tree that belongs to their case.
    struct Case {
        const char* name;
        std::function<void(Fresh&)> arrange;
        std::function<std::vector<std::string>(Fresh&)> roots;
        std::string text;
    };
    auto own_root = [](Fresh& t) { return std::vector<std::string>{t.root_}; };
    const Case cases[] = {
        {"outside every approved root", [](Fresh&) {},
         [](Fresh& t) { return std::vector<std::string>{t.dir_ / "other"}; }, "Selection is outside approved scope"},
        {"the root folder itself",
         [](Fresh& t) {
             // "/" lies within the approved root "/", so the scope check passes and the lack of a
             // parent is what gets refused.
             t.finding_["path"] = "/";
             t.finding_["parents"] = json::array();
         },
         [](Fresh&) { return std::vector<std::string>{"/"}; }, "Missing parent"},
        {"an ancestor without record",
         [](Fresh& t) {
             json& parents = t.finding_["parents"];
             for (auto it = parents.begin(); it != parents.end(); ++it)
                 if ((*it)["path"] == t.a_) {
                     // Erasing invalidates the iterator, so the loop has to stop here. The chain
                     // then has a gap in the middle while its other records still match.
                     parents.erase(it);
                     break;
                 }
         },
         own_root, "Scan did not record this ancestor identity"},
        {"no parents recorded", [](Fresh& t) { t.finding_.erase("parents"); }, own_root, "<reader>"},
        {"an ancestor chmod'ed", [](Fresh& t) { ::chmod(t.a_.c_str(), 0700); }, own_root, std::string(kReplaced)},
        {"an ancestor replaced by a same-name folder",
         [](Fresh& t) {
             // The old folder lives on under another name, so the new one cannot reuse its inode.
             fs::rename(t.a_, t.root_ + "/a-old");
             fs::create_directories(t.a_ + "/b/sel");
         },
         own_root, std::string(kReplaced)},
        {"an ancestor replaced by a link",
         [](Fresh& t) {
             // The path still leads to the same folder through the link, so the case passes only
             // if the link itself is noticed.
             fs::rename(t.a_, t.root_ + "/a-old");
             fs::create_directory_symlink(t.root_ + "/a-old", t.a_);
         },
         own_root, std::string(kReplaced)},
        {"the approved root replaced",
         [](Fresh& t) {
             fs::rename(t.root_, t.dir_ / "root-old");
             fs::create_directories(t.selection_);
         },
         own_root, std::string(kReplaced)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new tree and a new recording. root-old lies beside root, so it needs
        // its own removal.
        TearDown();
        fs::remove_all(dir_ / "root");
        fs::remove_all(dir_ / "root-old");
        SetUp();
        c.arrange(*this);
        const std::string got = refusal(c.roots(*this));
        // The marker stands for a message of the JSON reader, of which only a part is compared.
        if (c.text == "<reader>") {
            EXPECT_THAT(got, ::testing::HasSubstr("expected a sequence"));
        } else {
            EXPECT_EQ(got, c.text);
        }
    }
}

TEST_F(Fresh, DatalessAncestorIsRefused) {
    struct stat st {};
    ASSERT_EQ(::lstat(a_.c_str(), &st), 0);
    platform::fs::testing::ScopedStatusProvider dataless(
        [&](platform::fs::testing::StatusCall, platform::fs::Status& s) {
            // Alters the status as it is read and leaves the disk alone. An inode number is unique
            // only within one device, so both are compared to hit this folder and no other.
            if (s.inode == st.st_ino && s.device == st.st_dev) s.flags |= ov_scan::kDatalessFlag;
        });
    EXPECT_EQ(refusal({root_}), kReplaced);
}

TEST_F(Fresh, NonUtf8AncestorIsRefused) {
    // The byte 0xff never occurs in valid UTF-8. It sits in the parent's name, so the selection's
    // path and the recorded ancestor both carry it.
    const std::string odd = root_ + "/b\xff";
    fs::create_directories(odd + "/sel");
    finding_ = finding_for(odd + "/sel");
    // such a path can never pass the strict reader of the finding
    const std::string got = refusal({root_});
    EXPECT_THAT(got, ::testing::HasSubstr("UTF-8"));
}

TEST_F(Fresh, SelectionOnAnotherDeviceThanItsRoot) {
    // Set up after the identities were recorded. Only the selection and its file are marked, so
    // the boundary lies between b and sel.
    ov_ffi::testing::FakeVolume volume;
    volume.mark(selection_);
    volume.mark(selection_ + "/f.txt");
    EXPECT_EQ(refusal({root_}), "Mounted-volume boundary changed");
}

TEST_F(Fresh, AncestorThatOnlyGainedEntriesPasses) {
    // New entries change a folder's times and perhaps its size and link count, but not its inode
    // or mode, so such an ancestor must not count as replaced.
    std::ofstream(a_ + "/new.txt") << "more";
    fs::create_directory(root_ + "/c");
    auto r = run({root_});
    ASSERT_TRUE(r) << r.error();
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& p : r->parents) out.push_back(p.path);
        return out;
    }();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "/");
    EXPECT_EQ(names.back(), a_ + "/b");
    EXPECT_EQ(r->proof.parents.size(), names.size());
    // The expected chain equals the observed one, so the proof carries the state seen now and not
    // the older one from the finding.
    EXPECT_EQ(r->proof.expected_parents, r->proof.parents);
    EXPECT_EQ(r->scope.root, root_);
    EXPECT_EQ(r->scope.kind, ov_core::policy::LocationKind::Unclassified);
    // the observed parent shows the new entry's times, not the recorded ones
    auto now = ov_scan::read_identity(a_).value();
    EXPECT_EQ(r->proof.parents[names.size() - 3].changed, now.changed);
    EXPECT_EQ(r->proof.snapshot.count, 2u);  // the folder and its file
    EXPECT_EQ(r->proof.owner_running, false);
    EXPECT_FALSE(r->proof.dataless);
    EXPECT_EQ(r->finding.path, selection_);
}

TEST_F(Fresh, NestedRootsGiveTheDeepestAndTheLaterOnATie) {
    // All three roots contain the selection. The deepest stands in the middle, so taking the first
    // or the last root would fail.
    auto nested = run({root_, a_, dir_.path()});
    ASSERT_TRUE(nested) << nested.error();
    EXPECT_EQ(nested->scope.root, a_);
    EXPECT_EQ(nested->parents.front().path, "/");  // the chain still starts at "/"

    // Both spellings name the same folder, so neither is deeper. The later one wins and keeps its
    // trailing slash in the scope.
    auto tie = run({a_, a_ + "/"});
    ASSERT_TRUE(tie) << tie.error();
    EXPECT_EQ(tie->scope.root, a_ + "/");
}

TEST_F(Fresh, SelectionThatIsItsRootEndsParentsAtItsParent) {
    // Here the selection is the approved root as well. The parents still end at b, while the
    // proof's chain has one more entry for the selection itself.
    auto r = run({selection_});
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(r->parents.empty());
    EXPECT_EQ(r->parents.back().path, a_ + "/b");
    EXPECT_EQ(r->proof.parents.size(), r->parents.size() + 1);  // the selection closes the chain
    const auto own = ov_scan::read_identity(selection_).value();
    EXPECT_EQ(r->scope.identity.inode, own.inode);
    EXPECT_EQ(r->proof.parents.back().inode, own.inode);

    // checked like an ancestor against its own recorded identity
    ASSERT_EQ(::chmod(selection_.c_str(), 0700), 0);
    EXPECT_EQ(refusal({selection_}), kReplaced);
}

// Which folders a chain holds. Times, sizes and link counts are left out:
// those of the shared ancestors (/tmp) change whenever other processes make
// files there between two runs.
using FolderKey = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint32_t>;
FolderKey folder_key(const ov_store::ParentIdentity& p) {
    return {p.path, p.identity.device, p.identity.inode, p.identity.mode};
}
// This type has no path, so the key leaves it empty. Such keys can be compared with each other but
// never match those of a ParentIdentity.
FolderKey folder_key(const ov_core::models::FileIdentity& i) { return {"", i.device, i.inode, i.mode}; }
// Both folder_key overloads have to be declared above this template: their argument types belong
// to other namespaces, so a later overload would not be found through them.
template <class T>
std::vector<FolderKey> folders(const std::vector<T>& chain) {
    std::vector<FolderKey> out;
    for (const auto& p : chain) out.push_back(folder_key(p));
    return out;
}

// However the selection is spelled, its chain is read folder by folder from
// "/" and proves the same folders as the plain spelling does.
TEST_F(Fresh, SpelledSelectionProvesTheSameChain) {
    // Doubled slashes, a "." step and a trailing slash, all leading to the same folder as
    // selection_.
    const std::string spelled = dir_.path() + "//root/./a//b/sel/";
    // Both plain runs use the finding from SetUp and must come before the loop, which replaces
    // finding_ with the spelled one.
    const auto plain_root = run({root_});
    const auto plain_own = run({selection_});
    ASSERT_TRUE(plain_root && plain_own);
    struct Case {
        const char* name;
        std::string root;
        const cleanup::FreshSelection& plain;
    };
    // Each case is held against the plain run with the same kind of root, because the proof's
    // chain is one entry longer when the selection is its own root.
    const Case cases[] = {{"under its root", root_, *plain_root}, {"its own root", spelled, *plain_own}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        finding_ = finding_for(spelled);
        auto r = run({c.root});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(folders(r->parents), folders(c.plain.parents));
        EXPECT_EQ(folders(r->proof.parents), folders(c.plain.proof.parents));
        EXPECT_EQ(r->scope.identity, c.plain.scope.identity);
    }
}

TEST_F(Fresh, RunningOwnerTravelsInTheProof) {
    // The owner differs from the running name in case only. A running owner does not refuse the
    // selection; it is reported in the proof.
    finding_["owner"] = "Builder";
    auto r = run({root_}, {"builder"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->proof.owner_running, true);
}

TEST(DurableParent, SameFolderOnlyAndTheSystemTextWhenGone) {
    TempDir dir;
    const std::string trash = dir / ".Trash";
    fs::create_directory(trash);
    auto identity = ov_scan::read_identity(trash).value();
    constexpr __int128 kBillion = 1'000'000'000;
    // Seconds and nanoseconds are joined into one count: 2 s and 5 ns become 2000000005. The
    // 128-bit factor keeps the product from overflowing.
    const ov_store::ParentIdentity parent{
        trash,
        {identity.device, identity.inode, identity.mode, identity.links, identity.size,
         identity.modified * kBillion + identity.nanos, identity.changed * kBillion + identity.change_nanos}};
    EXPECT_TRUE(cleanup::check_durable_parent(parent));

    // the old folder stays alive under another name, so the new one cannot reuse its inode
    fs::rename(trash, dir / "old-trash");
    fs::create_directory(trash);
    EXPECT_EQ(cleanup::check_durable_parent(parent).error(), "Cleanup ancestor was replaced or became unsafe");

    fs::remove(trash);
    EXPECT_EQ(cleanup::check_durable_parent(parent).error(), "No such file or directory (os error 2)");
}

TEST(OwnerRunning, OnlyAsciiLettersFold) {
    // Names match as a whole, so slack does not match slacker, and letters beyond ASCII keep their
    // case. Without an owner field the path can decide, as .npm does for Node, and so can a
    // generatedProof for Flutter, though not a null one. The accented names are split into two
    // literals because the c of "cran" is a hex digit and would be read as part of the escape
    // before it.
    struct Case {
        const char* path;
        json finding;
        std::set<std::string> running;
        bool expected;
    } cases[] = {
        {"/p/x", {{"owner", "slack"}}, {}, false},
        {"/p/x", {{"owner", "slack"}}, {"SLACK"}, true},
        {"/p/x",
         {{"owner",
           "\xC3\xA9"
           "cran"}},
         {"\xC3\x89"
          "cran"},
         false},  // é against É
        {"/p/x", {{"owner", "slack"}}, {"slacker"}, false},
        {"/h/.npm/_cacache", json::object(), {"Node"}, true},
        {"/p/build", {{"generatedProof", {{"root", "/p/build"}}}}, {"FLUTTER"}, true},
        {"/p/build", {{"generatedProof", nullptr}}, {"flutter"}, false},
        {"/p/Viewer", json::object(), {"viewer"}, true},
        {"/p/Viewer", json::object(), {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cleanup::owner_running(c.path, c.running, c.finding), c.expected) << c.path << " " << c.finding;
}

}  // namespace
