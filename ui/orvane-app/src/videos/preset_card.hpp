/*
 * Draws a checkable card for a quality preset and works out the two size texts it shows. set()
 * takes the video's size and whether this preset is current, turns them into texts plus a
 * highlight target, and paintEvent() blends border and fill from the highlight's present value. A
 * click does not check the card by itself: the owner reacts to clicked and calls set() again with
 * the new choice.
 */
#pragma once
// One quality preset with the estimated copy size and saving.

#include <QAbstractButton>
#include <QPainter>

#include "videos_common.hpp"
#include "orvane_app/animation.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_app/videos/videos_page.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"

namespace orvane {

constexpr QRgb kPaleBlue = 0xFFEFF5FF;

class PresetCard : public QAbstractButton {
 public:
  // The preset is kept by reference, so it must outlive the card; the page passes entries of
  // kPresets, which have static storage.
  PresetCard(const Preset& preset, QWidget* parent)
      : QAbstractButton(parent), preset_(preset), highlight_(180, easeOutCubic(), Motion::clock()), ticker_(this) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumHeight(84);
    highlight_.jumpTo(0);
  }
  void set(std::int64_t bytes, bool current) {
    // Qualified because the inherited QObject::tr would otherwise be found first.
    label_ = orvane::tr(QString::fromUtf8(preset_.label));
    // A size below 1 counts as unknown: both texts are emptied and paintEvent() then skips their
    // lines.
    if (bytes >= 1) {
      const std::int64_t saving = presetSaving(bytes, preset_.ratio);
      // The copy is the size minus the rounded saving, so the two figures add up: 1000 bytes at
      // ratio 0.45 give a saving of 450 and a copy of 550.
      copy_ = QStringLiteral("~") + bytesLabel(bytes - saving);
      saving_ = QStringLiteral("\u2212") + bytesLabel(saving);
    } else {
      copy_.clear();
      saving_.clear();
    }
    setChecked(current);
    highlight_.setTarget(current ? 1 : 0, Motion::animationsDisabled());
    if (highlight_.running()) ticker_.start([this] { return highlight_.running(); });
    setAccessibleName(label_);
    update();
  }
  QString key() const { return QString::fromLatin1(preset_.key); }
  QString copyText() const { return copy_; }
  QString savingText() const { return saving_; }

 protected:
  // Left empty so that a click cannot toggle the button; setChecked() in set() does it.
  void nextCheckState() override {}  // the controller's preset decides
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Runs from 0 to 1 with the selection: the pen grows from 1 to 2 wide, while the border and
    // title colours switch at the halfway point.
    const double h = highlight_.value();
    const QColor border = h > 0.5 ? QColor(theme::kBrandBlue) : QColor(0xFFD5DCE6);
    QColor fill = QColor(kPaleBlue);
    fill.setAlphaF(h);
    p.setPen(QPen(border, 1 + h));
    // An opaque white base goes down first because the blue fill is transparent at h = 0.
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 14, 14);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 14, 14);
    p.setFont(themeFont(14, 700));
    p.setPen(h > 0.5 ? QColor(theme::kBrandBlue) : QColor(theme::kInk));
    p.drawText(QRect(14, 12, width() - 28, 20), Qt::AlignLeft | Qt::AlignVCenter, label_);
    if (!copy_.isEmpty()) {
      p.setFont(themeFont(13, 600));
      p.setPen(QColor(theme::kInk));
      p.drawText(QRect(14, 36, width() - 28, 18), Qt::AlignLeft | Qt::AlignVCenter, copy_);
      p.setFont(themeFont(12, 600));
      p.setPen(QColor(kGreen));
      p.drawText(QRect(14, 56, width() - 28, 16), Qt::AlignLeft | Qt::AlignVCenter, saving_);
    }
  }

 private:
  const Preset& preset_;
  QString label_;
  QString copy_;
  QString saving_;
  AnimatedValue highlight_;
  platform::ui::FrameTicker ticker_;
};

}  // namespace orvane
