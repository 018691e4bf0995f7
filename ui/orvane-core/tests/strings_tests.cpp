/*
 * Exercises the language choice, the translation of texts and the formatting of numbers and dates.
 * A call to use() sets the language for the whole process, and tr(), number() and date() then
 * answer in it, so each test that depends on it switches first. tr() tries an exact key, then the
 * patterns, and otherwise returns the text unchanged. Results that are not exact hits go into a
 * bounded cache for each language, which outlives a switch, so a test may start with entries left
 * by an earlier one.
 */
#include "orvane_core/strings.hpp"

#include <gtest/gtest.h>

#include <QTimeZone>

#include "tarnwell/qt_test.hpp"

namespace {

using orvane::OrvaneStrings;
using orvane::tr;

// Only the end is reset, since the tests choose their own language at the start. English is left
// behind for whatever runs next in the same process.
class Strings : public ::testing::Test {
 protected:
  void TearDown() override { OrvaneStrings::use(QStringLiteral("en")); }
};

TEST_F(Strings, EnglishAnswersEveryTextUnchanged) {
  OrvaneStrings::use(QStringLiteral("en"));
  for (const char* text : {"System language", "+3 more", "Nothing like this is in the table", ""}) {
    EXPECT_EQ(tr(QString::fromUtf8(text)), QString::fromUtf8(text));
  }
  // "+3 more" would match a pattern in another language. English skips the lookup altogether, so
  // nothing is remembered for it.
  EXPECT_TRUE(OrvaneStrings::cachedSources().isEmpty());
}

// Sources arrive with their values already filled in, so a pattern has to recover them. "Comparing
// A and B of C" matches "Comparing {0} and {1} of {2}" with A, B and C, and the Korean text puts
// {2} first, giving "C 중 A 및 B 비교". A captured "5.0 GB" stays as it is in German and is not
// rewritten with a comma. A text without a match comes back unchanged.
TEST_F(Strings, ExactHitsAndPatterns) {
  struct Case {
    const char* language;
    const char* source;
    const char* expected;
  } cases[] = {
      {"ja", "System language", "システムの言語"},
      {"de", "+3 more", "+3 mehr"},
      {"ko", "Comparing A and B of C", "C 중 A 및 B 비교"},
      {"ja", "Comparing A and B of C", "C の A と B を比較しています"},
      {"zh-CN", "Comparing A and B of C", "比较 C 的 A 和 B"},
      // The two-space key does not match; "Step {0} of 4" does.
      {"ko", "Step 2 of 4", "4단계 중 2단계"},
      {"ko", "Step 2 of 5  ", "5단계 중 2단계"},
      // "{0} of {1}" is no pattern: too few letters.
      {"ko", "2 of 5", "2 of 5"},
      // Both step keys with dots match; the longer one wins.
      {"de", "Step 1 of 4 · Photos · Library", "Schritt 1 von 4 · Photos · Library"},
      // Captures are inserted as they are, line breaks included.
      {"de", "+a\nb more", "+a\nb mehr"},
      {"de", "Recommended items provide 5.0 GB. Review other items to reach your target.",
       "Empfohlene Artikel bieten 5.0 GB. Überprüfen Sie andere Elemente, um Ihr Ziel zu erreichen."},
      {"de", "Not in any table", "Not in any table"},
      {"de", "", ""},
  };
  for (const auto& c : cases) {
    OrvaneStrings::use(QString::fromUtf8(c.language));
    EXPECT_EQ(tr(QString::fromUtf8(c.source)), QString::fromUtf8(c.expected)) << c.language << " " << c.source;
  }
}

TEST_F(Strings, PatternResultsComeFromTheCacheExactHitsNeverDo) {
  OrvaneStrings::use(QStringLiteral("de"));
  EXPECT_EQ(tr(QStringLiteral("+3 more")), QStringLiteral("+3 mehr"));
  // The planting below is meant to replace an existing entry, so the test stops here if the first
  // call stored none.
  ASSERT_TRUE(OrvaneStrings::cachedSources().contains(QStringLiteral("+3 more")));
  // A result planted in the cache is what a second call answers.
  OrvaneStrings::_remember(QStringLiteral("+3 more"), QStringLiteral("from the cache"));
  EXPECT_EQ(tr(QStringLiteral("+3 more")), QStringLiteral("from the cache"));
  // The result is dropped on purpose; only the effect on the cache matters.
  tr(QStringLiteral("System language"));
  EXPECT_FALSE(OrvaneStrings::cachedSources().contains(QStringLiteral("System language")));
}

TEST_F(Strings, CacheHolds256AndEvictsTheOldest) {
  OrvaneStrings::use(QStringLiteral("fr"));
  // Earlier tests may already have filled part of the French cache, so the loop adds just what is
  // lacking. With 3 entries present it runs for i from 0 to 252, which is 253 fillers.
  const qsizetype before = OrvaneStrings::cachedSources().size();
  // The fillers match no key or pattern, and still take a place: a text without a translation is
  // remembered too, which spares trying the patterns again.
  for (int i = 0; before + i < 256; ++i) tr(QStringLiteral("filler %1").arg(i));
  ASSERT_EQ(OrvaneStrings::cachedSources().size(), 256);
  // The list runs from the oldest entry at the front to the newest at the back.
  const QString oldest = OrvaneStrings::cachedSources().front();
  // A repeated text is a hit, not a new entry: nothing is evicted.
  tr(oldest);
  // The repeated text also keeps its place at the front, so eviction goes by when a text was first
  // stored and not by when it was last used.
  EXPECT_EQ(OrvaneStrings::cachedSources().front(), oldest);
  tr(QStringLiteral("the 257th text"));
  const QStringList after = OrvaneStrings::cachedSources();
  EXPECT_EQ(after.size(), 256);
  EXPECT_FALSE(after.contains(oldest));
  EXPECT_EQ(after.back(), QStringLiteral("the 257th text"));
}

// The same source is translated under two languages. With one shared cache, the Portuguese call
// would answer with the Spanish result.
TEST_F(Strings, CachesAreKeptPerLanguage) {
  OrvaneStrings::use(QStringLiteral("es"));
  tr(QStringLiteral("+7 more"));
  OrvaneStrings::use(QStringLiteral("pt-BR"));
  EXPECT_FALSE(OrvaneStrings::cachedSources().contains(QStringLiteral("+7 more")));
  EXPECT_EQ(tr(QStringLiteral("+7 more")), QStringLiteral("+7 a mais"));
  OrvaneStrings::use(QStringLiteral("es"));
  EXPECT_TRUE(OrvaneStrings::cachedSources().contains(QStringLiteral("+7 more")));
}

// The first locale that leads to a supported language wins, and the rest are not looked at.
// Traditional Chinese, told by script or by region, is passed over instead of getting Simplified
// texts, so "zh-Hant-TW" followed by "fr-CA" gives "fr". Any Portuguese gives "pt-BR", other
// regions are dropped, and underscores work like hyphens. When nothing fits, an empty list
// included, the answer is "en".
TEST(StringsResolve, SystemLocales) {
  struct Case {
    QStringList locales;
    const char* expected;
  } cases[] = {
      {{"zh-Hant-TW", "fr-CA"}, "fr"},
      {{"zh-TW"}, "en"},
      {{"zh-HK", "zh_MO"}, "en"},
      {{"zh"}, "zh-CN"},
      {{"zh-Hans-SG"}, "zh-CN"},
      {{"pt-PT"}, "pt-BR"},
      {{"pt"}, "pt-BR"},
      {{"iw", "de-AT"}, "de"},
      {{"he-IL", "ja_JP"}, "ja"},
      {{"de-AT"}, "de"},
      {{"ko-KR"}, "ko"},
      {{"es-419"}, "es"},
      {{"xx", "not a locale!"}, "en"},
      {{}, "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OrvaneStrings::resolve(c.locales), QString::fromUtf8(c.expected)) << c.locales.join(',').toStdString();
  }
}

TEST_F(Strings, UseTakesTheCodeElseTheLocales) {
  OrvaneStrings::use(QStringLiteral("ja"), QStringList{"de"});
  EXPECT_EQ(OrvaneStrings::current(), QStringLiteral("ja"));
  // "it" is not a supported language, so the code is ignored and the locales decide: "zh-Hant" is
  // passed over and "pt-PT" gives "pt-BR".
  OrvaneStrings::use(QStringLiteral("it"), QStringList{"zh-Hant", "pt-PT"});
  EXPECT_EQ(OrvaneStrings::current(), QStringLiteral("pt-BR"));
  EXPECT_EQ(OrvaneStrings::localeName(), QStringLiteral("pt_BR"));
  OrvaneStrings::use(std::nullopt, QStringList{"zh-CN"});
  // The locale name spells out the script, unlike the language code "zh-CN", and the QLocale
  // checks below confirm that it is understood as Simplified Chinese.
  EXPECT_EQ(OrvaneStrings::localeName(), QStringLiteral("zh_Hans_CN"));
  EXPECT_EQ(OrvaneStrings::locale().language(), QLocale::Chinese);
  EXPECT_EQ(OrvaneStrings::locale().script(), QLocale::SimplifiedChineseScript);
}

// Separators, grouping and the padding of the hour all vary: Spanish and Japanese write 9:30 where
// the others write 09:30. French groups digits with the narrow no-break space U+202F, written as
// an escape because it looks like an ordinary space.
TEST_F(Strings, NumbersAndDatesInEveryLanguage) {
  struct Case {
    const char* language;
    const char* number;   // 1234567.891 with two decimals
    const char* integer;  // 2500000 with none
    const char* date;     // 2026-05-01 09:30 UTC
    const char* day;
  } cases[] = {
      {"en", "1,234,567.89", "2,500,000", "May 1, 2026 09:30", "May 1, 2026"},
      {"de", "1.234.567,89", "2.500.000", "1. Mai 2026 09:30", "1. Mai 2026"},
      {"es", "1.234.567,89", "2.500.000", "1 may 2026 9:30", "1 may 2026"},
      {"fr", "1\u202f234\u202f567,89", "2\u202f500\u202f000", "1 mai 2026 09:30", "1 mai 2026"},
      {"pt-BR", "1.234.567,89", "2.500.000", "1 de mai. de 2026 09:30", "1 de mai. de 2026"},
      {"ja", "1,234,567.89", "2,500,000", "2026年5月1日 9:30", "2026年5月1日"},
      {"ko", "1,234,567.89", "2,500,000", "2026년 5월 1일 09:30", "2026년 5월 1일"},
      {"zh-CN", "1,234,567.89", "2,500,000", "2026年5月1日 09:30", "2026年5月1日"},
  };
  // Built in local time and printed as local time, so the expected hour is 09:30 whatever zone the
  // machine is in.
  const QDateTime when(QDate(2026, 5, 1), QTime(9, 30), Qt::LocalTime);
  for (const auto& c : cases) {
    OrvaneStrings::use(QString::fromUtf8(c.language));
    EXPECT_EQ(OrvaneStrings::number(1234567.891, 2), QString::fromUtf8(c.number)) << c.language;
    EXPECT_EQ(OrvaneStrings::number(2500000), QString::fromUtf8(c.integer)) << c.language;
    EXPECT_EQ(OrvaneStrings::date(when), QString::fromUtf8(c.date)) << c.language;
    EXPECT_EQ(OrvaneStrings::date(when, false), QString::fromUtf8(c.day)) << c.language;
  }
}

// Rounding comes before grouping: 999.999 with one decimal becomes 1000.0 and so gains a
// separator. Missing decimals are padded with zeros, and without a second argument there are none.
TEST_F(Strings, NumberRoundsToTheDecimalsAsked) {
  OrvaneStrings::use(QStringLiteral("en"));
  EXPECT_EQ(OrvaneStrings::number(999.999, 1), QStringLiteral("1,000.0"));
  EXPECT_EQ(OrvaneStrings::number(-12.0), QStringLiteral("-12"));
  EXPECT_EQ(OrvaneStrings::number(0.5, 3), QStringLiteral("0.500"));
}

TEST_F(Strings, DateTextFormatsIsoAndTranslatesTheRest) {
  OrvaneStrings::use(QStringLiteral("de"));
  // Without a zone the text is local time, as activity entries store it.
  EXPECT_EQ(OrvaneStrings::dateText(QStringLiteral("2026-05-01T09:30:00.000")), QStringLiteral("1. Mai 2026 09:30"));
  EXPECT_EQ(OrvaneStrings::dateText(QStringLiteral("2026-05-01T09:30:00")), QStringLiteral("1. Mai 2026 09:30"));
  const QDateTime utc(QDate(2026, 5, 1), QTime(9, 30), QTimeZone::utc());
  // The trailing Z fixes the instant in UTC, and the hour shown then depends on the machine's
  // zone. The expected text is therefore computed through date() instead of being written out.
  EXPECT_EQ(OrvaneStrings::dateText(QStringLiteral("2026-05-01T09:30:00Z")), OrvaneStrings::date(utc));
  EXPECT_EQ(OrvaneStrings::dateText(QStringLiteral("Cleanup session")), QStringLiteral("Bereinigungssitzung"));
  // Month 13 is no date, so the text takes the translation path, matches nothing there and comes
  // back unchanged.
  EXPECT_EQ(OrvaneStrings::dateText(QStringLiteral("2026-13-01")), QStringLiteral("2026-13-01"));
}

}  // namespace
