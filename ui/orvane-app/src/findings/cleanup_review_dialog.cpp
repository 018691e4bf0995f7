#include "orvane_app/findings/cleanup_review_dialog.hpp"

#include "orvane_app/controls.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_app/findings/review_widgets.hpp"
#include "platform/ui/kit.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/mnemonics.hpp"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace orvane {
namespace {

constexpr theme::TextStyle kSmall{12, 400, 0, 0, theme::kGrey};
constexpr theme::TextStyle kItemTitle{13, 600, 0, 0, theme::kInk};

QString itemWord(std::size_t count) { return orvane::tr(count == 1 ? QStringLiteral("item") : QStringLiteral("items")); }

QLabel* iconLabel(Icon icon, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  QFont font(QString::fromLatin1(theme::kIconFontFamily));
  font.setPixelSize(18);
  label->setFont(font);
  const char32_t code = iconCodePoint(icon);
  label->setText(QString::fromUcs4(&code, 1));
  label->setStyleSheet(QStringLiteral("color:#687280;"));
  return label;
}

}  // namespace

CleanupReviewDialog::CleanupReviewDialog(std::vector<Map> items, std::int64_t selectedBytes, FindingCallback onReveal,
                                         FindingCallback onRemove, QWidget* parent)
    : QDialog(parent),
      given_(std::move(items)),
      givenBytes_(selectedBytes),
      onReveal_(std::move(onReveal)),
      onRemove_(std::move(onRemove)) {
  setObjectName(QStringLiteral("cleanup-review-dialog"));
  setWindowTitle(orvane::tr(QStringLiteral("Review your cleanup")));
  setAutoFillBackground(true);
  QPalette background = palette();
  background.setColor(QPalette::Window, Qt::white);
  setPalette(background);
  // Details start open for a short list, closed for a long one.
  if (given_.size() <= 3) {
    for (const Map& item : given_) open_.insert(Finding(item).id());
  }

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 22, 24, 18);
  layout->setSpacing(10);
  auto* title = plainLabel(orvane::tr(QStringLiteral("Review your cleanup")), theme::kTitleLarge, this);
  title->setObjectName(QStringLiteral("review-title"));
  title->setAccessibleName(title->text());
  title->setAccessibleDescription(QStringLiteral("heading"));
  layout->addWidget(title);
  auto* figures = new platform::ui::FlowLayout(nullptr, 16, 4);
  count_ = plainLabel({}, theme::kBodyMedium, this, false);
  count_->setObjectName(QStringLiteral("review-count"));
  size_ = plainLabel({}, theme::kBodyMedium, this, false);
  size_->setObjectName(QStringLiteral("review-size"));
  figures->addWidget(count_);
  figures->addWidget(size_);
  layout->addLayout(figures);
  layout->addWidget(divider(this));
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("review-entries"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(scroll_, 1);
  layout->addWidget(divider(this));
  layout->addWidget(plainLabel(orvane::tr(QStringLiteral("Changed or in-use items are skipped.")), kSmall, this));
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  keep_ = themedButton(orvane::tr(QStringLiteral("Keep reviewing")), ReviewButtonKind::text, this);
  keep_->setObjectName(QStringLiteral("keep-reviewing"));
  action_ = themedButton({}, ReviewButtonKind::filled, this, 0, 0xFF0068D9);
  action_->setObjectName(QStringLiteral("review-action"));
  action_->setAutoDefault(false);
  keep_->setAutoDefault(false);
  buttons->addWidget(keep_);
  buttons->addSpacing(8);
  buttons->addWidget(action_);
  layout->addLayout(buttons);
  connect(keep_, &QPushButton::clicked, this, [this] { finish(false); });
  connect(action_, &QPushButton::clicked, this, [this] { finish(true); });
  rebuild();
  keep_->setFocus();
}

