/*
 * Shows how many photos are marked and roughly how much space they take, with buttons to clear the
 * marks or start a removal. sync stores the shell that the button handlers need and refreshes the
 * texts from the shell's marks. Remove leads to confirmPhotoDelete, which asks first, deletes
 * through the page's calls and clears the marks if nothing failed. The page's removingPhotos_ flag
 * keeps a second removal from starting meanwhile.
 */
#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_app/photo_compare/media.hpp"
#include "orvane_app/photos/photos_page.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {

namespace {

// Builds the texts outside any coroutine and hands them to the shell's dialog.
platform::ui::Task<bool> askPhotoRemoval(OrvaneShell& shell, int count, bool library) {
  const QString noun = orvane::tr(count == 1 ? QStringLiteral("item") : QStringLiteral("items"));
  const QString title = QStringLiteral("Remove %1 selected %2?").arg(count).arg(noun);
  QStringList body;
  if (library)
    body << QStringLiteral("Review the selected photos before continuing. They will move to Recently Deleted; permanent removal "
                           "is a separate step in Photos.")
         << QStringLiteral("If you use iCloud Photos, removal also affects the synced library on your other devices. Favourites "
                           "are protected.");
  else
    body << QStringLiteral("Review the selected files before continuing. They will move to Trash; permanent removal is a "
                           "separate step in Finder.")
         << QStringLiteral("Photos you mark “Always keep” are protected. Each file and the photos being kept are checked again "
                           "before cleanup.");
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  for (const QString& text : body) {
    QLabel* label = textLabel(14, 400, QColor(theme::kInk), true, content);
    label->setText(orvane::tr(text));
    column->addWidget(label);
  }
  return shell.confirm(title, content, library ? QStringLiteral("Move to Recently Deleted") : QStringLiteral("Move to Trash"), true);
}

}  // namespace

namespace {
// The member's identity value: `assetId`, else `id`, a null counting as absent.
const Value* idValue(const Map& member) {
  const Value* value = member.find("assetId");
  if (value && !value->is_null()) return value;
  value = member.find("id");
  return value && !value->is_null() ? value : nullptr;
}
}  // namespace

// Members whose size is not known are skipped, so the total can fall short of what the marked
// photos really take.
std::int64_t markedBytes(const OrvaneController& c, const StringSet& marked) {
  if (marked.empty()) return 0;
  // Text ids are matched on their bytes, so only marked members are
  // converted; this runs over every member at every sync.
  QSet<QByteArray> wanted;
  for (const QString& id : marked.set()) wanted.insert(id.toUtf8());
  // One pass over every member; an id in several groups counts once.
  QSet<QString> counted;
  std::int64_t total = 0;
  for (const Finding& f : c.findings) {
    const Value* members = f.data().find("members");
    const auto* list = members ? members->get_list() : nullptr;
    if (!list) continue;
    for (const Value& entry : *list) {
      const Map* m = entry.get_map();
      if (!m || !isTrue(m->find("bytesKnown"))) continue;
      const Value* idv = idValue(*m);
      const std::string* text = idv ? idv->get_string() : nullptr;
      // fromRawData wraps the member's bytes without copying them, which works because the key is
      // used only for this lookup. An id that isn't a string passes this filter and is decided by
      // the test on the converted id below.
      if (text && !wanted.contains(QByteArray::fromRawData(text->data(), static_cast<qsizetype>(text->size())))) continue;
      const QString id = mediaId(*m);
      if (!marked.contains(id) || counted.contains(id)) continue;
      counted.insert(id);
      total += integer(m->find("bytes"));
    }
  }
  return total;
}

