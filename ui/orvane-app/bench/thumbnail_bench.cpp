// Decode time per 440-pixel thumbnail: the compare view's decoder (size read
// first, scaled decode, EXIF turn), alone and through its pool round trip,
// against QImageReader alone on the same files (a full decode, and one told
// the scaled size). Camera-sized and thumbnail-sized JPEG files.
#include "orvane_app/photo_compare/parts.hpp"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>

#include <map>
#include <vector>

namespace {

using orvane::compare::ImageDecoder;

constexpr int kWidth = 440;
constexpr int kFiles = 8;

// Files of a width (4:3), made once per size: a gradient and shapes, so the
// JPEG has detail to decode.
const std::vector<QString>& files(int width) {
  static QTemporaryDir dir;
  static std::map<int, std::vector<QString>> made;
  auto& list = made[width];
  if (!list.empty()) return list;
  const int height = width * 3 / 4;
  for (int i = 0; i < kFiles; ++i) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, QColor::fromHsv(i * 40, 200, 220));
    gradient.setColorAt(1, QColor::fromHsv((i * 40 + 120) % 360, 180, 90));
    p.fillRect(image.rect(), gradient);
    for (int k = 0; k < 60; ++k) {
      p.setBrush(QColor::fromHsv((k * 37 + i * 11) % 360, 160, 200));
      p.drawEllipse(QPoint((k * 7919) % width, (k * 104729) % height), width / 20 + k, height / 25 + k);
    }
    p.end();
    const QString path = dir.filePath(QStringLiteral("p%1-%2.jpg").arg(width).arg(i));
    image.save(path, "JPEG", 90);
    list.push_back(path);
  }
  return list;
}

void BM_ReaderFull(benchmark::State& state) {
  const auto& paths = files(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    QImageReader reader(paths[i++ % paths.size()]);
    QImage image = reader.read();
    benchmark::DoNotOptimize(image.constBits());
  }
}

void BM_ReaderScaled(benchmark::State& state) {
  const auto& paths = files(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    QImageReader reader(paths[i++ % paths.size()]);
    const QSize size = reader.size();
    reader.setScaledSize(QSize(kWidth, size.height() * kWidth / size.width()));
    QImage image = reader.read();
    benchmark::DoNotOptimize(image.constBits());
  }
}

void BM_Decoder(benchmark::State& state) {
  const auto& paths = files(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    QImage image = ImageDecoder::decode(paths[i++ % paths.size()], kWidth);
    benchmark::DoNotOptimize(image.constBits());
  }
}

// One request at a time through the pool and back on the loop, uncached.
void BM_DecoderRequest(benchmark::State& state) {
  const auto& paths = files(static_cast<int>(state.range(0)));
  QObject receiver;
  std::size_t i = 0;
  for (auto _ : state) {
    ImageDecoder::clearCache();
    bool done = false;
    ImageDecoder::request(paths[i++ % paths.size()], kWidth, &receiver, [&done](const QImage&) { done = true; });
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

BENCHMARK(BM_ReaderFull)->Arg(4032)->Arg(1280)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderScaled)->Arg(4032)->Arg(1280)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decoder)->Arg(4032)->Arg(1280)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderRequest)->Arg(4032)->Arg(1280)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