CleanupReviewDialog::Group CleanupReviewDialog::groupOf(const Finding& finding) {
  const QString action = finding.action();
  if (action == u"trash") return Group::trash;
  if (action == u"tool") return Group::tool;
  return Group::review;
}

std::vector<Finding> CleanupReviewDialog::items() const {
  std::vector<Finding> out;
  for (const Map& item : given_) {
    Finding finding(item);
    if (!removed_.contains(finding.id())) out.push_back(finding);
  }
  return out;
}

std::int64_t CleanupReviewDialog::selectedBytes() const {
  if (removed_.isEmpty()) return givenBytes_;
  std::int64_t sum = 0;
  for (const Finding& finding : items()) sum += finding.bytes();
  return sum;
}

QString CleanupReviewDialog::actionLabel() const {
  const std::vector<Finding> remaining = items();
  const auto all = [&](const char* action) {
    return std::all_of(remaining.begin(), remaining.end(), [&](const Finding& f) { return f.action() == QLatin1String(action); });
  };
  const QString count = QString::number(remaining.size());
  if (all("trash")) return translatedWith(QStringLiteral("Move %1 %2 to Trash"), {count, itemWord(remaining.size())});
  if (all("tool")) {
    const QString word = orvane::tr(remaining.size() == 1 ? QStringLiteral("cache") : QStringLiteral("caches"));
    return translatedWith(QStringLiteral("Clear %1 %2"), {count, word});
  }
  return translatedWith(QStringLiteral("Clean %1 selected items"), {count});
}

