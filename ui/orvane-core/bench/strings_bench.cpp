// tr() on exact hits, on cached pattern texts and on the first pattern walk,
// beside a bare hash lookup and a bare ICU number format from the same run.
#include "orvane_core/models.hpp"
#include "orvane_core/strings.hpp"

#include <benchmark/benchmark.h>

#include <QHash>

#include <unicode/numberformatter.h>

namespace {

using orvane::OrvaneStrings;

void BM_HashLookupFloor(benchmark::State& state) {
  QHash<QString, QString> table;
  for (const auto& entry : OrvaneStrings::table(QStringLiteral("de"))) table.insert(entry.key, entry.text);
  // The same key as in BM_TrExactHit, so the gap between the two results is what text() adds to a
  // plain lookup.
  const QString key = QStringLiteral("System language");
  for (auto _ : state) benchmark::DoNotOptimize(table.value(key));
}
BENCHMARK(BM_HashLookupFloor);

void BM_TrExactHit(benchmark::State& state) {
  // Each benchmark sets the language itself, so a filter or another order of runs does not change
  // what it measures.
  OrvaneStrings::use(QStringLiteral("de"));
  const QString key = QStringLiteral("System language");
  for (auto _ : state) benchmark::DoNotOptimize(OrvaneStrings::text(key));
}
BENCHMARK(BM_TrExactHit);

void BM_TrCachedPattern(benchmark::State& state) {
  OrvaneStrings::use(QStringLiteral("de"));
  const QString text = QStringLiteral("Recommended items provide 5.0 GB. Review other items to reach your target.");
  // Called once before the timing so that the loop finds the text already cached.
  OrvaneStrings::text(text);
  for (auto _ : state) benchmark::DoNotOptimize(OrvaneStrings::text(text));
}
BENCHMARK(BM_TrCachedPattern);

// A new text every time: a full walk over the compiled patterns (then cached).
void BM_TrPatternWalk(benchmark::State& state) {
  // The benchmark argument is an index into this list. DenseRange(0, 6) includes both ends and so
  // covers the seven codes; a longer list needs a higher upper bound.
  const char* codes[] = {"de", "es", "fr", "pt-BR", "ja", "ko", "zh-CN"};
  const QString code = QString::fromUtf8(codes[state.range(0)]);
  OrvaneStrings::use(code);
  long i = 0;
  // The counter makes each text in the loop differ from the last, starting with "Comparing 1 and B
  // of C". Building the string is part of the time.
  for (auto _ : state) benchmark::DoNotOptimize(OrvaneStrings::text(QStringLiteral("Comparing %1 and B of C").arg(++i)));
  state.SetLabel(code.toStdString());
}
BENCHMARK(BM_TrPatternWalk)->DenseRange(0, 6);

void BM_IcuNumberFloor(benchmark::State& state) {
  auto formatter = icu::number::NumberFormatter::withLocale(icu::Locale("de"))
                       .precision(icu::number::Precision::fixedFraction(1));
  double value = 1.5;
  for (auto _ : state) {
    // Has to start as success, since ICU calls do nothing when handed a failed status.
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = formatter.formatDouble(value, status).toString(status);
    // Both sides hold UTF-16 in 16-bit units, which permits the cast. The length is passed because
    // getBuffer does not promise a terminator.
    benchmark::DoNotOptimize(QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length()));
    value += 1.0;
  }
}
BENCHMARK(BM_IcuNumberFloor);

void BM_BytesLabel(benchmark::State& state) {
  OrvaneStrings::use(QStringLiteral("de"));
  std::int64_t bytes = 1500000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane::bytesLabel(bytes));
    bytes += 1000;
  }
}
BENCHMARK(BM_BytesLabel);

}  // namespace

BENCHMARK_MAIN();
