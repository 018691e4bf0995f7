/*
 * Checks the functions that turn a finding into what the review list shows: its badge, size text,
 * folder hint and category colour, and whether a search or a tier choice keeps it. The badge, size
 * and tier tests build maps holding just the keys under test, so an absent key is part of the
 * case. The digit and translation tests switch the language that OrvaneStrings shares between
 * tests, and set it back to English at the end because other expectations are written in English.
 */
#include "orvane_app/findings/review_items.hpp"
#include "orvane_core/strings.hpp"

#include <gtest/gtest.h>

#include "findings_fixture.hpp"

namespace {

using namespace orvane;
using orvane::testing::finding;
using orvane::testing::Spec;

// The engine's sentence for the area where a scan stopped at the free-space
// reserve, which it records as an area it could not inspect.
constexpr const char* kStoppedForSpace =
    "The scan stopped because only 52 MB is free on the disk that holds tarnwell's database, and tarnwell keeps "
    "34 MB free there for cleanups and for the rest of the system. A scan needs about 10 KB more there for each "
    "file it checks. What was found so far is kept: clean some of it up, or free space another way, then scan "
    "again to finish.";

// Several rows satisfy more than one rule, which pins the precedence. An unsupported issue beats a
// recommended tier with a trash action, and a failed issue beats both the protected and the
// unreadable tier. The last row marks the limit: a permission issue on a review item that can
// still be deleted leaves the badge at REVIEW.
TEST(ItemBadge, FirstRuleThatHoldsDecides) {
  struct Case {
    Map data;
    const char* label;
    QRgb color;
  } cases[] = {
      {Map{{"tier", "recommended"}, {"action", "trash"}, {"issueKind", "unsupported"}}, "MANUAL REVIEW", palette::kNeutral},
      {Map{{"tier", "protected"}, {"issueKind", "failed"}}, "UNAVAILABLE", palette::kNeutral},
      {Map{{"tier", "protected"}, {"action", "trash"}}, "PROTECTED", palette::kNeutral},
      {Map{{"tier", "unreadable"}}, "PERMISSION", palette::kNeutral},
      {Map{{"tier", "unreadable"}, {"issueKind", "failed"}, {"reason", kStoppedForSpace}}, "UNAVAILABLE",
       palette::kNeutral},
      {Map{{"tier", "unreadable"}, {"issueKind", "protected"}}, "GUIDED", palette::kNeutral},
      {Map{{"tier", "review"}, {"action", "guide"}}, "GUIDED", palette::kNeutral},
      {Map{{"tier", "review"}, {"action", "none"}}, "GUIDED", palette::kNeutral},
      {Map{{"tier", "recommended"}, {"action", "tool"}}, "RECOMMENDED", palette::kSafe},
      {Map{{"tier", "review"}, {"action", "trash"}}, "REVIEW", palette::kReview},
      {Map{{"tier", "review"}, {"action", "photoDelete"}, {"issueKind", "permission"}}, "REVIEW", palette::kReview},
  };
  for (const Case& c : cases) {
    const Badge badge = _itemBadge(Finding(c.data));
    EXPECT_EQ(badge.label, c.label);
    EXPECT_EQ(badge.color, c.color) << c.label;
  }
  // The two labels that carry a colour of their own get a short word; a label such as GUIDED comes
  // back unchanged.
  EXPECT_EQ(statusWord({"RECOMMENDED", palette::kSafe}), "Safe");
  EXPECT_EQ(statusWord({"REVIEW", palette::kReview}), "Review");
  EXPECT_EQ(statusWord({"GUIDED", palette::kNeutral}), "GUIDED");
}

// An unmeasured size is shown only when it is flagged as a lower bound and is above zero, since
// "at least 0 B" tells the reader nothing. The flag must be a real boolean: the string "true" in
// the last row still gives Unknown. Units are decimal, so 2500000 bytes read as 2.5 MB.
TEST(SizeText, KnownLowerBoundAndUnknown) {
  struct Case {
    Map data;
    const char* text;
  } cases[] = {
      {Map{{"bytes", 0}}, "0 B"},
      {Map{{"bytes", 2500000}}, "2.5 MB"},
      {Map{{"bytes", 2500000}, {"bytesKnown", false}}, "Unknown"},
      {Map{{"bytes", 2500000}, {"bytesKnown", false}, {"measurementLowerBound", true}}, "2.5 MB"},
      {Map{{"bytes", 0}, {"bytesKnown", false}, {"measurementLowerBound", true}}, "Unknown"},
      {Map{{"bytes", 1}, {"bytesKnown", false}, {"measurementLowerBound", "true"}}, "Unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(_sizeText(Finding(c.data)), c.text);
}

TEST(Filters, SearchJoinsTheFieldsAsStored) {
  // The query is trimmed and compared without case against title, subtitle, category and path
  // joined by single spaces. "XCODE DER" therefore matches across the end of the title and the
  // start of the subtitle, while "xcodederived" fails because the space between them is kept.
  const Map data{{"title", "Old Xcode"}, {"subtitle", "Derived data"}, {"category", "Developer"},
                 {"path", "/Users/me/Library/Developer"}};
  const Finding item(data);
  struct Case {
    const char* query;
    bool matches;
  } cases[] = {
      {"", true},          {"   ", true},           {"  xcode ", true},   {"XCODE DER", true},
      {"data developer", true}, {"developer /users", true}, {"cache", false}, {"xcodederived", false},
  };
  for (const Case& c : cases) EXPECT_EQ(_matchesSearch(item, QString::fromUtf8(c.query)), c.matches) << c.query;
}

TEST(Filters, TierChoices) {
  const Map recommended{{"tier", "recommended"}};
  const Map review{{"tier", "review"}};
  const Map isProtected{{"tier", "protected"}};
  const Map permission{{"tier", "unreadable"}};
  const Map failed{{"tier", "unreadable"}, {"issueKind", "failed"}};
  const Map unsupported{{"tier", "unreadable"}, {"issueKind", "unsupported"}};
  // An issue on a readable item puts it under two choices, Review and Needs attention, whereas the
  // unreadable items with a failed or unsupported issue leave Permission and appear under Needs
  // attention alone.
  const Map reviewWithIssue{{"tier", "review"}, {"issueKind", "permission"}};
  const Map stoppedForSpace{{"tier", "unreadable"}, {"issueKind", "failed"}, {"reason", kStoppedForSpace}};
  struct Case {
    const Map* data;
    const char* accepted;  // one letter per choice of tierChoices(): All, Recommended, Review, Protected, Permission, Needs attention
  } cases[] = {
      {&recommended, "YYNNNN"}, {&review, "YNYNNN"},      {&isProtected, "YNNYNN"},      {&permission, "YNNNYN"},
      {&failed, "YNNNNY"},      {&unsupported, "YNNNNY"}, {&reviewWithIssue, "YNYNNY"},
      {&stoppedForSpace, "YNNNNY"},
  };
  for (const Case& c : cases) {
    // The letters are read by the index of the choice, so adding or reordering a choice means
    // changing the string in each row too.
    for (std::size_t i = 0; i < tierChoices().size(); ++i) {
      EXPECT_EQ(_inTier(Finding(*c.data), tierChoices()[i]), c.accepted[i] == 'Y') << c.accepted << " " << i;
    }
  }
  // A choice that is not in the list filters nothing out, even for a protected item.
  EXPECT_TRUE(_inTier(Finding(isProtected), QStringLiteral("Something else")));
}

// The last component is dropped and at most two parent folders are kept, with an ellipsis when
// more were cut: Users, me, Library, Caches becomes "…/Library/Caches", while Users, me stays
// whole. Empty components are ignored, so "//Users//me/" gives "/Users". A bare name has no parent
// and is returned as it is.
TEST(Where, ParentFoldersShortened) {
  struct Case {
    const char* path;
    const char* hint;
  } cases[] = {
      {"/Users/me/Library/Caches/app", "…/Library/Caches"}, {"/Users/me/Downloads/a.zip", "…/me/Downloads"},
      {"/Users/me/a.dmg", "/Users/me"},                     {"/Applications/Tool.app", "/Applications"},
      {"a.zip", "a.zip"},                                   {"", ""},
      {"//Users//me/", "/Users"},
  };
  for (const Case& c : cases) EXPECT_EQ(_where(QString::fromUtf8(c.path)), QString::fromUtf8(c.hint)) << c.path;
}

TEST(CategoryColors, PaletteRepeatsAfterEight) {
  std::vector<Map> maps;
  for (int i = 0; i < 9; ++i) {
    // Sizes fall from 900 to 820 in steps of 10, so the order by size and the order of insertion
    // agree and C0 comes first either way.
    maps.push_back(finding({.id = "f" + std::to_string(i), .category = "C" + std::to_string(i), .bytes = 900 - i * 10}));
  }
  std::vector<Finding> views(maps.begin(), maps.end());
  const auto colors = categoryColors(views);
  EXPECT_EQ(colors.value("C0"), QColor(0x007AFF));
  EXPECT_EQ(colors.value("C1"), QColor(0x17856C));
  EXPECT_EQ(colors.value("C7"), QColor(0x5C6B80));
  // The ninth category wraps round to the first colour, as index 8 modulo 8 is 0.
  EXPECT_EQ(colors.value("C8"), QColor(0x007AFF));
  // A category missing from the map falls back to the first palette colour.
  EXPECT_EQ(categoryColor(colors, "Unlisted"), QColor(0x007AFF));
}

TEST(GroupedDigits, SameInEveryLanguage) {
  // German and French normally group digits with other separators, so these languages would reveal
  // a locale leaking into the comma format.
  for (const char* language : {"en", "de", "ja", "fr"}) {
    OrvaneStrings::use(QString::fromLatin1(language));
    EXPECT_EQ(groupedDigits(1234567), "1,234,567");
    EXPECT_EQ(groupedDigits(999), "999");
    EXPECT_EQ(groupedDigits(1000), "1,000");
    EXPECT_EQ(groupedDigits(0), "0");
  }
  OrvaneStrings::use(QStringLiteral("en"));
}

}  // namespace

namespace {

TEST(TranslatedWith, FillsInOnePassThenTranslatesTheWhole) {
  using orvane::translatedWith;
  // Arguments are matched by number: %1 takes the first value and %2 the second.
  EXPECT_EQ(translatedWith(QStringLiteral("Move %1 %2 to Trash"), {"2", "items"}), "Move 2 items to Trash");
  // A value that looks like a placeholder is never filled again.
  EXPECT_EQ(translatedWith(QStringLiteral("%1 %2 selected"), {"%2", "items"}), "%2 items selected");
  // A percent sign with no digit after it is ordinary text and survives the filling.
  EXPECT_EQ(translatedWith(QStringLiteral("100% of %1"), {"x"}), "100% of x");
  orvane::OrvaneStrings::use(QStringLiteral("ja"));
  // The second value is translated before it is passed in. The sentence around the filled values
  // must then be found in the Japanese strings although it now contains "3 件" in place of the
  // placeholders.
  EXPECT_EQ(translatedWith(QStringLiteral("Move %1 %2 to Trash"), {"3", orvane::tr("items")}), "3 件 をゴミ箱に入れる");
  orvane::OrvaneStrings::use(QStringLiteral("en"));
}

}  // namespace
