/*
 * Checks the engine's small value types: file identities, snapshots, inspection kinds, tool plans
 * and access locations. Identities are read from real files in a temporary folder and compared
 * with what lstat reports, then changed field by field to show that equality notices. The record
 * tests pass JSON text through ov_json in both directions and expect malformed input to be
 * refused. Many tests walk a table of cases and name the current one with SCOPED_TRACE, so a
 * failure points to its row.
 */
#include <ov_native/error.hpp>
#include <ov_native/model.hpp>
#include <ov_native/records.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using test_support::TempDir;

void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Does not follow a link in the last part of the path, matching what the identity should describe.
// If lstat fails the test is marked failed and a zeroed structure is returned.
struct stat lstat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(IdentityRead, DescribesALinkItselfAndMatchesLstat) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_directory_symlink(dir / "folder", dir / "link");

    const auto link = OVIdentity::read(dir / "link");
    ASSERT_TRUE(link.has_value());
    const struct stat st = lstat_of(dir / "link");
    EXPECT_TRUE(S_ISLNK(link->mode));
    EXPECT_EQ(link->inode, st.st_ino);
    // The link and its target have different inodes, so this would fail if the read had followed
    // the link.
    EXPECT_NE(link->inode, lstat_of(dir / "folder").st_ino);
    EXPECT_EQ(link->device, st.st_dev);
    EXPECT_EQ(link->links, st.st_nlink);
    EXPECT_EQ(link->size, st.st_size);
    EXPECT_EQ(link->modified, st.st_mtim.tv_sec);
    EXPECT_EQ(link->nanos, st.st_mtim.tv_nsec);
    EXPECT_EQ(link->changed, st.st_ctim.tv_sec);
    EXPECT_EQ(link->change_nanos, st.st_ctim.tv_nsec);

    // Two reads of an untouched entry agree; a copy in its place does not.
    EXPECT_EQ(OVIdentity::read(dir / "folder").value(), OVIdentity::read(dir / "folder").value());
    touch(dir / "file");
    const auto before = OVIdentity::read(dir / "file");
    // The copy is made while the original still exists, so the two cannot share an inode. After
    // the rename the path and the content are the same, yet the identity must differ.
    std::filesystem::copy_file(dir / "file", dir / "copy");
    std::filesystem::rename(dir / "copy", dir / "file");
    EXPECT_NE(before.value(), OVIdentity::read(dir / "file").value());
}

TEST(IdentityRead, KeepsTimesBefore1970AsSecondsAndNanoseconds) {
    TempDir dir;
    touch(dir / "old");
    // Nanoseconds count forward from the second, even before 1970: -86,401 s plus 0.25 s is
    // -86,400.75 s. Code that folded the two into one signed number could round to the wrong
    // second or give a negative remainder.
    const struct timespec times[2] = {{-86'401, 250'000'000}, {-86'401, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    const auto identity = OVIdentity::read(dir / "old");
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->modified, -86'401);
    EXPECT_EQ(identity->nanos, 250'000'000);
}

TEST(IdentityRead, FailsWithTheNameAndTheSystemText) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string message;
    };
    // A trailing slash is dropped from the name in the message. The third path holds a zero byte,
    // so its length of 8 is given explicitly, and the message length of 23 is 15 for "Cannot
    // inspect " plus those 8. Such a path cannot be passed on as a C string and is reported as an
    // invalid argument.
    for (const Case& c : {Case{dir / "missing", "Cannot inspect missing: No such file or directory"},
                          Case{dir / "missing/", "Cannot inspect missing: No such file or directory"},
                          Case{dir / std::string("nul\0byte", 8),
                               std::string("Cannot inspect nul\0byte", 23) + ": Invalid argument"}}) {
        const auto identity = OVIdentity::read(c.path);
        ASSERT_FALSE(identity.has_value());
        const auto* issue = identity.error().as<OVInspectionIssue>();
        // Stops here when the error is of another type, because the pointer is used on the next
        // lines.
        ASSERT_NE(issue, nullptr);
        EXPECT_EQ(issue->kind, OVInspectionKind::failed);
        EXPECT_EQ(issue->message, c.message);
    }
}

