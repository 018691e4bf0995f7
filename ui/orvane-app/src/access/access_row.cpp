/*
 * Shows one access location as a row with an include box, title, path, note and status badge. sync
 * refills the widgets from the controller and keeps the controller pointer and the record, which
 * the box's click handler then passes on. The row does not listen to the controller, so after a
 * click the rest of it changes only at the next sync.
 */
#include "orvane_app/access/scan_access_page.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPainter>

#include "access_parts.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {

using namespace access;

AccessRow::AccessRow(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("access-row"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 12, 0, 12);
  row->setSpacing(12);
  include_ = new QCheckBox(this);
  include_->setObjectName(QStringLiteral("access-row-include"));
  include_->setCursor(Qt::PointingHandCursor);
  auto* column = new QVBoxLayout();
  column->setSpacing(2);
  title_ = textLabel(14, 600, QColor(theme::kInk), true, this);
  path_ = textLabel(11, 400, QColor(theme::kGrey), true, this);
  path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  note_ = textLabel(12, 400, QColor(theme::kGrey), true, this);
  column->addWidget(title_);
  column->addWidget(path_);
  column->addWidget(note_);
  status_ = new QWidget(this);
  status_->setObjectName(QStringLiteral("access-row-status"));
  // The status takes keyboard focus because the accessible name with title and state is set on
  // this widget.
  status_->setFocusPolicy(Qt::TabFocus);
  auto* statusRow = new QHBoxLayout(status_);
  statusRow->setContentsMargins(0, 0, 0, 0);
  statusRow->setSpacing(4);
  statusIcon_ = glyphLabel(kDots, 16, QColor(theme::kGrey), status_);
  statusLabel_ = textLabel(12, 600, QColor(theme::kGrey), false, status_);
  statusRow->addWidget(statusIcon_);
  statusRow->addWidget(statusLabel_);
  row->addWidget(include_, 0, Qt::AlignTop);
  row->addLayout(column, 1);
  row->addWidget(status_, 0, Qt::AlignTop);
  // clicked fires for the user's action only, not for the setChecked call in sync, so a refresh
  // does not call back into the controller.
  QObject::connect(include_, &QCheckBox::clicked, this, [this](bool on) {
    if (controller_) controller_->includeScanLocation(location_, on);
  });
}

void AccessRow::sync(OrvaneController& c, const Map& location, bool first) {
  controller_ = &c;
  location_ = location;
  // Only the divider depends on the position, so a repaint is asked for just when this changes.
  if (first != first_) {
    first_ = first;
    update();
  }
  const QString title = field(location, "title");
  const QString path = field(location, "path");
  const QString status = field(location, "status");
  // Inclusion is looked up by path, while the running check is matched by id.
  const bool in = c.includedLocations.contains(path);
  const bool checking = c.checkingLocationId && *c.checkingLocationId == field(location, "id");
  QString label;
  // The order decides: a running check hides the other states, and exclusion hides the last
  // result, so an excluded location with status "denied" reads "Excluded".
  if (checking) label = QStringLiteral("Checking access");
  else if (!in) label = QStringLiteral("Excluded");
  else if (status == u"ready") label = QStringLiteral("Ready");
  else if (status == u"missing") label = QStringLiteral("Not present");
  else if (status == u"denied") label = QStringLiteral("Access denied");
  else if (status == u"unavailable") label = QStringLiteral("Unavailable");
  else label = QStringLiteral("Needs access check");
  // Follows the same order as the label; an included location that is missing or unchecked also
  // gets the lock.
  const Glyph glyph = checking ? kDots : !in ? kRemove : status == u"ready" ? kCheck : Glyph::lock;
  const QColor tone(in && status == u"ready" && !checking ? kGreen : theme::kGrey);
  setText(statusIcon_, glyphText(glyph));
  setText(statusLabel_, orvane::tr(label));
  for (QLabel* l : {statusIcon_, statusLabel_}) {
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, tone);
    l->setPalette(palette);
  }
  status_->setAccessibleName(orvane::tr(title + QStringLiteral(": ") + label));

  include_->setChecked(in);
  const QString includeName = QStringLiteral("Include ") + title;
  include_->setAccessibleName(orvane::tr(includeName));
  // Locked while any check runs, not just the one for this row.
  include_->setEnabled(!c.checkingAccess);
  setText(title_, orvane::tr(title));
  setText(path_, path);

  QString note;
  if (!in && c.advancedPreparation) {
    for (const Map& other : c.accessLocations) {
      const QString otherPath = field(other, "path");
      // The added slash keeps the match to whole folder names: an included /a/b covers /a/b/c but
      // not /a/bc. The first match in list order names the note.
      if (c.includedLocations.contains(otherPath) && path.startsWith(otherPath + u'/')) {
        const QString covered = QStringLiteral("Already covered by ") + field(other, "title") + u'.';
        note = orvane::tr(covered);
        break;
      }
    }
  } else if (in) {
    if (auto reason = stringValue(location.find("reason")); reason && !reason->isEmpty()) note = orvane::tr(*reason);
  }
  setText(note_, note);
  // A hidden note takes no space in the column, so rows without one stay compact.
  note_->setVisible(!note.isEmpty());
}

QString AccessRow::statusText() const { return statusLabel_->text(); }
QString AccessRow::statusGlyph() const { return statusIcon_->text(); }
QString AccessRow::titleText() const { return title_->text(); }
// Visibility is asked relative to the row, so the text is also returned while the page itself is
// not on screen.
QString AccessRow::noteText() const { return note_->isVisibleTo(const_cast<AccessRow*>(this)) ? note_->text() : QString(); }

void AccessRow::paintEvent(QPaintEvent*) {
  if (first_) return;
  QPainter p(this);
  p.fillRect(QRect(0, 0, width(), 1), QColor(theme::kDivider));
}

}  // namespace orvane
