#include "orvane_app/findings/finding_rows.hpp"

#include "orvane_core/controller.hpp"

#include <gtest/gtest.h>

#include <QSet>

#include "findings_fixture.hpp"

namespace {

using namespace orvane;
using orvane::testing::finding;

// Every row's hits and text against a plain search of the text it should hold.
void expectSearchesOf(const SearchTexts& texts, const std::vector<QString>& expected, const QStringList& queries) {
  for (std::size_t row = 0; row < expected.size(); ++row) EXPECT_EQ(texts.textOf(row), expected[row]) << row;
  for (const QString& query : queries) {
    std::vector<char> hits(expected.size(), 0);
    texts.mark(query, hits);
    for (std::size_t row = 0; row < expected.size(); ++row) {
      EXPECT_EQ(hits[row] != 0, expected[row].contains(query)) << query.toStdString() << " in row " << row;
      EXPECT_EQ(texts.contains(row, query), expected[row].contains(query)) << query.toStdString() << " in row " << row;
    }
  }
}

TEST(SearchTexts, FindsWhatEachRowsOwnTextHoldsThroughReplacementsRemovalsAndCompaction) {
  SearchTexts texts;
  std::vector<QString> expected{QStringLiteral("abc"), QStringLiteral("def"), QStringLiteral("ghi"), QString(),
                                QStringLiteral("bcd")};
  for (std::size_t row = 0; row < expected.size(); ++row) texts.append(row, expected[row]);
  // "cd" and "fg" run across two rows' texts, which are end to end.
  const QStringList queries{QStringLiteral("bc"), QStringLiteral("cd"),  QStringLiteral("fg"), QStringLiteral("d"),
                            QStringLiteral("xyz"), QStringLiteral("abcd"), QStringLiteral("i")};
  expectSearchesOf(texts, expected, queries);

  // A replaced row's old text no longer counts.
  texts.drop(1);
  texts.append(1, expected[1] = QStringLiteral("xyz"));
  expectSearchesOf(texts, expected, queries);

  // Rows 0 and 2 go; the others move up.
  const std::vector<std::ptrdiff_t> remap{-1, 0, -1, 1, 2};
  texts.remap(remap, 3);
  expected = {expected[1], expected[3], expected[4]};
  expectSearchesOf(texts, expected, queries);

  // Enough replacements of one row that dead text outweighs the live.
  for (int round = 0; round < 100; ++round) {
    texts.drop(0);
    texts.append(0, expected[0] = QString(2000, QChar(u'a' + round % 20)) + QString::number(round));
  }
  expectSearchesOf(texts, expected, queries + QStringList{QStringLiteral("a99"), QStringLiteral("t98"), QStringLiteral("bcd")});

  // Long rows added, then most rows removed at once.
  for (std::size_t row = 3; row < 13; ++row) texts.append(row, QString(10000, u'q') + QString::number(row));
  std::vector<std::ptrdiff_t> gone(13, -1);
  gone[1] = 0;
  gone[12] = 1;
  texts.remap(gone, 2);
  expected = {expected[1], QString(10000, u'q') + QStringLiteral("12")};
  expectSearchesOf(texts, expected, queries + QStringList{QStringLiteral("q1"), QStringLiteral("q12"), QStringLiteral("dq")});
}

// An empty pattern is in every row's text, an empty one included, and a
// buffer without rows answers no rows.
TEST(SearchTexts, AnEmptyPatternFindsEveryRowAndNoneWhereThereAreNone) {
  SearchTexts never;
  expectSearchesOf(never, {}, {QString(), QStringLiteral("a")});

  SearchTexts emptied;
  emptied.append(0, u"abc");
  emptied.append(1, u"def");
  const std::vector<std::ptrdiff_t> gone{-1, -1};
  emptied.remap(gone, 0);
  expectSearchesOf(emptied, {}, {QString(), QStringLiteral("a")});

  SearchTexts some;
  const std::vector<QString> expected{QStringLiteral("abc"), QString(), QStringLiteral("d")};
  for (std::size_t row = 0; row < expected.size(); ++row) some.append(row, expected[row]);
  expectSearchesOf(some, expected, {QString()});
}

// Texts beyond ASCII: a pattern finds the rows whose characters hold it, the
// boundary between two rows' texts is no match, and a pattern no text can
// hold (a lone surrogate) finds none.
TEST(SearchTexts, FindsTextsBeyondAsciiAsTheirCharactersHoldThem) {
  SearchTexts texts;
  const std::vector<QString> expected{QStringLiteral("café crème"), QStringLiteral("日本語のファイル"),
                                      QStringLiteral("ñandú 🦤 emoji"), QStringLiteral("plain")};
  for (std::size_t row = 0; row < expected.size(); ++row) texts.append(row, expected[row]);
  expectSearchesOf(texts, expected,
                   {QStringLiteral("é"), QStringLiteral("é c"), QStringLiteral("本語"), QStringLiteral("🦤"),
                    QStringLiteral("ルñ"), QStringLiteral("emojip"), QStringLiteral("e"), QStringLiteral("ú 🦤 e")});
  const QString lone(QChar(0xD83E));
  std::vector<char> hits(expected.size(), 0);
  texts.mark(lone, hits);
  EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 0);
  EXPECT_FALSE(texts.contains(2, lone));
}

