// "Finish freeing space": how to empty the Trash or Photos' Recently
// Deleted album for good, with the way there; and the brief message bar.

#include <QBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>

#include "orvane_app/activity_page.hpp"
#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"

namespace orvane {
namespace {

constexpr QRgb kWarning = 0xFF9C2F1F;  // a dark brick red
constexpr int kBriefMessageMs = 4000;

// Each step is translated on its own; a blank line between steps.
constexpr const char* kPhotoSteps[] = {
    "1. Open Photos and find Recently Deleted.", "2. Unlock the album and select the items you just reviewed.",
    "3. Permanently delete those selected items.", "4. Return to tarnwell and check storage again."};
// Must have as many steps as kPhotoSteps. guideContent() picks one of the two arrays with a
// conditional inside a range-for, which compiles only while both have the same array type.
constexpr const char* kTrashSteps[] = {"1. Open Trash in Finder.", "2. Review the files from this cleanup.",
                                       "3. Permanently delete the approved items.",
                                       "4. Return to tarnwell and check storage again."};
// Kept untranslated and passed through tr() at each use, so it is not fixed to the language at
// start-up.
const QString kManualPhotos = QStringLiteral("Open Photos manually, then find Recently Deleted.");

QWidget* guideContent(bool photos) {
  // Has no parent here; permanentGuide() hands the widget over in the dialog's options.
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  QLabel* steps = textLabel(14, 400, QColor(theme::kInk), true, content);
  steps->setObjectName(QStringLiteral("guide-steps"));
  QStringList lines;
  for (const char* step : photos ? kPhotoSteps : kTrashSteps) lines << orvane::tr(QString::fromUtf8(step));
  steps->setText(lines.join(QStringLiteral("\n\n")));
  column->addWidget(steps);
  QLabel* warning = textLabel(13, 600, QColor(kWarning), true, content);
  warning->setObjectName(QStringLiteral("guide-warning"));
  warning->setText(orvane::tr(QStringLiteral(
      "Permanent deletion cannot be undone. Other items may already be in this folder; review them separately.")));
  column->addWidget(warning);
  if (photos) {
    QLabel* shared = textLabel(12, 400, QColor(theme::kGrey), true, content);
    shared->setObjectName(QStringLiteral("guide-shared-library"));
    shared->setText(orvane::tr(QStringLiteral("With iCloud Photos, deleting affects the synced library. Shared-library "
                                              "permissions may limit who can permanently delete an item.")));
    column->addWidget(shared);
  }
  return content;
}

}  // namespace

void showBriefMessage(QWidget* window, const QString& text) {
  if (!window) return;
  auto* old = window->findChild<QLabel*>(QStringLiteral("brief-message"), Qt::FindDirectChildrenOnly);
  // Deleted at once, not later, so that two bars never overlap and the name finds a single one
  // next time. With no earlier bar the pointer is null and delete does nothing.
  delete old;
  auto* bar = new QLabel(text, window);
  bar->setObjectName(QStringLiteral("brief-message"));
  bar->setFont(themeFont(13, 500));
  bar->setWordWrap(true);
  bar->setAlignment(Qt::AlignCenter);
  bar->setStyleSheet(QStringLiteral("QLabel { background: #1F2633; color: white; border-radius: 12px; padding: 12px 18px; }"));
  bar->setAccessibleName(text);
  // Leaves 20 pixels on each side, within 120 to 520: a window 400 wide gives 360, one 1000 wide
  // gives 520, and one 100 wide gives 120.
  const int width = std::min(520, window->width() - 40);
  bar->setFixedWidth(std::max(120, width));
  // The width must be fixed first, since the height of the wrapped text depends on it, and move()
  // below needs the final size.
  bar->adjustSize();
  bar->move((window->width() - bar->width()) / 2, window->height() - bar->height() - 24);
  bar->show();
  bar->raise();
  // With the bar as context the timer is dropped if a newer message deletes the bar first, so the
  // callback never sees a dead pointer.
  QTimer::singleShot(kBriefMessageMs, bar, [bar] { bar->deleteLater(); });
}

platform::ui::Task<> permanentGuide(OrvaneShell& shell, bool photos) {
  OrvaneShellState& state = shell.state();
  // Allows one dialog at a time: a second request ends here without any effect.
  if (state._dialogOpen) co_return;
  state._dialogOpen = true;
  QPointer<OrvaneShell> self(&shell);
  OrvaneController& c = shell.c();
  // Built before the await: g++ 12 destroys a conditional's temporaries in
  // an awaited expression twice.
  const QString actionLabel = orvane::tr(photos ? QStringLiteral("Open Photos") : QStringLiteral("Open Trash"));
  platform::ui::ConfirmOptions options{orvane::tr(QStringLiteral("Finish freeing space")), guideContent(photos),
                                       orvane::tr(QStringLiteral("Close")), actionLabel, QColor(theme::kBrandBlue), 480};
  const bool open = co_await platform::ui::confirm(&shell, std::move(options));
  // The shell may be destroyed while the dialog is open. The state was obtained from it, so this
  // check has to come before the flag is cleared.
  if (!self) co_return;
  state._dialogOpen = false;
  if (!open) co_return;
  if (photos) {
    QString message;
    try {
      const Map answer = co_await c.call(QStringLiteral("openPhotos"));
      // The message stays empty when Photos opened, and then no bar appears. Otherwise the
      // answer's own message is used, or the manual hint if that is missing or empty. A call that
      // throws ends with the same hint.
      if (!isTrue(answer.find("opened"))) {
        const std::optional<QString> said = stringValue(answer.find("message"));
        message = said && !said->isEmpty() ? orvane::tr(*said) : orvane::tr(kManualPhotos);
      }
    } catch (...) {
      message = orvane::tr(kManualPhotos);
    }
    if (self && !message.isEmpty()) showBriefMessage(self->window(), message);
    co_return;
  }
  // C++ does not allow co_await inside a catch handler, so the failure is only noted there and the
  // settings are opened after it.
  bool opened = true;
  try {
    co_await c.call(QStringLiteral("openTrash"));
  } catch (...) {
    opened = false;
  }
  if (!opened && self) co_await c.openSettings(QStringLiteral("storage"));
}

}  // namespace orvane