TEST(IdentityEquality, EveryFieldCounts) {
    const OVIdentity base{1, 2, 0100644, 2, 3, 4, 5, 6, 7};
    // Each entry changes one field, so a comparison that leaves a field out fails on exactly that
    // row. In the last one 65,538 is 65,536 + 2: cut to 16 bits it would equal the base's link
    // count of 2.
    const std::function<void(OVIdentity&)> changes[] = {
        [](OVIdentity& i) { i.device += 1; },
        [](OVIdentity& i) { i.inode += 1; },
        [](OVIdentity& i) { i.mode ^= 1; },
        [](OVIdentity& i) { i.links = 1; },
        [](OVIdentity& i) { i.size += 1; },
        [](OVIdentity& i) { i.modified += 1; },
        [](OVIdentity& i) { i.nanos += 1; },
        [](OVIdentity& i) { i.changed += 1; },
        [](OVIdentity& i) { i.change_nanos += 1; },
        // A link count past 16 bits must not wrap onto another.
        [](OVIdentity& i) { i.links = 65'538; },
    };
    for (std::size_t k = 0; k < std::size(changes); ++k) {
        SCOPED_TRACE(k);
        // Starts again from the base so that changes do not pile up and hide a field that is not
        // compared.
        OVIdentity changed = base;
        changes[k](changed);
        EXPECT_NE(changed, base);
    }
    // The opposite check: without it, a comparison that always reported a difference would pass
    // the loop.
    EXPECT_EQ(OVIdentity(base), base);
}

// The keys stand in the order in which the record is written, without spaces, because the round
// trip below compares the output with this text character by character. The mode 33188 is octal
// 0100644, a regular file.
constexpr const char* kIdentity =
    R"({"device":1,"inode":2,"mode":33188,"links":2,"size":3,"modified":-4,"nanos":5,"changed":6,"changeNanos":7})";

TEST(IdentityRecord, DecodesStrictlyByFieldWidth) {
    struct Case {
        std::string name;
        std::string from;
        std::string to;
        bool ok;
    };
    // Unknown keys and a different order are accepted, but a missing, repeated, null or wrongly
    // typed value is not. The mode has to fit 16 bits, so 65535 passes and 65536 fails, while the
    // link count may be larger.
    const Case cases[] = {
        {"as written", "", "", true},
        {"extra key", R"("changeNanos":7)", R"("changeNanos":7,"later":{"x":[1]})", true},
        {"keys in another order", R"("device":1,"inode":2)", R"("inode":2,"device":1)", true},
        {"mode at 16 bits", R"("mode":33188)", R"("mode":65535)", true},
        {"mode 65536", R"("mode":33188)", R"("mode":65536)", false},
        {"links past 16 bits", R"("links":2)", R"("links":70000)", true},
        {"no changeNanos", R"(,"changeNanos":7)", "", false},
        {"null size", R"("size":3)", R"("size":null)", false},
        {"text size", R"("size":3)", R"("size":"3")", false},
        {"fraction", R"("nanos":5)", R"("nanos":5.5)", false},
        {"negative inode", R"("inode":2)", R"("inode":-2)", false},
        {"repeated key", R"("size":3)", R"("size":3,"size":3)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = kIdentity;
        // An empty "from" leaves the text untouched. If a pattern no longer occurred in kIdentity,
        // replace would throw, so an outdated row cannot pass unnoticed.
        if (!c.from.empty()) text.replace(text.find(c.from), c.from.size(), c.to);
        const auto identity = ov_json::read<OVIdentity>(text);
        EXPECT_EQ(identity.has_value(), c.ok) << (identity ? "" : identity.error());
    }
    const auto identity = ov_json::read<OVIdentity>(kIdentity);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(*identity, (OVIdentity{1, 2, 33188, 2, 3, -4, 5, 6, 7}));
    EXPECT_EQ(ov_json::write(*identity).value(), kIdentity);
    // The message has to name the record type, so that a decoding failure can be traced to its
    // source.
    EXPECT_NE(ov_json::read<OVIdentity>(R"({"mode":65536})").error().find("OVIdentity"), std::string::npos);
}

TEST(SnapshotRecord, DecodesAllFourKeysAndComparesEveryField) {
    const std::string root = kIdentity;
    // The fingerprint is deliberately not hexadecimal: decoding takes it as plain text and does
    // not check its form. The unknown key "x" is ignored.
    const std::string text = R"({"root":)" + root + R"(,"fingerprint":"not hex","bytes":10,"count":3,"x":1})";
    const auto snapshot = ov_json::read<OVSnapshot>(text);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_EQ(snapshot->fingerprint, "not hex");
    EXPECT_EQ(snapshot->count, 3);
    // The first text lacks the count, the second the root, and the third has a root with most of
    // its fields missing, so strictness reaches into the nested identity.
    for (const std::string& broken : std::vector<std::string>{
             R"({"root":)" + root + R"(,"fingerprint":"f","bytes":10})", R"({"fingerprint":"f","bytes":10,"count":3})",
             R"({"root":{"device":1},"fingerprint":"f","bytes":10,"count":3})"}) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(ov_json::read<OVSnapshot>(broken).has_value());
    }
    OVSnapshot other = *snapshot;
    other.count += 1;
    EXPECT_NE(other, *snapshot);
    other = *snapshot;
    // Changing the last field of the nested root shows that the comparison goes into the identity
    // and not just the outer fields.
    other.root.change_nanos += 1;
    EXPECT_NE(other, *snapshot);
    EXPECT_EQ(ov_json::read<OVSnapshot>(ov_json::write(*snapshot).value()).value(), *snapshot);
}

TEST(InspectionKind, RawTextsAreExact) {
    struct Case {
        const char* text;
        std::optional<OVInspectionKind> kind;
    };
    // The match is exact: a capital letter, a trailing space or an empty text gives no kind. For
    // the known kinds the conversion back must return the same text.
    for (const Case& c :
         {Case{"permission", OVInspectionKind::permission}, Case{"protected", OVInspectionKind::protected_},
          Case{"unsupported", OVInspectionKind::unsupported}, Case{"failed", OVInspectionKind::failed},
          Case{"Permission", std::nullopt}, Case{"failed ", std::nullopt}, Case{"", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(inspection_kind_from_raw(c.text), c.kind);
        if (c.kind) {
            EXPECT_EQ(raw_text(*c.kind), c.text);
        }
    }
}

TEST(InspectionKind, OfAnyErrorWalksWrappedErrors) {
    // Builds a system error around an optional inner one, so that chains of different depth can be
    // written in a single expression.
    auto wrap = [](int code, std::optional<Error> inner) {
        return Error(SystemError{"op", code, inner ? std::make_shared<const Error>(*inner) : nullptr});
    };
    struct Case {
        const char* name;
        Error error;
        OVInspectionKind kind;
    };
    // The outer code alone does not settle the kind. EROFS by itself is "failed", but with EACCES
    // beneath it the answer is "permission", and EPERM is still found two levels down. An
    // inspection issue inside the chain passes on its own kind.
    const Case cases[] = {
        {"issue", OVInspectionIssue{OVInspectionKind::protected_, "Protected location"}, OVInspectionKind::protected_},
        {"EACCES", wrap(EACCES, std::nullopt), OVInspectionKind::permission},
        {"EPERM", wrap(EPERM, std::nullopt), OVInspectionKind::permission},
        {"EROFS alone", wrap(EROFS, std::nullopt), OVInspectionKind::failed},
        {"EROFS over EACCES", wrap(EROFS, wrap(EACCES, std::nullopt)), OVInspectionKind::permission},
        {"two deep", wrap(EIO, wrap(ENOENT, wrap(EPERM, std::nullopt))), OVInspectionKind::permission},
        {"issue inside", wrap(EIO, Error(OVInspectionIssue{OVInspectionKind::unsupported, "x"})),
         OVInspectionKind::unsupported},
        {"Cancelled", OVError{"Cancelled"}, OVInspectionKind::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inspection_kind(c.error), c.kind);
    }
    EXPECT_EQ(Error(OVError{"Cancelled"}).description(), "Cancelled");
    EXPECT_EQ(wrap(EACCES, std::nullopt).description(), "Permission denied (os error 13)");
}

TEST(ToolPlan, ArgumentsByKind) {
    struct Case {
        const char* kind;
        const char* cache;
        std::vector<std::string> arguments;
    };
    // npm receives the parent of "_cacache", because it adds that folder itself, and a trailing
    // slash makes no difference. pip is run as a module, so its plan's program is a Python
    // interpreter. Kinds are case-sensitive, and an unknown one gives an empty list.
    const Case cases[] = {
        {"npm", "/Users/u/.npm/_cacache", {"cache", "clean", "--force", "--cache", "/Users/u/.npm"}},
        {"npm", "/Users/u/.npm/_cacache/", {"cache", "clean", "--force", "--cache", "/Users/u/.npm"}},
        {"pip",
         "/Users/u/Library/Caches/pip",
         {"-m", "pip", "--cache-dir", "/Users/u/Library/Caches/pip", "cache", "purge"}},
        {"uv", "/Users/u/.cache/uv", {"--cache-dir", "/Users/u/.cache/uv", "cache", "clean"}},
        {"Pip", "/Users/u/Library/Caches/pip", {}},
        {"", "/x", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const OVToolPlan plan{c.kind, "/usr/local/bin/tool", c.cache, {}};
        EXPECT_EQ(plan.arguments(), c.arguments);
    }
}

TEST(AccessLocationRecord, HasExactlyFiveKeys) {
    const OVAccessLocation location{"mail", "Mail storage", "/Users/u/Library/Mail", "analysis", true};
    const auto json = location.json();
    ASSERT_TRUE(json.has_value());
    // Comparing whole objects means that a sixth key would fail as surely as a missing one, while
    // the order of keys does not matter.
    EXPECT_EQ(*json, nlohmann::json::parse(R"({"id":"mail","title":"Mail storage","path":"/Users/u/Library/Mail",
                                               "kind":"analysis","advanced":true})"));
    // The byte 0xff never occurs in valid UTF-8, so the path cannot be written as JSON. The caller
    // gets an empty result instead of altered text.
    EXPECT_FALSE((OVAccessLocation{"x", "x", "/bad\xff", "selected", false}.json().has_value()));
}

}  // namespace
