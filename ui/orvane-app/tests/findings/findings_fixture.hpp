#pragma once
// Findings for the review's tests, and the screenshot sink.

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <ostream>
#include <string>

#include "orvane_core/models.hpp"

#include "tarnwell/qt_test.hpp"

namespace orvane::testing {

struct Spec {
  std::string id;
  std::string category = "App caches";
  std::string tier = "recommended";
  std::string action = "trash";
  std::int64_t bytes = 1000;
  std::string path{};  // under Library/Caches when empty; "-" for none
  std::string title{};  // the id when empty
};

inline Map finding(const Spec& s) {
  Map map{{"id", s.id},
          {"title", s.title.empty() ? s.id : s.title},
          {"category", s.category},
          {"tier", s.tier},
          {"action", s.action},
          {"bytes", Value::int64(s.bytes)}};
  if (s.path != "-") map.set("path", s.path.empty() ? "/Users/me/Library/Caches/" + s.id : s.path);
  return map;
}

// Every screen's test leaves a picture of it in the build folder.
inline void saveShot(QWidget& widget, const QString& name) {
  // Pending layouts and shows first, as a frame on screen would have them.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  QDir().mkpath(QStringLiteral(ORVANE_SCREENSHOT_OUT));
  widget.grab().toImage().save(QStringLiteral(ORVANE_SCREENSHOT_OUT "/") + name + QStringLiteral(".png"));
}

}  // namespace orvane::testing
