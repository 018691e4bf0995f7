/*
 * Pins down how loosely typed engine maps are read as findings, and how findings are labelled,
 * grouped, sorted and given guides. Most tests build a Map, construct a Finding over it and
 * compare what the accessors return, so a table row is an input map followed by the expected
 * readings. Labels and titles follow the language held statically by OrvaneStrings, which is why
 * the fixture resets it around each test. The last tests cover enum texts and the JSON form of
 * activity entries.
 */
#include "orvane_core/models.hpp"
#include "orvane_core/strings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarnwell/qt_test.hpp"

namespace {

using namespace orvane;
using platform::channel::List;

// The language is shared by the whole process, so a test that switches to German would change the
// texts seen by later ones. TearDown also runs after a failed ASSERT, so the reset does not depend
// on the test body reaching its end.
class Models : public ::testing::Test {
 protected:
  void SetUp() override { OrvaneStrings::use(QStringLiteral("en")); }
  void TearDown() override { OrvaneStrings::use(QStringLiteral("en")); }
};

// An absent key gives either an empty text or a fixed fallback. The fallbacks matter to the
// derived readings: tier falls back to "review", which could be selected, but action falls back to
// "none", so the finding is not selectable.
TEST_F(Models, EmptyMapReadsTheDefaults) {
  const Map empty;
  const Finding f(empty);
  EXPECT_EQ(f.id(), "");
  EXPECT_EQ(f.path(), "");
  EXPECT_EQ(f.subtitle(), "");
  EXPECT_EQ(f.reason(), "");
  EXPECT_EQ(f.issueKind(), "");
  EXPECT_EQ(f.title(), "Untitled item");
  EXPECT_EQ(f.category(), "Other");
  EXPECT_EQ(f.tier(), "review");
  EXPECT_EQ(f.action(), "none");
  EXPECT_EQ(f.recovery(), "none");
  EXPECT_EQ(f.bytes(), 0);
  // A size counts as known unless the map says otherwise, even when bytes itself is absent and
  // reads 0.
  EXPECT_TRUE(f.bytesKnown());
  EXPECT_FALSE(f.selectable());
  EXPECT_FALSE(f.isPhoto());
  EXPECT_EQ(f.issueLabel(), "");
  EXPECT_FALSE(f.needsScanAccess());
  EXPECT_TRUE(f.members().empty());
  EXPECT_TRUE(f.assetIds().empty());
  EXPECT_EQ(f.icon(), Icon::folder);
}

TEST_F(Models, NullValuesReadAsAbsentOtherValuesInTextForm) {
  // Numbers, booleans and lists are turned into text rather than rejected. The double 2.0 keeps
  // its fraction as "2.0", and texts inside a list appear without quotes, giving "[1, a]".
  const Map data{{"title", nullptr}, {"id", 5}, {"path", 2.0}, {"reason", true}, {"subtitle", List{1, "a"}}};
  const Finding f(data);
  EXPECT_EQ(f.title(), "Untitled item");
  EXPECT_EQ(f.id(), "5");
  EXPECT_EQ(f.path(), "2.0");
  EXPECT_EQ(f.reason(), "true");
  EXPECT_EQ(f.subtitle(), "[1, a]");
  // 2^64-1 does not fit a signed 64-bit integer, so the id is right only if the unsigned value is
  // printed without passing through one.
  const Map wide{{"id", Value::uint64(std::numeric_limits<std::uint64_t>::max())}};
  EXPECT_EQ(Finding(wide).id(), "18446744073709551615");
}

// The engine's sentences for an area a scan left at the free-space reserve.
constexpr const char* kStoppedWithFindings =
    "The scan stopped because only 52 MB is free on the disk that holds tarnwell's database, and tarnwell keeps "
    "34 MB free there for cleanups and for the rest of the system. A scan needs about 10 KB more there for each "
    "file it checks. What was found so far is kept: clean some of it up, or free space another way, then scan "
    "again to finish.";
// This wording goes on with "before it stored anything", so it shares only "The scan stopped" with
// the other two. A match on "The scan stopped because" would miss it.
constexpr const char* kStoppedBeforeAnything =
    "The scan stopped before it stored anything because only 20 MB is free on the disk that holds tarnwell's "
    "database, and tarnwell keeps 34 MB free there for cleanups and for the rest of the system. A scan needs about "
    "10 KB more there for each file it checks. Nothing was found yet: free space on that disk, then scan again.";
// A disk that refused a write as full with no reserve set names none.
constexpr const char* kStoppedWithNoReserve =
    "The scan stopped because only 0.1 MB is free on the disk that holds tarnwell's database. A scan needs about "
    "10 KB more there for each file it checks. What was found so far is kept for review, but cannot be cleaned up "
    "from this scan: free space on that disk, then scan again.";

// An unreadable tier without an issueKind, or with a null one, is derived as "permission"; a kind
// that is given wins, so "failed" stays "failed". The reason text has no influence here: the disk
// space sentence under tier "review" still gives an empty kind.
TEST_F(Models, IssueKindAndScanAccess) {
  struct Case {
    Map data;
    const char* kind;
    // Empty for a kind that has no label of its own, such as "other", while the kind itself is
    // still passed through.
    const char* label;
    // True only where the tier is "unreadable" and the kind comes out as "permission". The row
    // with the kind "permission" but no tier expects false, since its tier falls back to "review".
    bool needsAccess;
  } cases[] = {
      {Map{{"tier", "unreadable"}}, "permission", "Permission needed", true},
      {Map{{"tier", "unreadable"}, {"issueKind", "failed"}}, "failed", "Could not inspect", false},
      {Map{{"tier", "unreadable"}, {"issueKind", nullptr}}, "permission", "Permission needed", true},
      {Map{{"issueKind", "protected"}}, "protected", "Protected contents", false},
      {Map{{"issueKind", "unsupported"}}, "unsupported", "Manual inspection needed", false},
      {Map{{"issueKind", "permission"}}, "permission", "Permission needed", false},
      {Map{{"issueKind", "other"}}, "other", "", false},
      // an area the disk's room kept out, as the engine records it: not the user's permission
      {Map{{"tier", "unreadable"}, {"issueKind", "failed"}, {"reason", kStoppedWithFindings}}, "failed",
       "Could not inspect", false},
      {Map{{"tier", "unreadable"}, {"issueKind", "failed"}, {"reason", kStoppedBeforeAnything}}, "failed",
       "Could not inspect", false},
      {Map{{"tier", "unreadable"}, {"issueKind", "failed"}, {"reason", kStoppedWithNoReserve}}, "failed",
       "Could not inspect", false},
      {Map{{"tier", "unreadable"}, {"reason", "Permission denied"}}, "permission", "Permission needed", true},
      {Map{{"tier", "review"}, {"reason", kStoppedWithFindings}}, "", "", false},
  };
  for (const auto& c : cases) {
    const Finding f(c.data);
    EXPECT_EQ(f.issueKind(), QString::fromUtf8(c.kind));
    EXPECT_EQ(f.issueLabel(), QString::fromUtf8(c.label)) << c.kind;
    EXPECT_EQ(f.needsScanAccess(), c.needsAccess) << c.kind;
  }
}

// The area a scan left for the disk is told by the sentence the engine
// records as its reason, in each of its wordings, and by nothing else.
TEST_F(Models, StoppedForDiskSpace) {
  // The false rows each take away one condition. "Location is unavailable" shows that a failed,
  // unreadable area is not enough, "The scan stopped here" shows that the shared opening words are
  // not enough, and the "review" row shows that the full sentence does not count under another
  // tier.
  struct Case {
    Map data;
    bool stopped;
  } cases[] = {
      {Map{{"tier", "unreadable"}, {"issueKind", "failed"}, {"reason", kStoppedWithFindings}}, true},
      {Map{{"tier", "unreadable"}, {"issueKind", "failed"}, {"reason", kStoppedBeforeAnything}}, true},
      {Map{{"tier", "unreadable"}, {"issueKind", "failed"}, {"reason", kStoppedWithNoReserve}}, true},
      {Map{{"tier", "unreadable"}, {"issueKind", "failed"}, {"reason", "Location is unavailable"}}, false},
      {Map{{"tier", "unreadable"}, {"reason", "The scan stopped here: permission denied"}}, false},
      {Map{{"tier", "review"}, {"reason", kStoppedWithFindings}}, false},
      {Map{{"tier", "unreadable"}}, false},
  };
  for (const auto& c : cases) {
    const Finding f(c.data);
    // The rows have no name, so the message prints the tier and reason to tell which one failed.
    EXPECT_EQ(f.stoppedForDiskSpace(), c.stopped) << f.tier().toStdString() << ": " << f.reason().toStdString();
  }
}

// Text must be a whole integer once trimmed: " -42 " and "0x1F" are read, "12 MB" gives 0. Doubles
// are cut towards zero, so -12.9 gives -12, and NaN gives 0. Too large a number stops at the int64
// maximum, but a text one past that maximum is a failed parse and gives 0. A boolean is not a
// number here, so true gives 0.
TEST_F(Models, BytesAndBytesKnown) {
  struct Case {
    Value bytes;
    std::int64_t expected;
  } cases[] = {
      {"123", 123}, {12.9, 12}, {-12.9, -12}, {"12 MB", 0}, {" -42 ", -42}, {"0x1F", 31}, {"+7", 7},
      {nullptr, 0}, {true, 0}, {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", 0}, {std::nan(""), 0}, {1e30, std::numeric_limits<std::int64_t>::max()},
      {Value::int64(5000000000), 5000000000}, {Value::uint64(42), 42},
      {Value::uint64(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    const Map data{{"bytes", c.bytes}};
    EXPECT_EQ(Finding(data).bytes(), c.expected) << textForm(&c.bytes).toStdString();
  }
  // Only the boolean false marks a size as unknown. The text "false", the number 0 and null all
  // leave it known, so a producer has to send a real boolean.
  struct Known {
    Value value;
    bool expected;
  } known[] = {{false, false}, {true, true}, {"false", true}, {nullptr, true}, {0, true}};
  for (const auto& k : known) {
    const Map data{{"bytesKnown", k.value}};
    EXPECT_EQ(Finding(data).bytesKnown(), k.expected) << textForm(&k.value).toStdString();
  }
}

// Unlike bytes(), this reading keeps fractions and accepts exponents: " 2e3 " is trimmed and gives
// 2000. Text that is not a number, the empty text included, gives 0.
TEST_F(Models, DecimalReadsNumbersAndTexts) {
  struct Case {
    Value value;
    double expected;
  } cases[] = {{"1.5", 1.5}, {" 2e3 ", 2000.0}, {7, 7.0}, {"abc", 0.0}, {nullptr, 0.0}, {"-0.25", -0.25}, {"", 0.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(decimal(&c.value), c.expected) << textForm(&c.value).toStdString();
  // A missing value is passed as a null pointer, which is a different case from the row above that
  // holds a value containing null. Both read as 0.
  EXPECT_EQ(decimal(nullptr), 0.0);
}

// A finding counts as a photo by any one of three routes: its category, its asset ids or its
// members. Each block below supplies just one of them. The category is compared without regard to
// case.
TEST_F(Models, PhotosMembersAndAssetIds) {
  const Map byCategory{{"category", "Blurry PHOTOS"}};
  EXPECT_TRUE(Finding(byCategory).isPhoto());
  EXPECT_EQ(Finding(byCategory).icon(), Icon::photoLibrary);

  // The category "Logs" says nothing about photos, so the asset ids alone decide. The numeric ids
  // 1 and 2 come back as the texts "1" and "2".
  const Map withAssets{{"assetIds", List{1, 2}}, {"category", "Logs"}};
  const Finding f(withAssets);
  EXPECT_TRUE(f.isPhoto());
  EXPECT_EQ(f.assetIds(), (std::vector<QString>{"1", "2"}));

  // A list entry that is not a map becomes an empty map instead of being dropped, so the size and
  // the positions match the source list.
  const Map withMembers{{"members", List{Map{{"id", "a"}}, "not a map"}}};
  const auto members = Finding(withMembers).members();
  // Has to be an ASSERT, because the next lines index both entries and would read past the end of
  // a shorter vector.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(*members[0].find("id")->get_string(), "a");
  EXPECT_TRUE(members[1].empty());
  EXPECT_TRUE(Finding(withMembers).isPhoto());
}

// Both halves must hold: the tier is "recommended" or "review", and the action is one that removes
// something, here "trash", "tool" or "photoDelete". "guide" and "none" leave nothing to select
// even under the best tier.
TEST_F(Models, SelectableNeedsTierAndAction) {
  struct Case {
    const char* tier;
    const char* action;
    bool selectable;
  } cases[] = {
      {"recommended", "trash", true}, {"review", "tool", true}, {"review", "photoDelete", true},
      {"protected", "trash", false}, {"unreadable", "trash", false}, {"recommended", "guide", false},
      {"recommended", "none", false},
  };
  for (const auto& c : cases) {
    const Map data{{"tier", c.tier}, {"action", c.action}};
    EXPECT_EQ(Finding(data).selectable(), c.selectable) << c.tier << " " << c.action;
  }
}

// Several categories share a glyph, and one that matches nothing, such as "Music", gets the
// folder. "Other caches" gets layers although plain "Other" gets the folder, so the word "caches"
// must not be lost on the way.
TEST_F(Models, IconsByCategory) {
  struct Case {
    const char* category;
    Icon icon;
  } cases[] = {
      {"Video original", Icon::film}, {"App leftovers", Icon::appTiles}, {"Residue", Icon::appTiles},
      {"AI models", Icon::sparkles}, {"Mail", Icon::sparkles}, {"Backups", Icon::backup},
      {"Developer", Icon::code}, {"Gradle build", Icon::code}, {"Package downloads", Icon::code},
      {"Other caches", Icon::layers}, {"Music", Icon::folder},
  };
  for (const auto& c : cases) {
    const Map data{{"category", c.category}};
    EXPECT_EQ(Finding(data).icon(), c.icon) << c.category;
  }
}

// Units step by 1000 and are chosen from the raw count before rounding. 999999 is below a million,
// so it stays in KB, and 999.999 then rounds to "1,000.0 KB" rather than moving up to "1.0 MB". GB
// is the largest unit, so 2.5 trillion bytes read "2,500.0 GB". Plain bytes, negative ones
// included, have no decimals.
TEST_F(Models, BytesLabelInEnglishAndGerman) {
  struct Case {
    std::int64_t bytes;
    const char* en;
    const char* de;
  } cases[] = {
      {999, "999 B", "999 B"},
      {-5, "-5 B", "-5 B"},
      {1000, "1.0 KB", "1,0 KB"},
      {999999, "1,000.0 KB", "1.000,0 KB"},
      {1500000, "1.5 MB", "1,5 MB"},
      {999999999, "1,000.0 MB", "1.000,0 MB"},
      {1000000000, "1.0 GB", "1,0 GB"},
      {2500000000000, "2,500.0 GB", "2.500,0 GB"},
  };
  for (const auto& c : cases) {
    // The label is formatted in the language active at the time of the call, so each row has to
    // switch before each of its two checks.
    OrvaneStrings::use(QStringLiteral("en"));
    EXPECT_EQ(bytesLabel(c.bytes), QString::fromUtf8(c.en)) << c.bytes;
    OrvaneStrings::use(QStringLiteral("de"));
    EXPECT_EQ(bytesLabel(c.bytes), QString::fromUtf8(c.de)) << c.bytes;
  }
}

// The totals are Big 6 GB, App caches 3 + 2 = 5 GB, Logs 5 GB, apps 5 GB and Other 1 byte. The
// three groups at 5 GB exist to exercise the tie rule. Item 6 has no category and lands in "Other"
// through the default.
TEST_F(Models, GroupsLargestFirstThenByCodeUnit) {
  const std::int64_t gb = 1000000000;
  const Map maps[] = {
      {{"id", "1"}, {"category", "Logs"}, {"bytes", Value::int64(5 * gb)}},
      {{"id", "2"}, {"category", "App caches"}, {"bytes", Value::int64(3 * gb)}},
      {{"id", "3"}, {"category", "Big"}, {"bytes", Value::int64(6 * gb)}},
      {{"id", "4"}, {"category", "App caches"}, {"bytes", Value::int64(2 * gb)}, {"bytesKnown", false}},
      {{"id", "5"}, {"category", "apps"}, {"bytes", Value::int64(5 * gb)}},
      {{"id", "6"}, {"bytes", 1}},
  };
  std::vector<Finding> findings(std::begin(maps), std::end(maps));
  const auto groups = groupFindings(findings);
  std::vector<QString> names;
  for (const auto& g : groups) names.push_back(g.name);
  // Upper case sorts before lower case among equal totals.
  EXPECT_EQ(names, (std::vector<QString>{"Big", "App caches", "Logs", "apps", "Other"}));
  // Index 1 is "App caches" by the order checked just above, holding items 2 and 4.
  const auto& caches = groups[1];
  EXPECT_EQ(caches.count(), 2);
  EXPECT_EQ(caches.bytes(), 5 * gb);
  EXPECT_EQ(caches.items[0].id(), "2");
  // Item 4 has an unknown size, yet its 2 GB are still part of the group's 5 GB; the count only
  // reports that the total is uncertain.
  EXPECT_EQ(caches.unknownSizeCount(), 1);
  // Selections may name ids from elsewhere, and a group ignores them. Item "1" belongs to Logs, so
  // only the 2 GB of item "4" count here, and "9" on the next line exists nowhere.
  EXPECT_EQ(caches.selectedBytes({"4", "1"}), 2 * gb);
  EXPECT_EQ(caches.selectedCount({"4", "2", "9"}), 2);
}

// Titles, sizes and tiers are arranged so that the three sort orders give three different id
// sequences.
TEST_F(Models, GroupSafeSortedAndRecoveries) {
  const Map maps[] = {
      {{"id", "a"}, {"title", "beta"}, {"tier", "review"}, {"action", "trash"}, {"bytes", 10}, {"recovery", "trash"}},
      {{"id", "b"}, {"title", "Alpha"}, {"tier", "recommended"}, {"action", "trash"}, {"bytes", 5}, {"recovery", "regenerates"}},
      {{"id", "c"}, {"title", "gamma"}, {"tier", "protected"}, {"action", "none"}, {"bytes", 50}, {"recovery", "trash"}},
      {{"id", "d"}, {"title", "delta"}, {"tier", "recommended"}, {"action", "guide"}, {"bytes", 7}},
  };
  FindingGroup group{"Other", std::vector<Finding>(std::begin(maps), std::end(maps))};
  // Joining the ids lets one comparison check both which items are present and their order.
  auto ids = [](const std::vector<Finding>& list) {
    QStringList out;
    for (const auto& f : list) out.push_back(f.id());
    return out.join(',');
  };
  // Safe takes a recommended tier and a selectable action together. Item d is recommended, but its
  // action is "guide", so only b remains with its 5 bytes.
  EXPECT_EQ(ids(group.safe()), "b");
  EXPECT_EQ(group.safeBytes(), 5);
  EXPECT_EQ(ids(group.selectable()), "a,b");
  // Each way of recovery is listed once, in order of first appearance. The second "trash" from
  // item c adds nothing, and item d has no recovery, so it contributes the default "none".
  EXPECT_EQ(group.recoveries(), (std::vector<QString>{"trash", "regenerates", "none"}));
  EXPECT_EQ(ids(group.sorted(FindingSort::size)), "c,a,d,b");
  // The tier comes first: recommended, then review, then protected. Within a tier the larger item
  // leads, so d with 7 bytes precedes b with 5.
  EXPECT_EQ(ids(group.sorted(FindingSort::safest)), "d,b,a,c");
  EXPECT_EQ(ids(group.sorted(FindingSort::name)), "b,a,d,c");
}

TEST_F(Models, CategoryGuides) {
  // Addresses are compared, not contents: categories of one family must return the very same guide
  // object, which also means that of() has to return a reference to something lasting.
  EXPECT_EQ(&CategoryGuide::of("Xcode caches"), &CategoryGuide::of("App caches"));
  EXPECT_EQ(&CategoryGuide::of("Gradle build"), &CategoryGuide::of("Flutter build output"));
  const auto& music = CategoryGuide::of("Music");
  // The guide texts are plain C strings, so EXPECT_EQ would compare pointers instead of
  // characters.
  EXPECT_STREQ(music.description, "Items tarnwell found that are taking up space.");
  EXPECT_STREQ(music.consequence, "Open an item to see what it is and what happens if you remove it.");
  EXPECT_EQ(music.icon, Icon::folder);
  EXPECT_EQ(music.care, CategoryCare::review);
  // Exact names win before the fallbacks, case-sensitively.
  EXPECT_EQ(CategoryGuide::of("Other caches").care, CategoryCare::review);
  EXPECT_EQ(CategoryGuide::of("Developer").icon, Icon::code);
  // The lower-case name finds no guide of its own and ends at the same general guide as the
  // unknown category "Music".
  EXPECT_EQ(&CategoryGuide::of("logs"), &CategoryGuide::of("Music"));
  // The own glyphs differ from every named one and from each other.
  std::set<Icon> own{CategoryGuide::of("Creator caches").icon, CategoryGuide::of("Installers and archives").icon,
                     CategoryGuide::of("Exact duplicates").icon, CategoryGuide::of("Startup items").icon};
  // A set drops duplicates, so the size is 4 only when all four icons differ.
  EXPECT_EQ(own.size(), 4u);
  // Every guide text is a translation key.
  QSet<QString> keys;
  // The German table can stand for the others, because the table tests require the same keys in
  // every language. The scan for literals given to tr() sees only texts quoted inside the call, so
  // texts kept in a guide need this check of their own.
  for (const auto& e : OrvaneStrings::table("de")) keys.insert(e.key);
  for (const char* name : {"Other caches", "App caches", "Logs", "Startup items", "Permissions", "Music"}) {
    EXPECT_TRUE(keys.contains(QString::fromUtf8(CategoryGuide::of(name).description))) << name;
    EXPECT_TRUE(keys.contains(QString::fromUtf8(CategoryGuide::of(name).consequence))) << name;
  }
}

// A title equal to the last part of the path is a file name and is left alone. "App caches"
// differs from "Caches", so it goes through the German table.
TEST_F(Models, FindingTitleTranslatesOnlyWhatIsNotTheFileName) {
  OrvaneStrings::use(QStringLiteral("de"));
  const Map clip{{"path", "/Users/me/Movies/clip.mov"}, {"title", "clip.mov"}};
  EXPECT_EQ(findingTitle(Finding(clip)), "clip.mov");
  const Map named{{"path", "/Users/me/Library/Caches"}, {"title", "App caches"}};
  EXPECT_EQ(findingTitle(Finding(named)), "App-Caches");
  // Without a slash the whole path is the file name, so the title equals it and stays as it is.
  const Map bare{{"path", "Cancel"}, {"title", "Cancel"}};
  EXPECT_EQ(findingTitle(Finding(bare)), "Cancel");
}

TEST_F(Models, RecoveryAndTierTexts) {
  OrvaneStrings::use(QStringLiteral("de"));
  EXPECT_EQ(recoveryText("trash"), "Wiederherstellbar, solange im Papierkorb");
  // The expected side goes through tr() in the same language, so this checks which text an unknown
  // recovery falls back to and not its German wording.
  EXPECT_EQ(recoveryText("anything"), tr("Review recovery before removal"));
  EXPECT_EQ(tierText("unreadable"), "Berechtigung nötig");
  EXPECT_EQ(tierText("review"), "Prüfung erforderlich");
}

// text() puts the type name before the value, name() gives the value alone, and label() gives the
// words shown to the user.
TEST_F(Models, EnumTexts) {
  EXPECT_EQ(text(WorkState::idle), "WorkState.idle");
  EXPECT_EQ(text(Destination::settings), "Destination.settings");
  EXPECT_EQ(text(MacPhotoSource::folders), "MacPhotoSource.folders");
  EXPECT_EQ(name(WorkState::transferring), "transferring");
  // The number depends on the order of the enumerators, so inserting or moving one ahead of
  // activity fails here.
  EXPECT_EQ(static_cast<int>(Destination::activity), 5);
  EXPECT_EQ(label(FindingSort::safest), "Safest first");
}

TEST_F(Models, ActivityEntryRoundTrip) {
  // The 120 milliseconds show that the fraction survives the trip. The stored text carries no
  // zone, so both writing and reading have to treat it as local time for the final comparison to
  // hold.
  const QDateTime when(QDate(2026, 5, 1), QTime(9, 30, 0, 120), Qt::LocalTime);
  const ActivityEntry entry("Cleanup completed", "3 items", true, when);
  const Map json = entry.toJson();
  std::vector<std::string> keys;
  for (const auto& e : json) keys.push_back(*e.key.get_string());
  // This order is not alphabetical, so it also shows that the map is walked in the order its keys
  // were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "detail", "success", "date"}));
  EXPECT_EQ(*json.find("date")->get_string(), "2026-05-01T09:30:00.120");
  const ActivityEntry back = ActivityEntry::fromJson(json);
  EXPECT_EQ(back.title, entry.title);
  EXPECT_EQ(back.detail, entry.detail);
  EXPECT_TRUE(back.success);
  EXPECT_EQ(back.date, when);
}

// Wrong or missing fields do not make reading fail. An absent text becomes the word "null", not an
// empty text; success is true only for a real boolean, so "yes" gives false; and an absent date
// becomes the current time.
TEST_F(Models, ActivityEntryFromLooseJson) {
  const QDateTime before = QDateTime::currentDateTime();
  const ActivityEntry entry = ActivityEntry::fromJson(Map{{"title", "Scan"}, {"success", "yes"}});
  EXPECT_EQ(entry.title, "Scan");
  EXPECT_EQ(entry.detail, "null");
  EXPECT_FALSE(entry.success);
  // The exact moment cannot be known, so the date is held between one clock reading before the
  // call and one after it.
  EXPECT_GE(entry.date, before);
  EXPECT_LE(entry.date, QDateTime::currentDateTime());
  // A date that cannot be parsed is treated like an absent one and also becomes the current time.
  const ActivityEntry bad = ActivityEntry::fromJson(Map{{"date", "not a date"}, {"success", true}});
  EXPECT_EQ(bad.title, "null");
  EXPECT_TRUE(bad.success);
  EXPECT_GE(bad.date, before);
}

// Anything that is not a map, a null pointer included, gives an empty map, so callers can look up
// keys without testing the kind first.
TEST_F(Models, JsonMapCopiesMapsOnly) {
  const Value map = Map{{"a", 1}, {"b", "x"}};
  EXPECT_EQ(jsonMap(&map), *map.get_map());
  const Value list = List{1};
  EXPECT_TRUE(jsonMap(&list).empty());
  EXPECT_TRUE(jsonMap(nullptr).empty());
  const Value text = "x";
  EXPECT_TRUE(jsonMap(&text).empty());
}

}  // namespace
