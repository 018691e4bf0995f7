/*
 * Lays out the text under the photo: a badge beside one line of details, then a column of reasons,
 * then a small note on missing evidence. The constructor makes the fixed parts empty and set()
 * fills them, and may be called again for the same member. The id is fixed at construction, and
 * the view compares it to tell when a new block is needed.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "platform/ui/kit.hpp"

namespace orvane::compare {

DetailsBlock::DetailsBlock(const QString& id, QWidget* parent)
    : QWidget(parent), id_(id), badge_(new BadgePill(this)) {
  setObjectName(QStringLiteral("details"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(4, 0, 4, 0);
  column->setSpacing(4);
  auto* first = new QHBoxLayout;
  first->setSpacing(8);
  first->addWidget(badge_);
  auto* line = new platform::ui::ElidedLabel(QString(), 1, this);
  line->setObjectName(QStringLiteral("details-line"));
  line->setColor(Qt::white);
  line_ = line;
  // The stretch gives the line the room the badge leaves, and it elides there.
  first->addWidget(line, 1);
  column->addLayout(first);
  reasons_ = new QWidget(this);
  auto* reasons = new QVBoxLayout(reasons_);
  reasons->setContentsMargins(0, 0, 0, 0);
  reasons->setSpacing(2);
  column->addWidget(reasons_);
  auto* unavailable = new platform::ui::Label(QString(), this);
  unavailable->setObjectName(QStringLiteral("details-unavailable"));
  QFont small = unavailable->font();
  small.setPixelSize(11);
  unavailable->setFont(small);
  unavailable->setColor(QColor::fromRgba(0x8CFFFFFF));
  unavailable_ = unavailable;
  column->addWidget(unavailable);
}

void DetailsBlock::set(bool withBadge, const std::optional<BadgeLook>& badge, const QString& line,
                       const QStringList& reasons, const QString& unavailable) {
  badge_->setVisible(withBadge);
  badge_->setLook(withBadge ? badge : std::nullopt);
  // The cast is unchecked and relies on the constructor having put a label here.
  static_cast<platform::ui::Label*>(line_)->setText(line);
  // The labels themselves are the record of what is shown, so unchanged reasons leave the widgets
  // alone.
  const auto shown = reasons_->findChildren<platform::ui::Label*>(QString(), Qt::FindDirectChildrenOnly);
  QStringList now;
  for (auto* label : shown) now << label->text();
  if (now != reasons) {
    // Deleted at once, not later: the view measures this block right after set(), and old labels
    // still in the layout would add to its height.
    for (auto* label : shown) delete label;
    for (const QString& reason : reasons) {
      auto* label = new platform::ui::Label(reason, reasons_);
      label->setObjectName(QStringLiteral("details-reason"));
      label->setMaxLines(2);
      label->setColor(QColor::fromRgba(0xD9FFFFFF));
      reasons_->layout()->addWidget(label);
    }
  }
  reasons_->setVisible(!reasons.isEmpty());
  static_cast<platform::ui::Label*>(unavailable_)->setText(unavailable);
  // A hidden label takes no room in the layout, so an empty note leaves no gap.
  unavailable_->setVisible(!unavailable.isEmpty());
}

}  // namespace orvane::compare
