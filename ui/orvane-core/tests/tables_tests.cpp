/*
 * Checks the translation tables as data: the same sorted keys in every language, intact
 * placeholders, a few exact rows and the set of keys used as patterns. The German table serves as
 * the reference, which works because the first test holds every other language to its keys. Two
 * tests also read files from the source tree at run time, one a list of expected pattern keys and
 * one the interface sources, whose literal texts must all be keys.
 */
#include "orvane_core/strings.hpp"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include <map>

#include "tarnwell/qt_test.hpp"

namespace {

using orvane::OrvaneStrings;

// The build passes the root of the source tree as a string literal, and the tree has to be present
// where the tests run.
const QString kSourceDir = QStringLiteral(ORVANE_SOURCE_DIR);

// Counts each placeholder instead of noting its position, so "{1} of {0}" equals "{0} of {1}", as
// translations may reorder. One that is lost, added or used twice still makes the maps differ.
std::map<QString, int> placeholders(const QString& text) {
  static const QRegularExpression expression(QStringLiteral("\\{[0-9]+\\}"));
  std::map<QString, int> counts;
  for (auto it = expression.globalMatch(text); it.hasNext();) ++counts[it.next().captured()];
  return counts;
}

QString unescape(const QString& line) {
  QString out;
  for (qsizetype i = 0; i < line.size(); ++i) {
    // A backslash and the character after it are consumed as a pair, so an escaped backslash
    // followed by n gives a backslash and the letter n, not a line break. A lone backslash at the
    // end of the text is kept.
    if (line[i] == u'\\' && i + 1 < line.size()) {
      QChar next = line[++i];
      out += next == u'n' ? QChar(u'\n') : next;
    } else {
      out += line[i];
    }
  }
  return out;
}

QStringList lines(const QString& path) {
  QFile file(path);
  // A failed open is recorded but does not stop the helper, which then returns an empty list. The
  // caller's check on the size ends the test.
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  QStringList out;
  for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
    // Lines are not trimmed, because trailing spaces can be part of a key, as in "Step {0} of {1}
    // ". The line break at the end of the file leaves an empty piece that is skipped here.
    if (!line.isEmpty()) out.push_back(unescape(line));
  }
  return out;
}

TEST(Tables, SameKeysInEveryLanguageInCodeUnitOrder) {
  const auto& first = OrvaneStrings::table(QStringLiteral("de"));
  // Without a lower bound an empty table would pass, as the loops below would have nothing to
  // check.
  ASSERT_GT(first.size(), 900u);
  for (const char* code : OrvaneStrings::translatedLanguages()) {
    const auto& table = OrvaneStrings::table(QString::fromUtf8(code));
    // An ASSERT, because the loop indexes the German table with the same row number.
    ASSERT_EQ(table.size(), first.size()) << code;
    for (std::size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(table[i].key, first[i].key) << code << " row " << i;
      EXPECT_FALSE(table[i].text.isEmpty()) << code << " " << table[i].key.toStdString();
      if (i > 0) {
        // Strictly less, so a duplicate key fails as well as one out of order.
        EXPECT_LT(table[i - 1].key, table[i].key) << code << " row " << i;
      }
    }
  }
}

// A translation that loses a placeholder would silently drop the value captured for it, and one
// that adds a placeholder would have no value to fill it.
TEST(Tables, EachTranslationKeepsItsKeysPlaceholders) {
  for (const char* code : OrvaneStrings::translatedLanguages()) {
    for (const auto& entry : OrvaneStrings::table(QString::fromUtf8(code))) {
      EXPECT_EQ(placeholders(entry.text), placeholders(entry.key)) << code << " " << entry.key.toStdString();
    }
  }
}

