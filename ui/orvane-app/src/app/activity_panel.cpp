/*
 * Shows what the controller is doing: a spinner or result icon, a title with an optional detail,
 * buttons to stop or resume, and a progress block. The constructor builds all widgets once, and
 * sync() then sets their texts and visibility from the controller's current state. It also stores
 * the controller for the two buttons, which do nothing before that. Hidden labels may keep old
 * text, so most of the read accessors at the end check visibility before they return it.
 */
#include "orvane_app/activity_panel.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"

namespace orvane {

ActivityPanel::ActivityPanel(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("activity-panel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(32, 12, 32, 12);
  column->setSpacing(8);
  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  spinner_ = new platform::ui::Spinner(18, QColor::fromRgba(theme::kScheme.primary), this);
  icon_ = new QLabel(this);
  icon_->setFont(glyphFont(20));
  row->addWidget(spinner_, 0, Qt::AlignVCenter);
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  title_ = new platform::ui::ElidedLabel({}, 1, this);
  title_->setObjectName(QStringLiteral("panel-title"));
  title_->setFont(themeFont(13, 600));
  title_->setColor(QColor(theme::kInk));
  detail_ = new platform::ui::ElidedLabel({}, 1, this);
  detail_->setObjectName(QStringLiteral("panel-detail"));
  detail_->setFont(themeFont(11, 400));
  detail_->setColor(QColor(theme::kGrey));
  texts->addWidget(title_);
  texts->addWidget(detail_);
  row->addLayout(texts, 1);
  stop_ = themedButton(ButtonKind::text, this);
  stop_->setObjectName(QStringLiteral("stop-safely"));
  resume_ = themedButton(ButtonKind::text, this);
  resume_->setObjectName(QStringLiteral("panel-resume-scan"));
  row->addWidget(stop_);
  row->addWidget(resume_);
  column->addLayout(row);

  progress_ = new QWidget(this);
  auto* progress = new QVBoxLayout(progress_);
  progress->setContentsMargins(0, 0, 0, 0);
  progress->setSpacing(6);
  bar_ = progressLine(4, progress_);
  step_ = textLabel(11, 600, QColor(theme::kInk), false, progress_);
  line_ = textLabel(10, 400, QColor(theme::kGrey), false, progress_);
  progress->addWidget(bar_);
  progress->addWidget(step_);
  progress->addWidget(line_);
  column->addWidget(progress_);

  QObject::connect(stop_, &QPushButton::clicked, this, [this] {
    if (controller_) platform::ui::detach(controller_->cancel());
  });
  QObject::connect(resume_, &QPushButton::clicked, this, [this] {
    // The job id is optional and is read at the time of the click, so it is tested again before
    // use.
    if (controller_ && controller_->jobId) platform::ui::detach(controller_->resumeFilesystemScan(*controller_->jobId));
  });
}

void ActivityPanel::sync(OrvaneController& c, OrvaneShell& shell) {
  controller_ = &c;
  const int side = shell.wide() ? 32 : 20;
  layout()->setContentsMargins(side, 12, side, 12);
  const bool busy = c.busy();
  const bool scanning = c.workState == WorkState::scanning;
  spinner_->setVisible(busy);
  icon_->setVisible(!busy);
  const bool failed = c.workState == WorkState::failed;
  icon_->setText(glyphText(failed ? Glyph::info : Glyph::checkCircle));
  QPalette palette = icon_->palette();
  palette.setColor(QPalette::WindowText, failed ? QColor(0xFFB42318) : QColor(0xFF17856C));
  icon_->setPalette(palette);
  // Busy outranks failed here, in line with the spinner replacing the icon. indicator() reads this
  // property back.
  icon_->setProperty("indicator", busy ? QStringLiteral("spinner") : failed ? QStringLiteral("info") : QStringLiteral("check"));

  title_->setText(orvane::tr(scanning ? c.scanProgressTitle() : c.status));
  // Only a scan has a detail; in other states the label is hidden and keeps its last text.
  const std::optional<QString> detail = scanning ? c.scanProgressDetail() : std::nullopt;
  detail_->setVisible(detail.has_value());
  if (detail) {
    detail_->setText(orvane::tr(*detail));
    detail_->setToolTip(orvane::tr(*detail));
  }

  stop_->setVisible(busy);
  const bool stopping = c.cancellationRequested();
  setButton(stop_, orvane::tr(stopping ? QStringLiteral("Stopping…") : QStringLiteral("Stop safely")));
  // Once a stop has been requested, a second click is not possible until the controller reports
  // otherwise.
  stop_->setEnabled(!stopping);

  bool resumable = false;
  if (c.canResumeFilesystemScan() && c.jobId) {
    // The controller's general permission is not enough: the list must also hold an entry for this
    // very job that is marked as available. With job "7", an available entry for job "8" leaves
    // the button hidden.
    for (const Map& entry : c.resumableScans) {
      if (textForm(entry.find("jobId")) == *c.jobId && isTrue(entry.find("resumeAvailable"))) resumable = true;
    }
  }
  resume_->setVisible(resumable);
  setButton(resume_, orvane::tr(QStringLiteral("Resume scan")));

  progress_->setVisible(busy);
  // The progress block is hidden when idle, so its contents are left as they were.
  if (!busy) return;
  // A scan gives the bar no value even when progress is above zero, and so does other work that
  // has not progressed yet.
  if (!scanning && c.progress > 0)
    bar_->setValue(c.progress);
  else
    bar_->setValue(std::nullopt);
  step_->setVisible(c.phaseCount > 0);
  if (c.phaseCount > 0)
  {
    // The last arg() fills %3 and %4 in one pass, so a percent sign followed by a digit in the
    // phase name is not taken for a placeholder.
    const QString stepLine = QStringLiteral("Step %1 of %2 · %3 · %4")
                                 .arg(c.phaseIndex)
                                 .arg(c.phaseCount)
                                 .arg(c.phase, formatElapsed(c.elapsedSeconds));
    setText(step_, orvane::tr(stepLine));
  }
  QString line;
  // The first case that fits wins. A known total comes first, so 30 of 120 items reads "30 of 120"
  // and the percentage, in a scan as well. Without a total, work other than a scan shows its
  // percentage once there is some. What remains depends on the count: below 1 the general line,
  // from 1 on the number of checks.
  if (c.total >= 1)
    line = QStringLiteral("%1 of %2 · %3%").arg(c.processed).arg(c.total).arg(roundedPercent(c.progress));
  else if (!scanning && c.progress > 0)
    line = QStringLiteral("%1% · your original stays untouched").arg(roundedPercent(c.progress));
  else if (c.processed < 1)
    line = QStringLiteral("Working locally · no files removed during analysis");
  else
    line = formatCount(c.processed) + u' ' + orvane::tr(QStringLiteral("checks performed")) +
           QStringLiteral(" · results appear as they are found");
  setText(line_, orvane::tr(line));
}

QString ActivityPanel::title() const { return title_->text(); }
// isVisibleTo() asks whether the label would show if the panel did, so the answer is also right
// while the panel itself is off screen. A hidden label gives an empty string, not its leftover
// text.
QString ActivityPanel::detail() const { return detail_->isVisibleTo(this) ? detail_->text() : QString(); }
QString ActivityPanel::stepLine() const { return step_->isVisibleTo(this) && progress_->isVisibleTo(this) ? step_->text() : QString(); }
// line_ is never hidden by itself, so the state of the surrounding block decides.
QString ActivityPanel::detailLine() const { return progress_->isVisibleTo(this) ? line_->text() : QString(); }
QString ActivityPanel::indicator() const { return icon_->property("indicator").toString(); }

void ActivityPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  // The line along the top edge is drawn after the fill, which would otherwise cover it.
  p.setPen(QColor(0xFFE6EDF5));
  p.drawLine(0, 0, width(), 0);
}

}  // namespace orvane
