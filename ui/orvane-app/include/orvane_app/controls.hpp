#pragma once
// The shared painted controls: brand, storage ring, counters, chips.

#include <QColor>
#include <QFont>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <optional>

#include "orvane_app/animation.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/models.hpp"

namespace orvane {

// The display environment of the controls (animations off, their clock).
using platform::ui::Motion;

QFont themeFont(double size, int weight, double letterSpacing = 0);

// An animated control: repaints on a frame timer while its value runs.
class AnimatedWidget : public QWidget {
 public:
  AnimatedWidget(int durationMs, QWidget* parent);
  double shown() const { return animation_.value(); }
  double target() const { return animation_.target(); }

 protected:
  void animateTo(double target);
  // Each frame of the animation; repaints unless a widget does more.
  virtual void advance() { update(); }

 private:
  AnimatedValue animation_;
  QTimer frames_;
};

class StorageRing : public AnimatedWidget {
 public:
  explicit StorageRing(QWidget* parent = nullptr);
  void set(double value, const QString& label, const QString& caption, bool ready);
  QSize sizeHint() const override { return {220, 220}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString label_;
  QString caption_;
  bool ready_ = false;
};

// A counter: one line of text in a style, for the value shown.
class AnimatedText : public AnimatedWidget {
 public:
  AnimatedText(theme::TextStyle style, QWidget* parent);
  QString currentText() const { return textFor(shown()); }
  QSize sizeHint() const override;
  // Draws in `family` in place of the style's.
  void setFontFamily(const QString& family) {
    family_ = family;
    updateGeometry();
    update();
  }

 protected:
  virtual QString textFor(double value) const = 0;
  void paintEvent(QPaintEvent*) override;

 private:
  QFont textFont() const;
  theme::TextStyle style_;
  QString family_;
};

class AnimatedNumber : public AnimatedText {
 public:
  AnimatedNumber(theme::TextStyle style, QString suffix, QWidget* parent = nullptr);
  void setValue(double value) { animateTo(value); }

 protected:
  QString textFor(double value) const override;

 private:
  QString suffix_;
};

class AnimatedBytes : public AnimatedText {
 public:
  explicit AnimatedBytes(theme::TextStyle style, QWidget* parent = nullptr) : AnimatedText(style, parent) {}
  void setBytes(std::int64_t bytes) { animateTo(static_cast<double>(bytes)); }

 protected:
  QString textFor(double value) const override;
};

// Fades and raises its child into place once, when first shown.
class Appear : public AnimatedWidget {
 public:
  explicit Appear(QWidget* child, QWidget* parent = nullptr);
  QWidget* child() const { return child_; }
  // The child's opacity and downward offset for the progress shown now.
  double opacity() const { return shown(); }
  double offset() const { return (1 - shown()) * 8; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return child_->hasHeightForWidth(); }
  int heightForWidth(int width) const override;

 protected:
  bool event(QEvent*) override;
  void showEvent(QShowEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void advance() override;

 private:
  void place();
  QWidget* child_;
  bool started_ = false;
};

// A softly pulsing badge with a radar glyph; still while animations are off.
class ScanOrb : public QWidget {
 public:
  explicit ScanOrb(QWidget* parent = nullptr);
  // 0..1, back and forth every two seconds.
  double value() const;
  bool running() const { return running_; }
  // Reads the animations flag again, as on a change of the display environment.
  void environmentChanged();
  QSize sizeHint() const override { return {140, 140}; }

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  AnimationClock clock_;
  bool running_ = false;
  double frozen_ = 0;
  std::int64_t origin_ = 0;  // when the phase was 0, rising
  QTimer frames_;
};

// The mark and the product name, the name cut with an ellipsis when narrow.
class Brand : public QWidget {
 public:
  explicit Brand(double size, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double size_;
};

// A translated label on a coloured chip.
class LabelChip : public QWidget {
 protected:
  LabelChip(QString label, QColor color, QWidget* parent)
      : QWidget(parent), label_(std::move(label)), color_(color) {}
  QString label_;
  QColor color_;
};

// As wide as its words on one line; given less room, the words wrap onto
// more lines and the chip grows taller.
class Tag : public LabelChip {
 public:
  Tag(QString label, QColor color, std::optional<Icon> icon = std::nullopt, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  // As narrow as its widest unbreakable run of text.
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // The text's lines at the present width.
  QStringList lines() const { return linesFor(width()); }
  // After a change of language: the new words, name and width.
  void retranslate();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double textLeft() const { return icon_ ? 9 + 12 + 5 : 9; }
  QStringList linesFor(int width) const;
  std::optional<Icon> icon_;
};

class Pill : public LabelChip {
 public:
  Pill(QString label, QColor color, QWidget* parent = nullptr) : LabelChip(std::move(label), color, parent) {}
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace orvane
