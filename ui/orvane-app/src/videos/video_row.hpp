/*
 * Lays out a clickable row whose contents can be replaced through set(), which lets the page reuse
 * a row when its list is rebuilt. The child widgets show the finding, while paintEvent() draws the
 * frame behind them and reflects focus and hover. The row does not choose a video itself; it keeps
 * the path for the page's click handler to read.
 */
#pragma once
// One large video to pick: its thumbnail, title, saving and size.

#include <QAbstractButton>
#include <QBoxLayout>
#include <QLabel>
#include <QPainter>

#include "video_thumb.hpp"
#include "videos_common.hpp"
#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_app/videos/videos_page.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"

namespace orvane {

constexpr Glyph kChevron = static_cast<Glyph>(0xe5cc);

class VideoRow : public QAbstractButton {
 public:
  explicit VideoRow(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 12, 8);
    row->setSpacing(12);
    thumb_ = new VideoThumb(56, this);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = new platform::ui::ElidedLabel({}, 1, this);
    title_->setObjectName(QStringLiteral("video-row-title"));
    title_->setFont(themeFont(14, 600));
    line_ = new platform::ui::ElidedLabel({}, 1, this);
    line_->setObjectName(QStringLiteral("video-row-line"));
    line_->setFont(themeFont(12, 500));
    texts->addWidget(title_);
    texts->addWidget(line_);
    size_ = textLabel(13, 600, QColor(theme::kInk), false, this);
    row->addWidget(thumb_);
    row->addLayout(texts, 1);
    row->addWidget(size_);
    row->addWidget(glyphLabel(kChevron, 20, QColor(theme::kGrey), this));
  }
  // Replaces all that the row shows, so it can be called again on a row already in the list. The
  // line's text and colour are set in both branches, which keeps a reused row from holding on to
  // its earlier state.
  void set(const Finding& finding, bool protectedCopy) {
    path_ = finding.path();
    // A finding without members passes an empty optional, which clears the picture source and the
    // duration.
    thumb_->setMember(firstMember(finding));
    const VideoLabels labels = videoLabels(finding);
    title_->setText(labels.title);
    if (protectedCopy) {
      line_->setText(orvane::tr(QStringLiteral("Protected · copy only")));
      line_->setColor(QColor(theme::kGrey));
    } else {
      // The estimate uses the balanced ratio whatever preset is selected: 200,000,000 bytes
      // promise about 90,000,000.
      line_->setText(translatedWith(QStringLiteral("Save about %1"), {bytesLabel(presetSaving(finding.bytes(), 0.45))}));
      line_->setColor(QColor(kGreen));
    }
    // Qualified because QAbstractButton::setText would hide the free function that takes a label.
    orvane::setText(size_, bytesLabel(finding.bytes()));
    setAccessibleName(labels.title);
  }
  QString path() const { return path_; }
  QString title() const { return title_->text(); }
  QString line() const { return line_->text(); }
  // The page reads this to fix the height of the wrapper around a new row.
  QSize sizeHint() const override { return layout()->sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(hasFocus() ? QPen(QColor(theme::kBrandBlue), 1.5) : QPen(QColor(theme::kDivider), 1));
    p.setBrush(underMouse() ? QColor(0xFFF6F9FE) : QColor(Qt::white));
    // The half-pixel inset puts the 1-pixel outline on pixel centres and keeps it from being cut
    // off at the widget's edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
  }

 private:
  QString path_;
  VideoThumb* thumb_;
  platform::ui::ElidedLabel* title_;
  platform::ui::ElidedLabel* line_;
  QLabel* size_;
};

}  // namespace orvane
