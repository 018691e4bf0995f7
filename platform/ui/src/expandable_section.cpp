/*
 * A header button shows or hides the body beneath it. The button's checked state decides
 * everything: clicks and setOpen both change it, and its toggled signal then opens or closes the
 * box and turns the arrow.
 */
#include "platform/ui/kit.hpp"
#include "platform/ui/mnemonics.hpp"

#include <QToolButton>
#include <QVBoxLayout>

namespace platform::ui {

ExpandableSection::ExpandableSection(const QString& title, QWidget* body, bool open, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new QToolButton(this);
  header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header->setAutoRaise(true);
  header->setCheckable(true);
  header->setChecked(open);
  header->setFocusPolicy(Qt::StrongFocus);
  header_ = header;
  box_ = new AnimatedHeight(body, 220, this);
  box_->setOpen(open);
  layout->addWidget(header_);
  layout->addWidget(box_);
  setTitle(title);
  QObject::connect(header_, &QAbstractButton::toggled, this, [this](bool on) {
    box_->setOpen(on);
    static_cast<QToolButton*>(header_)->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
  });
  // The signal was not yet connected when setChecked(open) ran above, so the first arrow has to be
  // set by hand.
  header->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
}

void ExpandableSection::setOpen(bool open) { header_->setChecked(open); }
void ExpandableSection::setTitle(const QString& title) {
  header_->setText(escapeMnemonics(title));
  // Screen readers get the title as written, without the doubled ampersands.
  header_->setAccessibleName(title);
}

}  // namespace platform::ui