// The rows kept through changes against rows read at once from the same
// list and sets.
void expectSameRows(const FindingRows& kept, const FindingList& list, const FindingRows::Flagger& flag) {
  FindingRows fresh;
  fresh.update(list, flag);
  ASSERT_EQ(kept.facts().size(), fresh.facts().size());
  for (std::size_t i = 0; i < fresh.facts().size(); ++i) {
    EXPECT_EQ(kept.keys()[i].flags, fresh.keys()[i].flags) << i;
    EXPECT_EQ(kept.categoryId(kept.facts()[i].category), kept.keys()[i].category) << i;
    EXPECT_EQ(kept.texts().textOf(i), fresh.texts().textOf(i)) << i;
  }
}

TEST(FindingRows, KeysAndSearchTextsFollowReplacementsRemovalsAndTheControllersSets) {
  static const char* const kTiers[] = {"recommended", "review", "protected", "unreadable"};
  const auto spec = [](int n, const std::string& title) {
    Map map = finding({.id = "f" + std::to_string(n), .category = n % 3 ? "Logs" : "Downloads", .tier = kTiers[n % 4],
                       .action = n % 5 ? "trash" : "none", .title = title});
    if (n % 6 == 0) map.set("issueKind", "failed");
    return map;
  };
  FindingList list;
  QSet<QString> excluded, removed, selected;
  const FindingRows::Flagger flag = [&](FindingFacts& row) {
    row.excluded = excluded.contains(row.exclusionKey);
    row.active = !row.excluded && !removed.contains(row.id);
    row.picked = selected.contains(row.id);
  };
  const auto pick = [&](FindingRows& rows) {
    std::vector<std::size_t> at;
    for (const QString& id : selected)
      if (const auto i = list.indexOf(id)) at.push_back(*i);
    rows.repick(at);
  };
  FindingRows rows;
  for (int n = 0; n < 40; ++n) list.upsert(spec(n, "item " + std::to_string(n)));
  rows.update(list, flag);
  expectSameRows(rows, list, flag);

  // Replaced in place, with another tier, category and title.
  for (int n = 1; n < 40; n += 7) list.upsert(spec(n + 1, "moved " + std::to_string(n)));
  rows.update(list, flag);
  expectSameRows(rows, list, flag);

  // Removed, then added past the end.
  list.removeIf([](const Finding& f) { return f.id().mid(1).toInt() % 4 == 1; });
  for (int n = 40; n < 50; ++n) list.upsert(spec(n, "late " + std::to_string(n)));
  rows.update(list, flag);
  expectSameRows(rows, list, flag);

  // The controller's sets moved.
  excluded.insert(QStringLiteral("/Users/me/Library/Caches/f2"));
  removed.insert(QStringLiteral("f3"));
  selected = {QStringLiteral("f0"), QStringLiteral("f6"), QStringLiteral("f44")};
  rows.reflag(flag);
  pick(rows);
  expectSameRows(rows, list, flag);

  // A removal and a replacement in one update, with the sets in place.
  list.removeIf([](const Finding& f) { return f.id() == u"f0"; });
  list.upsert(spec(6, "again"));
  rows.update(list, flag);
  pick(rows);
  expectSameRows(rows, list, flag);
}

// Rows that arrived a few at a time keep room for as many again; once they
// stop, the rows and the list give it back and read as before.
TEST(FindingRows, GiveBackTheirSpareRoomAndKeepTheirRowsAndTexts) {
  FindingList list;
  const FindingRows::Flagger flag = [](FindingFacts& row) { row.active = true; };
  FindingRows rows;
  for (int n = 0; n < 3000; ++n) {
    list.upsert(finding({.id = "g" + std::to_string(n), .category = n % 2 ? "Logs" : "Downloads",
                         .title = "Item " + std::to_string(n)}));
    if (n % 7 == 0) rows.update(list, flag);
  }
  rows.update(list, flag);
  // a replaced row leaves its old text behind, dead
  list.upsert(finding({.id = "g5", .category = "Logs", .title = "Moved"}));
  rows.update(list, flag);
  ASSERT_GT(rows.facts().capacity(), rows.facts().size() + 500);

  std::vector<QString> texts;
  for (std::size_t i = 0; i < rows.facts().size(); ++i) texts.push_back(rows.texts().textOf(i));
  list.shrink();
  EXPECT_TRUE(rows.shrink());
  EXPECT_EQ(rows.facts().capacity(), rows.facts().size());
  EXPECT_EQ(rows.keys().capacity(), rows.keys().size());
  expectSearchesOf(rows.texts(), texts, {QStringLiteral("item 29"), QStringLiteral("moved"), QStringLiteral("logs")});
  expectSameRows(rows, list, flag);
  EXPECT_EQ(list.indexOf(QStringLiteral("g2999")), 2999u);
  EXPECT_EQ(list.ids()[5], u"g5");
  EXPECT_EQ(list[5].title(), u"Moved");

  // Nothing more to give back, and the rows grow again after it.
  EXPECT_FALSE(rows.shrink());
  list.upsert(finding({.id = "late", .title = "Late"}));
  rows.update(list, flag);
  expectSameRows(rows, list, flag);
}

}  // namespace
