/*
 * Shows progress through the four stages as bars and a line of rich text. The constructor creates
 * the bars empty; set() then fills them up to a zero-based step, rebuilds the text and fades the
 * line if the step differs from the last one shown. The plain words are kept apart from the HTML
 * so that line() can return them without markup.
 */
#pragma once

#include <QBoxLayout>
#include <QLabel>

#include <memory>
#include <vector>

#include "orvane_app/animation.hpp"
#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/fade.hpp"
#include "platform/ui/kit.hpp"

namespace orvane {

// Indexed by the step given to set(), which must therefore lie between 0 and 3.
constexpr const char* kStepNames[] = {"Pick a video", "Choose quality", "Make a smaller copy", "Compare and replace"};

// Four thin bars and "Step n of 4  name".
class StepsIndicator : public QWidget {
 public:
  explicit StepsIndicator(QWidget* parent = nullptr) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* bars = new QHBoxLayout;
    bars->setSpacing(6);
    for (int i = 0; i < 4; ++i) {
      auto* bar = progressLine(4, this);
      bar->setTransition(320, easeOutCubic());
      bar->setValue(0.0);
      bars_.push_back(bar);
      bars->addWidget(bar, 1);
    }
    column->addLayout(bars);
    line_ = new QLabel(this);
    line_->setTextFormat(Qt::RichText);
    line_->setFont(themeFont(13, 400));
    column->addWidget(line_);
    lineFade_ = std::make_unique<platform::ui::ContentFade>(line_, 200);
  }
  void set(int step) {
    // The line cross-fades when the step changes, not on every rebuild.
    if (shown_ && step != step_) lineFade_->begin();
    // Until the first call nothing has been displayed, so this flag keeps the initial text from
    // fading in as if step 0 had come before it.
    shown_ = true;
    step_ = step;
    // The current step's bar counts as full: step 2 fills bars 0, 1 and 2 and reads "Step 3 of 4".
    for (int i = 0; i < 4; ++i) bars_[static_cast<std::size_t>(i)]->setValue(i <= step ? 1.0 : 0.0);
    lead_ = translatedWith(QStringLiteral("Step %1 of %2  "), {QString::number(step + 1), QStringLiteral("4")});
    name_ = orvane::tr(QString::fromUtf8(kStepNames[step]));
    // Rich text collapses runs of spaces, hence the non-breaking ones. They are put in after
    // escaping, which would otherwise turn their ampersands into visible text.
    line_->setText(QStringLiteral("<span style=\"color:#687280\">%1</span><b>%2</b>")
                       .arg(lead_.toHtmlEscaped().replace(u' ', QStringLiteral("&nbsp;")), name_.toHtmlEscaped()));
  }
  int step() const { return step_; }
  QString line() const { return lead_ + name_; }
  // Reads the bar's target rather than its position in the transition; a bar without a target
  // counts as empty.
  bool full(int index) const { return bars_[static_cast<std::size_t>(index)]->target().value_or(0) >= 1; }
  const platform::ui::ContentFade& lineFade() const { return *lineFade_; }

 private:
  bool shown_ = false;
  int step_ = 0;
  QString lead_;
  QString name_;
  std::vector<platform::ui::ProgressLine*> bars_;
  QLabel* line_;
  std::unique_ptr<platform::ui::ContentFade> lineFade_;
};

}  // namespace orvane