PhotoSelectionBar::PhotoSelectionBar(QWidget* parent) : ShellBlock(parent) {
  setObjectName(QStringLiteral("photo-selection-bar"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#photo-selection-bar{background:white;border-top:1px solid #E0E8F4;}"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(20, 14, 20, 14);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  count_ = textLabel(15, 600, QColor(theme::kInk), false, this);
  count_->setObjectName(QStringLiteral("photo-selection-count"));
  size_ = textLabel(12, 400, QColor(theme::kGrey), false, this);
  size_->setObjectName(QStringLiteral("photo-selection-size"));
  texts->addWidget(count_);
  texts->addWidget(size_);
  row->addLayout(texts, 1);
  clear_ = themedButton(ButtonKind::text, this);
  clear_->setObjectName(QStringLiteral("clear-photo-selection"));
  remove_ = themedButton(ButtonKind::danger, this);
  remove_->setObjectName(QStringLiteral("remove-photos"));
  row->addWidget(clear_);
  row->addSpacing(8);
  row->addWidget(remove_);
  connect(clear_, &QPushButton::clicked, this, [this] {
    // sync sets shell_, so a click without a shell does nothing.
    if (!shell_) return;
    shell_->state()._selectedPhotos.clear();
    shell_->rebuild();
  });
  connect(remove_, &QPushButton::clicked, this, [this] {
    PhotosPage* page = shell_ ? PhotosPage::of(*shell_) : nullptr;
    if (page) platform::ui::detach(page->confirmPhotoDelete(shell_->state()._selectedPhotos.values()));
  });
}

void PhotoSelectionBar::sync(OrvaneController& c, OrvaneShell& shell) {
  shell_ = &shell;
  const int side = shell.wide() ? 32 : 20;
  layout()->setContentsMargins(side, 14, side, 14);
  const StringSet& marks = shell.state()._selectedPhotos;
  setText(count_, orvane::tr(QString::number(marks.size()) + QStringLiteral(" selected")));
  const std::int64_t bytes = markedBytes(c, marks);
  // With no known size among the marks the line is hidden, rather than showing a size of zero.
  size_->setVisible(bytes > 0);
  setText(size_, bytes > 0 ? translatedWith(QStringLiteral("About %1"), {bytesLabel(bytes)}) : QString());
  setButton(clear_, orvane::tr(QStringLiteral("Clear")));
  setButton(remove_, orvane::tr(QStringLiteral("Remove")));
  PhotosPage* page = PhotosPage::of(shell);
  remove_->setEnabled(!c.busy() && !(page && page->removingPhotos()));
}

QString PhotoSelectionBar::countText() const { return count_->text(); }
// isVisibleTo asks whether the label itself was hidden, so the text is also returned while the
// whole bar is off screen.
QString PhotoSelectionBar::sizeText() const { return size_->isVisibleTo(this) ? size_->text() : QString(); }

// The ids are held by value in the coroutine, so the list the user confirmed is the list passed on
// for deletion, even if the marks change while the dialog is open.
platform::ui::Task<> PhotosPage::confirmPhotoDelete(QStringList ids) {
  // A removal already on its way is not asked for again.
  if (ids.isEmpty() || !c_ || !shell_ || removingPhotos_) co_return;
  OrvaneController& c = *c_;
  // The page and the shell can both be destroyed while the coroutine waits. These guarded pointers
  // are tested after each co_await, before a member is touched again.
  QPointer<PhotosPage> self(this);
  QPointer<OrvaneShell> frame(shell_);
  const bool confirmed = co_await askPhotoRemoval(*shell_, static_cast<int>(ids.size()), c.usesPhotosLibrary());
  // removingPhotos_ is set only after the answer, so two dialogs could be open at once. Testing it
  // again lets the first confirmed one go ahead and ends the other.
  if (!confirmed || !self || !frame || removingPhotos_) co_return;
  removingPhotos_ = true;
  frame->sync();  // "Remove" waits for the answer
  // The copy lives in the coroutine, so the callable stays alive if the page is closed during the
  // deletion.
  const PhotosCalls calls = calls_;
  std::exception_ptr failure;
  try {
    co_await calls.deletePhotos(c, ids);
  } catch (...) {
    // Caught so that the flag is reset after a throw too; otherwise Remove would stay disabled.
    // The exception goes no further and only decides that the marks are kept.
    failure = std::current_exception();
  }
  if (!self || !frame) co_return;
  removingPhotos_ = false;
  // After a failure the marks stay, so the user can try again without selecting the photos anew.
  if (!failure && !c.error) frame->state()._selectedPhotos.clear();
  changed();
}

}  // namespace orvane