void CleanupReviewDialog::rebuild() {
  const std::vector<Finding> remaining = items();
  count_->setText(translatedWith(QStringLiteral("%1 %2 selected"), {QString::number(remaining.size()), itemWord(remaining.size())}));
  size_->setText(translatedWith(QStringLiteral("%1 selected size"), {bytesLabel(selectedBytes())}));

  std::vector<Finding> groups[3];
  for (const Finding& finding : remaining) groups[static_cast<int>(groupOf(finding))].push_back(finding);
  for (auto& group : groups) {
    std::stable_sort(group.begin(), group.end(), [](const Finding& a, const Finding& b) { return a.bytes() > b.bytes(); });
  }
  action_->setText(platform::ui::escapeMnemonics(actionLabel()));
  action_->setEnabled(!remaining.empty() && groups[2].empty());

  if (QWidget* old = scroll_->takeWidget()) {
    // The pressed button may be inside: out of the tree now, gone later.
    old->hide();
    old->setParent(nullptr);
    old->deleteLater();
  }
  auto* content = new QWidget();
  content->setObjectName(QStringLiteral("review-content"));
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(0, 8, 6, 8);
  list->setSpacing(10);

  // Summary: category chips for a mix, the show-all button for two or more.
  QStringList categories;
  QHash<QString, std::int64_t> categoryBytes;
  for (const Finding& finding : remaining) {
    const QString category = finding.category();
    if (!categoryBytes.contains(category)) categories.push_back(category);
    categoryBytes[category] += finding.bytes();
  }
  if (categories.size() >= 2 || remaining.size() >= 2) {
    auto* summary = new QWidget(content);
    summary->setObjectName(QStringLiteral("review-summary"));
    auto* summaryLayout = new QVBoxLayout(summary);
    summaryLayout->setContentsMargins(0, 0, 0, 0);
    if (categories.size() >= 2) {
      std::stable_sort(categories.begin(), categories.end(),
                       [&](const QString& a, const QString& b) { return categoryBytes[a] > categoryBytes[b]; });
      auto* chips = new platform::ui::FlowLayout(nullptr, 8, 8);
      for (const QString& category : categories) {
        auto* chip = plainLabel(category + QStringLiteral(" · ") + bytesLabel(categoryBytes[category]),
                                theme::kLabelLarge, summary, false);
        chip->setObjectName(QStringLiteral("review-chip"));
        chip->setStyleSheet(QStringLiteral("background:#F4F7FC;border:1px solid #E1E9F4;border-radius:10px;padding:4px 10px;"));
        chips->addWidget(chip);
      }
      summaryLayout->addLayout(chips);
    }
    if (remaining.size() >= 2) {
      const bool allOpen = std::all_of(remaining.begin(), remaining.end(), [&](const Finding& f) { return open_.contains(f.id()); });
      auto* all = themedButton(orvane::tr(allOpen ? QStringLiteral("Hide all details") : QStringLiteral("Show all details")),
                               ReviewButtonKind::text, summary);
      all->setObjectName(QStringLiteral("review-all-details"));
      connect(all, &QPushButton::clicked, this, [this, allOpen] {
        if (allOpen) {
          open_.clear();
        } else {
          for (const Finding& f : items()) open_.insert(f.id());
        }
        rebuild();
      });
      auto* row = new QHBoxLayout();
      row->addStretch(1);
      row->addWidget(all);
      summaryLayout->addLayout(row);
    }
    list->addWidget(summary);
  }

  static const char* const kNotes[3] = {
      "Items move to Trash. Restore them from Activity while they remain unchanged in Trash. Space stays occupied "
      "until Trash is emptied.",
      "Cache tools remove their selected cache data. tarnwell cannot restore it; the tools can rebuild it when needed.",
      "Some selected items cannot be cleaned automatically. Keep reviewing to change your selection."};
  static const char* const kNoteKeys[3] = {"review-note-trash", "review-note-tool", "review-note-review"};
  static const char* const kHeadings[3] = {"Move to Trash", "Clear with cache tools", "Review required"};
  static const char* const kHeadingKeys[3] = {"review-heading-trash", "review-heading-tool", "review-heading-review"};
  for (int g = 0; g < 3; ++g) {
    if (groups[g].empty()) continue;
    auto* note = plainLabel(orvane::tr(QString::fromUtf8(kNotes[g])), theme::kBodyMedium, content);
    note->setObjectName(QString::fromLatin1(kNoteKeys[g]));
    list->addWidget(note);
  }
  const bool headings = (!groups[0].empty() && !groups[1].empty()) || !groups[2].empty();
  std::size_t shown = 0;
  for (int g = 0; g < 3; ++g) {
    if (groups[g].empty()) continue;
    if (headings) {
      auto* heading = plainLabel(orvane::tr(QString::fromLatin1(kHeadings[g])), theme::kTitleMedium, content);
      heading->setObjectName(QString::fromLatin1(kHeadingKeys[g]));
      heading->setAccessibleDescription(QStringLiteral("heading"));
      list->addWidget(heading);
    }
    for (const Finding& finding : groups[g]) {
      ++shown;
      list->addWidget(itemEntry(finding, shown == remaining.size()));
    }
  }
  list->addStretch(1);
  scroll_->setWidget(content);
  content->show();
}

