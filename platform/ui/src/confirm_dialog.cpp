/*
 * Asks a yes-or-no question in a frameless window laid over the window it belongs to, which it
 * dims around a centred card. The action button accepts; the cancel button or a press outside the
 * card rejects. confirm() creates the dialog, lets it delete itself on closing, and returns a task
 * that awaits the answer, so callers handle no dialog pointer.
 */
#include "platform/ui/kit.hpp"
#include "platform/ui/mnemonics.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace platform::ui {

ConfirmDialog::ConfirmDialog(QWidget* parent, ConfirmOptions options) : QDialog(parent ? parent->window() : nullptr) {
  setObjectName(QStringLiteral("confirm-dialog"));
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  // Lets the half-transparent fill of paintEvent() show the owner's window behind it.
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowModality(Qt::WindowModal);
  // A window of its own takes no font from the window it asks for; it
  // should read like that window.
  setAttribute(Qt::WA_WindowPropagation);
  if (parentWidget()) setFont(parentWidget()->font());
  setWindowTitle(options.title);

  auto* outer = new QVBoxLayout(this);
  outer->setAlignment(Qt::AlignCenter);
  auto* panel = new Card(this);
  panel->setObjectName(QStringLiteral("confirm-panel"));
  panel->setRadius(24);
  panel->setShadow(Shadow{QColor(0, 0, 0, 40), QPointF(0, 12), 32});
  panel_ = panel;
  outer->addWidget(panel_, 0, Qt::AlignCenter);

  auto* title = new QLabel(options.title, panel);
  QFont font = title->font();
  font.setPixelSize(21);
  font.setWeight(QFont::Bold);
  title->setFont(font);
  title->setWordWrap(true);
  panel->body()->addWidget(title);
  panel->body()->addSpacing(16);

  auto* scroll = new QScrollArea(panel);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFixedWidth(options.contentWidth);
  if (options.content) {
    // The content sits inside the box with room around it.
    auto* box = new QWidget;
    auto* padding = new QVBoxLayout(box);
    padding->setContentsMargins(16, 14, 16, 14);
    // The layout gives the content to the box, so it is deleted together with the dialog.
    padding->addWidget(options.content);
    scroll->setWidget(box);
    // Short content sets its own height and long content scrolls: a content hint of 100 plus 28 of
    // padding asks for 128 pixels, while a hint of 500 is held at 360.
    scroll->setMinimumHeight(std::min(360, box->sizeHint().height()));
  }
  panel->body()->addWidget(scroll);
  panel->body()->addSpacing(20);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  // A button would take a lone "&" as a shortcut mark, so "Save & close" is passed as "Save &&
  // close". The title label has no buddy and shows its text as given.
  cancel_ = new QPushButton(escapeMnemonics(options.cancelLabel), panel);
  cancel_->setFlat(true);
  cancel_->setCursor(Qt::PointingHandCursor);
  cancel_->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; border-radius: 10px; "
                                        "padding: 12px 16px; font-weight: 600; }"
                                        "QPushButton:hover, QPushButton:focus { background: #EFF5FF; }")
                             .arg(QColor(0xFF007AFF).name()));
  action_ = new QPushButton(escapeMnemonics(options.actionLabel), panel);
  // Makes Enter choose the action; showEvent() also gives this button the focus.
  action_->setDefault(true);
  action_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 14px; "
                                        "padding: 12px 22px; font-weight: 600; }")
                             .arg(options.actionColor.name()));
  actions->addWidget(cancel_);
  actions->addWidget(action_);
  panel->body()->addLayout(actions);

  QObject::connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(action_, &QPushButton::clicked, this, &QDialog::accept);
}

void ConfirmDialog::showEvent(QShowEvent* event) {
  // Done at each showing, so the dialog covers the owner where it is now. The parent is a
  // top-level window, so its geometry is in screen coordinates, as this window needs.
  if (QWidget* owner = parentWidget()) setGeometry(owner->geometry());
  action_->setFocus();
  QDialog::showEvent(event);
}

void ConfirmDialog::mousePressEvent(QMouseEvent* event) {
  // The card's widget includes the room for its shadow, so a press on the shadow counts as inside
  // and does not dismiss the dialog.
  if (!panel_->geometry().contains(event->position().toPoint())) {
    reject();
    return;
  }
  QDialog::mousePressEvent(event);
}

void ConfirmDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(10, 15, 31, 90));
}

namespace {

Task<bool> awaitConfirmation(ConfirmDialog* dialog) {
  Completer<bool> answer;
  QObject::connect(dialog, &QDialog::finished, dialog, [answer](int result) mutable {
    answer.complete(result == QDialog::Accepted);
  });
  // Gives an answer when the dialog is destroyed without finishing, for instance together with its
  // parent; otherwise the awaiting task would wait for good. It also runs when the dialog deletes
  // itself after a normal finish, so the first answer has to be the one that counts.
  QObject::connect(dialog, &QObject::destroyed, [answer]() mutable { answer.complete(false); });
  dialog->open();
  const bool accepted = co_await answer;
  co_return accepted;
}

}  // namespace

Task<bool> confirm(QWidget* parent, ConfirmOptions options) {
  auto* dialog = new ConfirmDialog(parent, std::move(options));
  // Nobody else keeps the pointer, so the dialog has to free itself once it is closed.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  return awaitConfirmation(dialog);
}

}  // namespace platform::ui