TEST(Tables, StatedRowsVerbatim) {
  struct Row {
    const char* key;
    const char* language;
    const char* text;
  } rows[] = {
      {"Comparing {0} and {1} of {2}", "ja", "{2} の {0} と {1} を比較しています"},
      {"Comparing {0} and {1} of {2}", "zh-CN", "比较 {2} 的 {0} 和 {1}"},
      {"Step {0} of {1}  ", "ko", "{1}단계 중 {0}단계"},
      {"{0} used of {1}", "ko", "{1} 중 {0} 사용됨"},
      {"{0} of {1}", "ko", "{1}개 중 {0}개"},
      {"Recommended items provide {0}. Review other items to reach your target.", "de",
       "Empfohlene Artikel bieten {0}. Überprüfen Sie andere Elemente, um Ihr Ziel zu erreichen."},
      {"System language", "ja", "システムの言語"},
  };
  for (const auto& row : rows) {
    const auto& table = OrvaneStrings::table(QString::fromUtf8(row.language));
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const auto& entry) { return entry.key == QString::fromUtf8(row.key); });
    // Stops before the iterator is dereferenced when the key is missing.
    ASSERT_NE(it, table.end()) << row.key;
    EXPECT_EQ(it->text, QString::fromUtf8(row.text)) << row.key;
  }
}

TEST(Tables, PatternKeysCompiledAndTheLetterlessOnesNever) {
  const QStringList listed = lines(kSourceDir + QStringLiteral("/ui/orvane-core/tests/pattern_keys.txt"));
  ASSERT_GT(listed.size(), 130);
  const QStringList never = {"{0} B", "{0} GB", "{0} KB", "{0} MB", "{0} of {1}", "{0} of {1} · {2}%",
                             "{0} · {1} · in {2}", "{0}m {1}s"};
  for (const char* code : OrvaneStrings::translatedLanguages()) {
    const QStringList compiled = OrvaneStrings::patternKeys(QString::fromUtf8(code));
    for (const QString& key : listed) EXPECT_TRUE(compiled.contains(key)) << code << " " << key.toStdString();
    for (const QString& key : never) EXPECT_FALSE(compiled.contains(key)) << code << " " << key.toStdString();
    // Longer keys must come first, so that the more specific pattern wins when a text fits
    // several, as with "Step 1 of 4 · Photos · Library".
    for (qsizetype i = 1; i < compiled.size(); ++i) EXPECT_GE(compiled[i - 1].size(), compiled[i].size());
  }
  // The letterless keys are in the table, just never used as patterns.
  const auto& de = OrvaneStrings::table(QStringLiteral("de"));
  for (const QString& key : never) {
    EXPECT_TRUE(std::any_of(de.begin(), de.end(), [&](const auto& e) { return e.key == key; })) << key.toStdString();
  }
}

// Every literal the interface hands to tr() must be a key, or it would show in English.
TEST(Tables, EveryLiteralGivenToTrIsAKey) {
  QSet<QString> keys;
  for (const auto& entry : OrvaneStrings::table(QStringLiteral("de"))) keys.insert(entry.key);
  // Matches tr() around a single literal, plain or wrapped in QStringLiteral or QString::fromUtf8,
  // with the closing parenthesis right after it. Calls that pass a variable or several adjacent
  // literals do not match, so their texts are not looked up here.
  static const QRegularExpression call(
      QStringLiteral(R"re(\btr\(\s*(?:QStringLiteral\(|QString::fromUtf8\()?\s*u?"((?:[^"\\]|\\.)*)"\s*\)?\s*\))re"));
  int literals = 0;
  QDirIterator it(kSourceDir + QStringLiteral("/ui"), {"*.cpp", "*.hpp"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    // Tests pass texts that are deliberately in no table, so they would fail this check.
    if (path.contains(QStringLiteral("/tests/")) || path.contains(QStringLiteral("/bench/"))) continue;
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString source = QString::fromUtf8(file.readAll());
    for (auto match = call.globalMatch(source); match.hasNext();) {
      // The capture is raw source text, in which a line break is still a backslash and an n. It
      // has to be unescaped before it can equal a key.
      const QString literal = unescape(match.next().captured(1).replace(QStringLiteral("\\\""), QStringLiteral("\"")));
      ++literals;
      EXPECT_TRUE(keys.contains(literal)) << path.toStdString() << ": " << literal.toStdString();
    }
  }
  // The count goes into the test report as a property and shows how many literals the scan
  // reached.
  RecordProperty("literals", literals);
}

}  // namespace