QWidget* CleanupReviewDialog::itemEntry(const Finding& finding, bool last) {
  const QString id = finding.id();
  const bool expanded = open_.contains(id);
  auto* entry = new QWidget();
  entry->setObjectName(QStringLiteral("review-entry-") + id);
  auto* layout = new QVBoxLayout(entry);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);

  auto* top = new QHBoxLayout();
  top->setSpacing(10);
  top->addWidget(iconLabel(finding.icon(), entry));
  auto* title = plainLabel(finding.title(), kItemTitle, entry);
  title->setObjectName(QStringLiteral("title"));
  top->addWidget(title, 1);
  auto* size = plainLabel(finding.bytesKnown() ? bytesLabel(finding.bytes()) : orvane::tr(QStringLiteral("Size unknown")),
                          theme::kLabelLarge, entry, false);
  size->setObjectName(QStringLiteral("size"));
  top->addWidget(size);
  layout->addLayout(top);

  // The category and tier words stay as they are inside the composed lines; a line is translated only whole.
  const QString kind = finding.category() + QStringLiteral(" · ") +
                       (finding.tier() == u"recommended" ? QStringLiteral("Recommended") : QStringLiteral("You reviewed this"));
  if (expanded) {
    auto* path = plainLabel(finding.path(), kSmall, entry);
    path->setObjectName(QStringLiteral("path"));
    path->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    path->setToolTip(finding.path());
    layout->addWidget(path);
  } else {
    auto* line = new platform::ui::ElidedLabel(
        orvane::tr(kind + QStringLiteral(" · in ") + _where(finding.path())), 1, entry);
    line->setFont(themeFont(kSmall.size, kSmall.weight));
    line->setColor(QColor::fromRgba(kSmall.color));
    line->setObjectName(QStringLiteral("line"));
    layout->addWidget(line);
  }

  auto* actions = new platform::ui::FlowLayout(nullptr, 6, 4);
  if (expanded) {
    actions->addWidget(plainLabel(orvane::tr(kind), kSmall, entry, false));
  }
  auto* reveal = themedButton(orvane::tr(QStringLiteral("Show in Finder")), ReviewButtonKind::text, entry, glyph::kFolderOpen);
  reveal->setObjectName(QStringLiteral("reveal"));
  reveal->setEnabled(!finding.path().isEmpty());
  auto* details = themedButton(orvane::tr(expanded ? QStringLiteral("Hide details") : QStringLiteral("Details")), ReviewButtonKind::text,
                               entry, expanded ? glyph::kCollapse : glyph::kExpand);
  details->setObjectName(QStringLiteral("details"));
  auto* remove = themedButton(orvane::tr(QStringLiteral("Remove from cleanup")), ReviewButtonKind::text, entry, glyph::kRemove);
  remove->setObjectName(QStringLiteral("remove"));
  actions->addWidget(reveal);
  actions->addWidget(details);
  actions->addWidget(remove);
  layout->addLayout(actions);
  // The entry is rebuilt from the given maps, which outlive it.
  const Map* data = &finding.data();
  connect(reveal, &QPushButton::clicked, this, [this, data] {
    if (onReveal_) onReveal_(Finding(*data));
  });
  connect(details, &QPushButton::clicked, this, [this, id] { toggleDetails(id); });
  connect(remove, &QPushButton::clicked, this, [this, data] { _remove(Finding(*data)); });

  if (expanded && !finding.reason().isEmpty()) {
    auto* reason = plainLabel(orvane::tr(finding.reason()), theme::kBodyMedium, entry);
    reason->setObjectName(QStringLiteral("reason"));
    layout->addWidget(reason);
  }
  if (!last) layout->addWidget(divider(entry));
  return entry;
}

void CleanupReviewDialog::toggleDetails(const QString& id) {
  if (!open_.remove(id)) open_.insert(id);
  rebuild();
}

void CleanupReviewDialog::_remove(const Finding& finding) {
  if (onRemove_) onRemove_(finding);
  removed_.insert(finding.id());
  rebuild();
  if (items().empty()) finish(false);
}

void CleanupReviewDialog::finish(bool answer) {
  answer_ = answer;
  done(answer ? QDialog::Accepted : QDialog::Rejected);
}

void CleanupReviewDialog::reject() {
  // Escape or the window's close: no answer, which the caller reads as no.
  done(QDialog::Rejected);
}

void CleanupReviewDialog::showEvent(QShowEvent* event) {
  fitToWindow();
  QDialog::showEvent(event);
}

void CleanupReviewDialog::fitToWindow() {
  int width = 600, height = 720;
  if (QWidget* window = parentWidget() ? parentWidget()->window() : nullptr) {
    width = std::min(width, window->width() - 48);
    height = std::min(height, window->height() - 48);
  }
  setMaximumSize(std::max(width, 200), std::max(height, 200));
  resize(std::max(width, 200), std::min(std::max(height, 200), std::max(sizeHint().height(), 420)));
}

}  // namespace orvane
