#pragma once
// Findings for the review's tests, and the screenshot sink.

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QScrollBar>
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

// The cleanup review's list of a dialog.
inline QAbstractScrollArea* listOf(const QWidget& dialog) {
  return dialog.findChild<QAbstractScrollArea*>(QStringLiteral("review-entries"));
}

// The shown child of that name, as a person sees it; none when it is absent or hidden.
template <class T = QWidget>
T* shown(const QWidget* root, const char* name) {
  if (!root) return nullptr;
  for (T* child : root->findChildren<T*>(QString::fromLatin1(name)))
    if (child->isVisibleTo(root)) return child;
  return nullptr;
}

// An item's entry in the cleanup review, the list scrolled page by page
// from its top until it shows, as a person looks for it; none when no page
// shows it.
inline QWidget* reviewEntry(const QWidget& dialog, const char* id) {
  const QByteArray name = QByteArray("review-entry-") + id;
  if (QWidget* found = shown(&dialog, name.constData())) return found;
  QScrollBar* bar = listOf(dialog)->verticalScrollBar();
  for (int value = 0;; value += bar->pageStep()) {
    bar->setValue(value);
    if (QWidget* found = shown(&dialog, name.constData())) return found;
    if (value >= bar->maximum()) return nullptr;
  }
}

// Every screen's test leaves a picture of it in the build folder.
inline void saveShot(QWidget& widget, const QString& name) {
  // Pending layouts and shows first, as a frame on screen would have them.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  QDir().mkpath(QStringLiteral(ORVANE_SCREENSHOT_OUT));
  widget.grab().toImage().save(QStringLiteral(ORVANE_SCREENSHOT_OUT "/") + name + QStringLiteral(".png"));
}

}  // namespace orvane::testing
