// The pure rules behind cleanup, restore, photo suggestions, videos and the
// archive's second copy.

#include <gtest/gtest.h>

#include "orvane_core/archive_copy.hpp"
#include "orvane_core/history_rules.hpp"
#include "orvane_core/photo_rules.hpp"
#include "orvane_core/video_rules.hpp"

namespace orvane {
namespace {

using platform::channel::List;

// Checks the pure rule functions by handing them Map literals and comparing the exact value each
// returns, with no controller or scripted host involved. The two helpers build photo groups in the
// shape the photo rules read, and the tests for rules that take findings construct them from a
// local vector of maps that stays in scope. No state is shared between tests, so each can run
// alone. Many cases spoil one field of an otherwise accepted input, so a failure points at the
// condition that field guards.
Map member(const char* id, Map flags = {}) {
  Map m{{"assetId", id}};
  for (const auto& entry : flags) m.set(entry.key, entry.value);
  return m;
}

Map group(const char* id, List members, const char* category = "similar") {
  return Map{{"id", id}, {"category", category}, {"members", std::move(members)}};
}

TEST(PhotoRules, KeySortsKeepsAndQuotesTheId) {
  // The ids go in as b, a and come out as a, b, so the same kept photos give one key whatever
  // order they arrive in.
  EXPECT_EQ(photoSuggestionKey("similar-1", true, {"b", "a"}), QStringLiteral(R"("similar-1":true:["a","b"])"));
  // A quote inside the id is escaped, so it cannot end the quoted part early, and an empty keep
  // list still writes its brackets.
  EXPECT_EQ(photoSuggestionKey("q\"x", false, {}), QStringLiteral(R"("q\"x":false:[])"));
  EXPECT_TRUE(photoSuggestionKey("g", false, {"k"}).startsWith(photoSuggestionPrefix("g")));
  // One id's prefix is not another's.
  EXPECT_FALSE(photoSuggestionKey("g2", false, {}).startsWith(photoSuggestionPrefix("g")));
}

TEST(PhotoRules, SuggestionsLeaveOutGuardedKeptAndForeignIds) {
  const std::vector<Map> maps{
      group("g1", List{member("plain"), member("fav", {{"favorite", true}}), member("isfav", {{"isFavorite", true}}),
                       member("prot", {{"protected", true}}), member("anchor", {{"globalKeeperAnchor", true}}),
                       member("truthy", {{"favorite", "true"}}), member("kept"), member("elsewhere")}),
      group("g2", List{member("elsewhere", {{"protected", true}})}),
  };
 // Every group is passed along, not just the one being judged, because a flag in g2 has to reach
 // the same photo in g1.
 const std::vector<Finding> findings(maps.begin(), maps.end());
  // "stranger" is in the base set but no member of g1, so it must drop out: the base can narrow
  // the suggestions, not add to them.
  const QSet<QString> base{"plain", "fav", "isfav", "prot", "anchor", "truthy", "kept", "elsewhere", "stranger"};
  // Four members fall to their own flag, "kept" to the keep set, "elsewhere" to g2 and "stranger"
  // to membership. That leaves "plain" and "truthy", whose flag is the text "true" and not a
  // boolean.
  const QSet<QString> allowed = allowedSuggestions(maps[0], base, {"kept"}, findings);
  // Only an exact true guards; "elsewhere" is protected in another group.
  EXPECT_EQ(allowed, (QSet<QString>{"plain", "truthy"}));
  EXPECT_TRUE(isProtectedPhoto(findings, "elsewhere"));
  // A favorite is withheld from suggestions, yet it does not count as protected here; the two
  // questions are answered separately.
  EXPECT_FALSE(isProtectedPhoto(findings, "fav"));
  EXPECT_TRUE(suggestsNothing("quality"));
  EXPECT_TRUE(suggestsNothing("utility"));
  EXPECT_FALSE(suggestsNothing("duplicates"));
}

TEST(PhotoRules, MemberIdFallsBackToId) {
  // A numeric id is turned into text, 7 becoming "7", so ids compare as strings; assetId wins when
  // both keys are present.
  EXPECT_EQ(memberAssetId(Map{{"id", 7}}), QStringLiteral("7"));
  EXPECT_EQ(memberAssetId(Map{{"assetId", "a"}, {"id", "b"}}), QStringLiteral("a"));
}

TEST(HistoryRules, OnlyCompressionOriginalsAreListedAndTagged) {
  // "junk" is not a map and must be skipped without spoiling its neighbours; n2 is well formed but
  // of another kind.
  const Map answer{{"sessions", List{Map{{"id", "n1"}, {"kind", "compressionOriginal"}}, Map{{"id", "n2"}, {"kind", "cleanup"}},
                                     Value("junk")}}};
  const auto sessions = nativeCompressionSessions(answer);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessionIdOf(sessions[0]), QStringLiteral("n1"));
  // The input carries no engine key, so this value was added by the filter. The restore choice
  // tested next relies on that same tag.
  EXPECT_EQ(*sessions[0].find("engine")->get_string(), "nativeCompression");
  EXPECT_TRUE(nativeCompressionSessions(Map{}).empty());
}

TEST(HistoryRules, RestoreRoad) {
  const std::vector<Map> history{Map{{"id", "e1"}}, Map{{"sessionId", "n1"}, {"engine", "nativeCompression"}}};
  const QSet<QString> native{"gone"};
  // e1 has no native tag and "unknown" is in neither source, so both go to the engine. n1 is
  // recognised by its tag under sessionId, and "gone" only by the set of native ids, as history no
  // longer lists it.
  struct Case {
    const char* id;
    bool engine;
  } cases[] = {{"e1", true}, {"n1", false}, {"gone", false}, {"unknown", true}};
  for (const auto& c : cases) EXPECT_EQ(usesEngineRestore(history, native, c.id), c.engine) << c.id;
}

TEST(HistoryRules, WhyASessionCannotBeRestored) {
  const QString tool = QStringLiteral(
      "This cache cleanup was handled by its owning tool. Use that tool to rebuild cached data; these items cannot be "
      "restored from Trash.");
  const QString photos = QStringLiteral("Review Recently Deleted in Photos to restore these items.");
  // The destination alone settles this one, with no kind given; the next map shows the kind alone
  // doing the same although its destination is the trash.
  const Map byDestination{{"restorable", false}, {"destination", "owningTool"}};
  const Map byKind{{"restorable", false}, {"kind", "toolCleanup"}, {"destination", "trash"}};
  const Map photo{{"restorable", false}, {"kind", "photoDelete"}};
  // Without a restorable key no reason is given, even for a tool cleanup: only an explicit false
  // produces one. A null session likewise yields nothing.
  const Map absent{{"kind", "toolCleanup"}};
  const Map restorable{{"restorable", true}};
  EXPECT_EQ(unrestorableReason(&byDestination), tool);
  EXPECT_EQ(unrestorableReason(&byKind), tool);
  EXPECT_EQ(unrestorableReason(&photo), photos);
  EXPECT_FALSE(unrestorableReason(&absent));
  EXPECT_FALSE(unrestorableReason(&restorable));
  EXPECT_FALSE(unrestorableReason(nullptr));
}

TEST(HistoryRules, NoticeCountsAndDistinctTrimmedReasons) {
  // Missing counts read as 0, so an empty answer still makes a full sentence.
  EXPECT_EQ(restoreNotice(Map{}), QStringLiteral("0 items restored. 0 skipped."));
  // Reasons are trimmed before they are compared, so three spellings of "Destination exists"
  // become one. The blank, numeric and absent reasons drop out, and those from items come before
  // those from skippedReasons.
  const Map result{{"restored", 2},
                   {"skipped", 3},
                   {"items", List{Map{{"reason", " Destination exists "}}, Map{{"reason", "Destination exists"}},
                                  Map{{"reason", "   "}}, Map{{"reason", 5}}, Map{}}},
                   {"skippedReasons", List{Value("Changed in Trash"), Value(""), Value(" Destination exists")}}};
  EXPECT_EQ(restoreNotice(result),
            QStringLiteral("2 items restored. 3 skipped. Destination exists Changed in Trash"));
}

TEST(VideoRules, LargeVideosKeepTheFirstOfEachAsset) {
  // a1 is kept for asset A although a2 is larger, and "up" is kept for its path over "same-path",
  // which has no asset id to go by. Unknown sizes, other extensions and entries without a path are
  // left out.
  const std::vector<Map> maps{
      Map{{"id", "a1"}, {"path", "/m/a.mov"}, {"bytes", 100}, {"assetIds", List{Value("A")}}},
      Map{{"id", "a2"}, {"path", "/m/a-copy.mp4"}, {"bytes", 900}, {"assetIds", List{Value("A")}}},
      Map{{"id", "up"}, {"path", "/m/B.M4V"}, {"bytes", 500}},
      Map{{"id", "same-path"}, {"path", "/m/B.M4V"}, {"bytes", 800}},
      Map{{"id", "unknown"}, {"path", "/m/c.mov"}, {"bytes", 700}, {"bytesKnown", false}},
      Map{{"id", "doc"}, {"path", "/m/d.pdf"}, {"bytes", 999}},
      Map{{"id", "nopath"}, {"bytes", 999}},
  };
  std::vector<Finding> visible(maps.begin(), maps.end());
  std::vector<QString> ids;
  for (const Finding& f : largeVideos(visible)) ids.push_back(f.id());
  // What remains is ordered by size, largest first: 500 before 100. The upper-case extension of
  // "up" still counts as a video.
  EXPECT_EQ(ids, (std::vector<QString>{"up", "a1"}));
}

TEST(VideoRules, InputBytesPreferTheExportOfALibraryVideo) {
  const std::vector<Map> maps{Map{{"id", "f1"}, {"path", "/m/a.mov"}, {"bytes", 100}},
                              Map{{"id", "f2"}, {"path", "/m/b.mov"}, {"bytes", 200}, {"assetIds", List{Value("A")}}}};
  std::vector<Finding> findings(maps.begin(), maps.end());
  // The size arrives as text and must be parsed to 4096.
  const Map exported{{"bytes", "4096"}};
  // Asset A also matches f2 with 200 bytes, but the export's size wins. Without an export, the
  // calls below find a size by path, by asset, or by finding id when the path matches nothing.
  EXPECT_EQ(inputVideoBytes({std::nullopt, QStringLiteral("A"), std::nullopt, &exported}, findings), 4096);
  EXPECT_EQ(inputVideoBytes({QStringLiteral("/m/b.mov"), std::nullopt, std::nullopt, nullptr}, findings), 200);
  EXPECT_EQ(inputVideoBytes({std::nullopt, QStringLiteral("A"), std::nullopt, nullptr}, findings), 200);
  EXPECT_EQ(inputVideoBytes({QStringLiteral("/x"), std::nullopt, QStringLiteral("f1"), nullptr}, findings), 100);
  EXPECT_EQ(inputVideoBytes({QStringLiteral("/x"), std::nullopt, std::nullopt, &exported}, findings), 4096);
  // With nothing to go by the size is 0, not an error.
  EXPECT_EQ(inputVideoBytes({}, findings), 0);
}

TEST(VideoRules, OnlyALowerCaseDigestEqualToTheInputProvesTheOriginal) {
  // A SHA-256 digest is 64 hexadecimal digits, so the cases below vary length, case and alphabet
  // around that form.
  const QString digest(64, u'a');
  const QString upper(64, u'A');
  struct Case {
    Map answer;
    QString expected;
    bool proven;
  } cases[] = {
      {Map{{"verified", true}, {"id", "v"}, {"sha256", digest.toStdString()}}, digest, true},
      {Map{{"verified", true}, {"id", "v"}, {"sha256", upper.toStdString()}}, digest, false},
      {Map{{"verified", true}, {"id", "v"}, {"sha256", upper.toStdString()}}, upper, false},
      {Map{{"verified", true}, {"id", "v"}, {"sha256", digest.left(63).toStdString()}}, digest.left(63), false},
      {Map{{"verified", true}, {"id", "v"}, {"sha256", "g" + digest.left(63).toStdString()}}, "g" + digest.left(63), false},
      {Map{{"verified", "true"}, {"id", "v"}, {"sha256", digest.toStdString()}}, digest, false},
      {Map{{"verified", true}, {"id", "other"}, {"sha256", digest.toStdString()}}, digest, false},
  };
  for (const auto& c : cases) EXPECT_EQ(provesOriginal(c.answer, "v", c.expected), c.proven);
}

TEST(VideoRules, RemovalGateComparesTheLowerCasedInputDigest) {
  const std::string lower(64, 'c');
  // The input digest is upper case while the verified one is lower case. The gate passes only
  // because it lowers the former before comparing.
  const Map result{{"verified", true}, {"inputSha256", std::string(64, 'C')}};
  const Map verified{{"id", "v"}, {"path", "/m/a.mov"}, {"sha256", lower}};
  const std::optional<QString> id = QStringLiteral("v"), path = QStringLiteral("/m/a.mov");
  EXPECT_TRUE(originalRemovalAllowed(&verified, id, path, &result));
  // Id and path must both match the verified original; one alone does not open the gate.
  EXPECT_FALSE(originalRemovalAllowed(&verified, id, QStringLiteral("/m/other.mov"), &result));
  EXPECT_FALSE(originalRemovalAllowed(&verified, QStringLiteral("w"), path, &result));
  EXPECT_FALSE(originalRemovalAllowed(nullptr, id, path, &result));
  // The digests agree here, so only the false verified flag can refuse the removal.
  const Map unverified{{"verified", false}, {"inputSha256", lower}};
  EXPECT_FALSE(originalRemovalAllowed(&verified, id, path, &unverified));
}

TEST(ArchiveCopy, NamesCarryTheIndexAndOnlySafeCharacters) {
  const Map a{{"id", "x1"}, {"metadata", Map{{"originalFilename", "IMG 1.HEIC"}}}};
  // The index prefix keeps copies apart when resources share a file name, as the same map does
  // three times here.
  EXPECT_EQ(archiveCopyName(0, a), QStringLiteral("0-IMG 1.HEIC"));
  EXPECT_EQ(archiveCopyName(1, a), QStringLiteral("1-IMG 1.HEIC"));
  EXPECT_EQ(archiveCopyName(2, a), QStringLiteral("2-IMG 1.HEIC"));
  // Slashes, the colon and the accented letter each become one underscore, the letter counting
  // once although it is two bytes in UTF-8. Dots and spaces stay.
  const Map slash{{"id", "x2"}, {"metadata", Map{{"originalFilename", "../a/b:c\xc3\xa9.mov"}}}};
  EXPECT_EQ(archiveCopyName(3, slash), QStringLiteral("3-.._a_b_c_.mov"));
  // Without a file name the id is used, cleaned in the same way, with .media as the extension.
  EXPECT_EQ(archiveCopyName(4, Map{{"id", "x/3"}}), QStringLiteral("4-x_3.media"));
}

TEST(ArchiveCopy, ManifestListsResourcesInCopyOrder) {
  const std::vector<Map> resources{Map{{"id", "b"}, {"filename", "0-b"}}, Map{{"id", "a"}, {"filename", "1-a"}}};
  // The array follows the input, b before a. The comparison is on exact text, so the order of keys
  // matters too: filename is written before id although the maps give id first.
  EXPECT_EQ(secondCopyManifest(resources),
            R"({"version":1,"complete":true,"resources":[{"filename":"0-b","id":"b"},{"filename":"1-a","id":"a"}]})");
}

TEST(ArchiveCopy, WholeBundlesOnly) {
  auto item = [](const char* bundle, Value index, Value count, const char* asset, const char* state = "ready",
                 const char* kind = "original") {
    Map metadata{{"bundleId", bundle}, {"resourceCount", std::move(count)}, {"assetId", asset}};
    // A null index leaves the key out altogether, which is how B3 gets a resource with no index.
    if (!index.is_null()) metadata.set("resourceIndex", std::move(index));
    return Map{{"state", state}, {"kind", kind}, {"metadata", std::move(metadata)}};
  };
  // B1 is whole: indexes 0 and 1 are present and 2.9 counts as 2. B2 has two entries but both at
  // index 0, so index 1 is absent. B3 needs one resource and has it, even without an index.
  const std::vector<Map> jobs{item("B1", 0, 2, "full"), item("B1", 1, 2.9, "full"),
                              item("B2", 0, "2", "half"), item("B2", 0, 2, "half"),
                              item("B3", nullptr, 1, "single"),
                              item("B4", 0, 1, "replaced", "ready", "replacement"),
                              item("B5", 0, 1, "uploading", "uploading"),
                              item("B6", 0, 0, "zero")};
  const auto kept = readyOriginals(jobs);
  // The replacement B4 and the uploading B5 are filtered out, leaving six of eight. B6 is among
  // them, but a resource count of 0 never makes a whole bundle.
  EXPECT_EQ(kept.size(), 6u);
  EXPECT_EQ(wholeBundleAssets(kept), (QSet<QString>{"full", "single"}));
}

}  // namespace
}  // namespace orvane
