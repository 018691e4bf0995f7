// The photos page with 2,000 groups of 10 members on real thumbnail files:
// the first sync (every card and tile made), a steady sync after one mark
// changes (what each notification costs), repaints while scrolling with
// thumbnails decoding behind, and the decode of one 440-pixel thumbnail
// beside a plain QImageReader read scaled to the same width.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "orvane_app/media/media_widgets.hpp"
#include "orvane_app/photos/photos_page.hpp"
#include "orvane_app/shell.hpp"
#include "bench_controller.hpp"
#include "orvane_core/controller.hpp"

namespace {

using namespace orvane;

// Sorts its own copy, so the caller's times keep their order. The index is p times the count, cut
// to a whole number and held to the last entry: with 15 values, 0.5 gives index 7, the eighth
// smallest, and 1.0 gives 15, held to 14, the largest.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // Comes before the index is worked out, since size() - 1 is unsigned and would wrap round on an
  // empty list. A run without scroll frames therefore prints 0.
  if (values.empty()) return 0;
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

// Taken from nanoseconds because elapsed() counts whole milliseconds, too coarse for a single
// repaint.
double ms(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int groups = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int membersPer = 10;
  orvane::bench::BenchController bench;
  QTemporaryDir& folder = bench.folder;

  // 200 camera-sized pictures the thumbnails point at.
  std::vector<QString> files;
  for (int i = 0; i < 200; ++i) {
    QImage image(1600, 1200, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 1600, 1200);
    // 37 and 91 share no factor with 360, so no two of the 200 pictures have the same start hue or
    // the same end hue.
    g.setColorAt(0, QColor::fromHsv((i * 37) % 360, 160, 220));
    g.setColorAt(1, QColor::fromHsv((i * 91) % 360, 200, 90));
    p.fillRect(image.rect(), g);
    // The remainders keep each 100-pixel square inside the 1600 by 1200 picture: for i = 1 and k =
    // 12, x is 1589 % 1500 = 89 and y is 881.
    for (int k = 0; k < 60; ++k) p.fillRect((k * 131 + i * 17) % 1500, (k * 71 + i * 29) % 1100, 100, 100, QColor::fromHsv((k * 23) % 360, 255, 255));
    // Painting has to be finished before the image is saved.
    p.end();
    const QString path = folder.filePath(QStringLiteral("p%1.jpg").arg(i));
    image.save(path, "JPEG", 85);
    files.push_back(path);
  }

  OrvaneController& controller = *bench.controller;
  for (int g = 0; g < groups; ++g) {
    platform::channel::List members;
    for (int m = 0; m < membersPer; ++m) {
      // Numbers members across all groups, so asset ids don't repeat: group 3, member 4 is a34.
      // Files do repeat, every 200 members, so a34 and a234 show the same picture.
      const int n = g * membersPer + m;
      members.emplace_back(Map{{"assetId", "a" + std::to_string(n)},
                               {"bytesKnown", true},
                               {"bytes", Value::int64(2'000'000 + n)},
                               {"thumbnailPath", files[static_cast<std::size_t>(n) % files.size()].toStdString()},
                               {"creationDate", 1.7e9 + n}});
    }
    controller.findings.upsert(Map{{"id", "g" + std::to_string(g)},
                                   {"title", "Group"},
                                   {"category", g % 2 ? "similar" : "duplicates"},
                                   {"tier", "review"},
                                   {"action", "photoDelete"},
                                   {"members", Value(std::move(members))}});
  }
  controller.tourDismissed = true;
  controller.destination = Destination::photos;
  OrvaneShell shell(controller);
  shell.resize(1280, 840);
  shell.show();
  // Events queued by showing the window run here, outside the first sync's time.
  QApplication::processEvents();

  QElapsedTimer t;
  t.start();
  shell.sync();
  const double first = ms(t);
  QApplication::processEvents();

  std::vector<double> syncs;
  for (int i = 0; i < 15; ++i) {
    // Marks add up and each pass adds a new one, a0, a7 and so on to a98, which spreads them over
    // the first ten groups. The insert itself is not timed.
    shell.state()._selectedPhotos.insert(QStringLiteral("a%1").arg(i * 7));
    t.restart();
    shell.sync();
    syncs.push_back(ms(t));
  }

  auto* area = shell.findChild<QScrollArea*>(QStringLiteral("page-photos"));
  std::vector<double> frames;
  if (area) {
    QScrollBar* bar = area->verticalScrollBar();
    // Ends at the bottom or after 400 steps, at most 48,000 pixels down.
    for (int step = 0; step < 400 && bar->value() < bar->maximum(); ++step) {
      bar->setValue(bar->value() + 120);
      t.restart();
      // repaint() paints before it returns, where update() would only queue the work and leave the
      // timer nothing to measure.
      area->viewport()->repaint();
      frames.push_back(ms(t));
      QApplication::processEvents();  // decoded thumbnails arrive between frames
    }
  }

  std::vector<double> ours;
  std::vector<double> plain;
  // Two rounds over the first 60 files give 120 times for each decoder.
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < 60; ++i) {
      t.restart();
      const QImage a = Thumbnail::decode(files[i], 440);
      ours.push_back(ms(t));
      t.restart();
      QImageReader reader(files[i]);
      QImage b = reader.read().scaledToWidth(440, Qt::SmoothTransformation);
      plain.push_back(ms(t));
      // A failed decode ends the run with exit code 1 before any figures are printed.
      if (a.isNull() || b.isNull()) return 1;
    }

  std::printf("groups %d, members %d\n", groups, groups * membersPer);
  std::printf("first sync (cards and tiles made): %.1f ms\n", first);
  std::printf("steady sync: median %.1f ms, max %.1f ms (target < 16, one frame)\n", percentile(syncs, 0.5), percentile(syncs, 1.0));
  std::printf("scroll repaints: %zu frames, p50 %.2f ms, p99 %.2f ms (target < 16)\n", frames.size(), percentile(frames, 0.5),
              percentile(frames, 0.99));
  // A ratio below 1 means Thumbnail::decode is the faster one; the tiny floor keeps the division
  // from being by zero.
  std::printf("440-px thumbnail decode: ours median %.2f ms, QImageReader read+scale median %.2f ms, ratio %.2f\n",
              percentile(ours, 0.5), percentile(plain, 0.5), percentile(ours, 0.5) / std::max(1e-9, percentile(plain, 0.5)));
  return 0;
}
