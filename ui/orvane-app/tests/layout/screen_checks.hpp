#pragma once
// What a person would see wrong on a screen, found by walking its widgets:
// text that does not fit its space, sibling widgets drawn over each other,
// and icon glyphs drawn by a font other than the icon font (painted glyphs
// included, caught on a recording paint device).

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QFontMetrics>
#include <QListView>
#include <QFontInfo>
#include <QLabel>
#include <QMenu>
#include <QTabBar>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainterPath>
#include <QRawFont>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QTextDocument>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_app/findings/review_table.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"
#include "platform/ui/mnemonics.hpp"

namespace orvane::testing {

inline bool privateUse(char32_t c) { return c >= 0xE000 && c <= 0xF8FF; }

// The family Qt draws `c` in for `font`: the first of its families that is
// installed and has a glyph for it.
inline QString drawingFamily(const QFont& font, char32_t c) {
  QStringList families = font.families();
  if (families.isEmpty()) families = {font.family()};
  for (const QString& family : families) {
    QFont one(family);
    if (QFontInfo(one).family() != family) continue;  // not installed
    if (QRawFont::fromFont(one).supportsCharacter(c)) return family;
  }
  return {};
}

inline QString textOf(const QWidget* w) {
  if (auto* label = qobject_cast<const QLabel*>(w)) return label->text();
  // What the button shows: an escaped "&&" reads as one "&".
  if (auto* button = qobject_cast<const QAbstractButton*>(w)) return platform::ui::unescapeMnemonics(button->text());
  if (auto* label = dynamic_cast<const platform::ui::Label*>(w)) return label->text();
  if (dynamic_cast<const LabelChip*>(w)) return w->accessibleName();
  return {};
}

inline QString iconFamily() { return QString::fromLatin1(theme::kIconFontFamily); }
inline bool iconFontInstalled() { return QFontInfo(QFont(iconFamily())).family() == iconFamily(); }

// One fault found on a screen, named so that a person can find it.
struct Fault {
  QString what;
};

inline QString describe(const QWidget* w) {
  QString name = QString::fromLatin1(w->metaObject()->className());
  if (!w->objectName().isEmpty()) name += u'#' + w->objectName();
  const QString text = textOf(w);
  if (!text.isEmpty()) name += QStringLiteral(" \"") + text.left(60) + u'"';
  for (const QWidget* up = w->parentWidget(); up; up = up->parentWidget()) {
    if (!up->objectName().isEmpty() && !up->objectName().startsWith(QStringLiteral("qt_"))) {
      name += QStringLiteral(" in #") + up->objectName();
      break;
    }
  }
  return name;
}

// Whether `w` and everything above it up to `root` is shown.
inline bool shownIn(const QWidget* w, const QWidget* root) { return w == root || w->isVisibleTo(root); }

// The part of `w` its ancestors let through, in its own coordinates; none
// when an ancestor is folded away to no height (a bar sliding shut). A
// scroll area's content may lie out of view: that is scrolling, not cutting.
inline std::optional<QRect> unclipped(const QWidget* w, const QWidget* root) {
  QRect shown = w->rect();
  QPoint offset(0, 0);
  for (const QWidget* child = w; child != root && child->parentWidget(); child = child->parentWidget()) {
    const QWidget* parent = child->parentWidget();
    if (parent->width() <= 0 || parent->height() <= 0) return std::nullopt;
    if (auto* area = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget()); area && area->viewport() == parent) break;
    offset += child->pos();
    shown &= parent->rect().translated(-offset);
    if (parent->isWindow()) break;
  }
  return shown;
}

// How wide and tall a QLabel's text wants to be at its width.
inline QSizeF labelTextSize(const QLabel* label) {
  QTextDocument doc;
  doc.setDefaultFont(label->font());
  doc.setDocumentMargin(0);
  const bool rich = label->textFormat() == Qt::RichText ||
                    (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
  if (rich) doc.setHtml(label->text());
  else doc.setPlainText(label->text());
  const QRect inner = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
  if (label->wordWrap()) {
    doc.setTextWidth(inner.width());
    return {doc.idealWidth(), doc.size().height()};
  }
  return {doc.idealWidth(), doc.size().height()};
}

struct CutRules {
  // Widgets whose text may end in an ellipsis (the screens elide them), by object name.
  std::set<QString> elides;
};

// Text that is wider or taller than the space it was given, or that its
// ancestors cut off.
inline void findCutText(const QWidget* root, const CutRules& rules, std::vector<Fault>& faults) {
  for (const QWidget* w : root->findChildren<const QWidget*>()) {
    if (!shownIn(w, root) || w->width() <= 0 || w->height() <= 0) continue;
    if (rules.elides.contains(w->objectName())) continue;
    const QString text = textOf(w);
    bool cut = false;
    QString why;
    const std::optional<QRect> seen = unclipped(w, root);
    if (!seen) continue;
    if (auto* label = qobject_cast<const QLabel*>(w)) {
      if (text.isEmpty() || !label->pixmap().isNull()) continue;
      const QSizeF need = labelTextSize(label);
      const QRect inner = label->contentsRect();
      if (need.width() > inner.width() + 1.5) cut = true, why = QStringLiteral("too wide");
      else if (need.height() > inner.height() + 1.5) cut = true, why = QStringLiteral("too tall");
    } else if (auto* label = dynamic_cast<const platform::ui::Label*>(w)) {
      if (text.isEmpty()) continue;
      if (label->elided()) cut = true, why = QStringLiteral("elided");
      else if (label->height() + 1 < label->heightForWidth(label->width())) cut = true, why = QStringLiteral("too tall");
    } else if (auto* button = qobject_cast<const QAbstractButton*>(w)) {
      // A row with a layout shows its text in labels of its own, walked anyway.
      if (text.isEmpty() || qobject_cast<const QScrollBar*>(w) || button->layout()) continue;
      const QList<uint> chars = text.toUcs4();
      if (std::all_of(chars.begin(), chars.end(), [](uint c) { return privateUse(c); })) {
        // A glyph alone in a box of its own size: the glyph must fit, not the padding around it.
        const QFontMetrics metrics(button->font());
        if (metrics.horizontalAdvance(text) > button->width() || metrics.height() > button->height())
          cut = true, why = QStringLiteral("smaller than its glyph");
      } else if (button->width() + 1 < button->sizeHint().width()) {
        cut = true, why = QStringLiteral("narrower than its text");
      }
    } else if (dynamic_cast<const Tag*>(w)) {
      // A tag may wrap its words onto more lines, never cut them.
      if (w->width() + 1 < w->minimumSizeHint().width() || w->height() + 1 < w->heightForWidth(w->width()))
        cut = true, why = QStringLiteral("%1x%2, its text needs %3x%4")
                              .arg(w->width()).arg(w->height()).arg(w->minimumSizeHint().width()).arg(w->heightForWidth(w->width()));
    } else if (dynamic_cast<const Pill*>(w) || dynamic_cast<const AnimatedText*>(w)) {
      if (w->width() + 1 < w->sizeHint().width() || w->height() + 1 < w->sizeHint().height())
        cut = true, why = QStringLiteral("%1x%2, its text needs %3x%4")
                              .arg(w->width()).arg(w->height()).arg(w->sizeHint().width()).arg(w->sizeHint().height());
    } else {
      continue;
    }
    if (!cut && *seen != w->rect()) cut = true, why = QStringLiteral("cut by its container");
    if (cut) faults.push_back({describe(w) + QStringLiteral(": ") + why});
  }
}

// Rows painted by one widget and laid out by its own layout, which the
// widget walk cannot see. The review table's rows: the size, the status tag
// and the status line whole, the title in its two lines (its second may end
// in an ellipsis), the column titles in their columns; only the Location line
// may be cut short.
inline void findCutReviewRows(const QWidget* root, std::vector<Fault>& faults, std::size_t* seen = nullptr) {
  QList<const QWidget*> widgets = root->findChildren<const QWidget*>();
  widgets.prepend(root);
  for (const QWidget* w : widgets) {
    // The table has no meta-object of its own, so findChildren cannot tell it.
    const auto* table = dynamic_cast<const ReviewTable*>(w);
    if (!table || !shownIn(table, root) || table->showsEmptyState()) continue;
    const double scale = table->textScale();
    const ReviewLayout layout = table->layout();
    const QFontMetrics title(themeFont(13 * scale, 600)), small(themeFont(12 * scale, 400)),
        header(themeFont(12 * scale, 600));
    const auto fault = [&](const QString& row, const QString& what) {
      faults.push_back({QStringLiteral("review row \"") + row + QStringLiteral("\": ") + what});
    };
    // The column titles of the header, at the rows' column positions.
    const ReviewColumns top = reviewColumns(QRect(0, 0, table->list()->viewport()->width(), 40), layout, scale);
    const std::pair<QRect, const char*> titles[] = {
        {top.item, "Item"}, {top.location, "Location"}, {top.size, "Size"}, {top.status, "Status"}};
    for (const auto& [cell, text] : titles)
      if (cell.isValid() && header.horizontalAdvance(orvane::tr(QString::fromLatin1(text))) > cell.width())
        faults.push_back({QStringLiteral("review header \"") + orvane::tr(QString::fromLatin1(text)) +
                          QStringLiteral("\": wider than its column")});
    const ReviewModel* model = table->model();
    for (int row = 0; row < model->rowCount(); ++row) {
      if (model->isDetail(row)) continue;
      const QRect rect = table->list()->visualRect(model->index(row));
      if (!rect.isValid()) continue;
      if (seen) ++*seen;
      const Finding& finding = model->findingAt(row);
      const ReviewTable::RowTexts& texts = table->rowTexts(finding, rect.width());
      const ReviewColumns c = reviewColumns(rect, layout, scale);
      const QString name = findingTitle(finding);
      if (texts.size != orvane::tr(_sizeText(finding))) fault(name, QStringLiteral("size cut to \"") + texts.size + u'"');
      else if (title.horizontalAdvance(texts.size) > c.size.width()) fault(name, QStringLiteral("size wider than its column"));
      const QRect wrapped = title.boundingRect(QRect(0, 0, c.item.width(), 10'000), Qt::AlignLeft | Qt::TextWordWrap, texts.title);
      const QRect twoLines = title.boundingRect(QRect(0, 0, 10'000, 10'000), Qt::AlignLeft | Qt::TextWordWrap, QStringLiteral("X\nX"));
      if (wrapped.width() > c.item.width()) fault(name, QStringLiteral("title wider than its cell"));
      // Two lines measured as the title is (larger text pads its lines).
      else if (wrapped.height() > twoLines.height() || wrapped.height() > c.item.height())
        fault(name, QStringLiteral("title needs more than its two lines"));
      if (layout == ReviewLayout::wide) {
        if (texts.tag != texts.status) fault(name, QStringLiteral("status tag cut to \"") + texts.tag + u'"');
        else if (texts.tagWidth > c.status.width()) fault(name, QStringLiteral("status tag wider than its column"));
      } else if (small.horizontalAdvance(texts.status) > c.item.width()) {
        fault(name, QStringLiteral("status line wider than its cell"));
      } else if (texts.titleHeight + small.height() * (texts.location.isEmpty() ? 1 : 2) > rect.height()) {
        // The block is centred on the row and may use its margins.
        fault(name, QStringLiteral("title and lines taller than the row"));
      }
    }
  }
}

// Painted parts that a widget exposes as accessible children (the archive
// rows' titles, lines and buttons): each lies within its widget and clear of
// the others.
inline void findCutPaintedParts(const QWidget* root, std::vector<Fault>& faults, std::size_t* seen = nullptr) {
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!shownIn(w, root) || w->width() <= 0 || qobject_cast<QAbstractItemView*>(w)) continue;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
    if (!face) continue;
    std::vector<std::pair<QRect, QString>> parts;
    for (int i = 0; i < face->childCount(); ++i) {
      QAccessibleInterface* part = face->child(i);
      if (!part || part->object()) continue;  // a widget of its own, walked anyway
      const QRect global = part->rect();
      if (global.isEmpty()) continue;
      parts.emplace_back(QRect(w->mapFromGlobal(global.topLeft()), global.size()), part->text(QAccessible::Name));
    }
    if (seen) *seen += parts.size();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto& [rect, text] = parts[i];
      if (!w->rect().contains(rect))
        faults.push_back({describe(w) + QStringLiteral(": painted \"") + text.left(60) + QStringLiteral("\" outside it")});
      for (std::size_t j = i + 1; j < parts.size(); ++j)
        if (rect.intersects(parts[j].first))
          faults.push_back({describe(w) + QStringLiteral(": painted \"") + text.left(60) + QStringLiteral("\" over \"") +
                            parts[j].second.left(60) + u'"'});
    }
  }
}

// A scrolling view whose content is wider than the view while nothing
// scrolls sideways: its right part is out of reach.
// `pagers` are views that page sideways on their own, by object name.
inline void findWideContent(const QWidget* root, const std::set<QString>& pagers, std::vector<Fault>& faults) {
  for (const QWidget* w : root->findChildren<const QWidget*>()) {
    const auto* area = qobject_cast<const QScrollArea*>(w);
    if (!area || !area->widget() || !shownIn(area, root) || area->viewport()->width() <= 0) continue;
    if (pagers.contains(area->objectName())) continue;
    if (area->horizontalScrollBar()->isVisible() || area->widget()->width() <= area->viewport()->width() + 1) continue;
    faults.push_back({describe(area) + QStringLiteral(": content %1 wide in a view of %2")
                                           .arg(area->widget()->width())
                                           .arg(area->viewport()->width())});
  }
}

// A text shown in English while the language in use has it translated:
// the widget missed a change of language, or was never translated.
struct TextRules {
  // Texts shown as the findings carry them, never translated, by object name.
  std::set<QString> untranslated;
};
inline void findUntranslated(const QWidget* root, const TextRules& rules, std::vector<Fault>& faults) {
  if (OrvaneStrings::current() == u"en") return;
  for (const QWidget* w : root->findChildren<const QWidget*>()) {
    // Folded away (a bar sliding shut) is not seen.
    if (!shownIn(w, root) || w->width() <= 0 || w->height() <= 0 || !unclipped(w, root)) continue;
    if (rules.untranslated.contains(w->objectName())) continue;
    const QString text = textOf(w);
    if (text.isEmpty() || orvane::tr(text) == text) continue;
    faults.push_back({describe(w) + QStringLiteral(": not translated")});
  }
}

// A lone "&" in a text that Qt reads for a keyboard mnemonic: a button's,
// a menu item's, a tab's or a label's with a buddy. Qt hides the "&", underlines the next character
// and gives the control that key.
inline bool loneAmpersand(const QString& text) { return QString(text).remove(QStringLiteral("&&")).contains(u'&'); }
inline void findMnemonics(const QWidget* root, std::vector<Fault>& faults) {
  QList<const QWidget*> widgets = root->findChildren<const QWidget*>();
  widgets.prepend(root);
  const auto fault = [&](const QWidget* w, const QString& text) {
    faults.push_back({describe(w) + QStringLiteral(": \"") + text + QStringLiteral("\" takes its \"&\" for a mnemonic")});
  };
  for (const QWidget* w : widgets) {
    if (auto* button = qobject_cast<const QAbstractButton*>(w); button && loneAmpersand(button->text())) fault(w, button->text());
    if (auto* tabs = qobject_cast<const QTabBar*>(w))
      for (int i = 0; i < tabs->count(); ++i)
        if (loneAmpersand(tabs->tabText(i))) fault(w, tabs->tabText(i));
    if (auto* label = qobject_cast<const QLabel*>(w); label && label->buddy() && loneAmpersand(label->text()))
      fault(w, label->text());
    // A menu is built before it opens: its items are checked closed too.
    for (const QAction* action : w->actions())
      if (loneAmpersand(action->text())) fault(w, action->text());
  }
}

struct OverlapRules {
  // A widget meant to lie over its siblings (a badge on a picture), by object name.
  std::set<QString> overlays;
};

// Two shown children of one parent drawn over each other.
inline void findOverlaps(const QWidget* root, const OverlapRules& rules, std::vector<Fault>& faults) {
  std::vector<const QWidget*> parents{root};
  for (const QWidget* w : root->findChildren<const QWidget*>())
    if (shownIn(w, root)) parents.push_back(w);
  for (const QWidget* parent : parents) {
    if (qobject_cast<const QAbstractScrollArea*>(parent)) continue;  // its viewport and bars
    std::vector<const QWidget*> kids;
    for (QObject* o : parent->children()) {
      auto* kid = qobject_cast<const QWidget*>(o);
      if (!kid || kid->isWindow() || !kid->isVisibleTo(root) || kid->width() <= 0 || kid->height() <= 0) continue;
      if (rules.overlays.contains(kid->objectName())) continue;
      kids.push_back(kid);
    }
    for (std::size_t i = 0; i < kids.size(); ++i)
      for (std::size_t j = i + 1; j < kids.size(); ++j)
        if (kids[i]->geometry().intersects(kids[j]->geometry()))
          faults.push_back({describe(kids[i]) + QStringLiteral(" over ") + describe(kids[j])});
  }
}

// A paint device that keeps what was drawn as text: each item's font family
// and characters.
class TextRecorder : public QPaintDevice {
 public:
  struct Item {
    QString family;
    QString text;
  };
  explicit TextRecorder(QSize size) : size_(size), engine_(std::make_unique<Engine>(this)) {}
  QPaintEngine* paintEngine() const override { return engine_.get(); }
  const std::vector<Item>& items() const { return items_; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth: return size_.width();
      case PdmHeight: return size_.height();
      case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
      case PdmDepth: return 32;
      case PdmNumColors: return 0x7fffffff;
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
      case PdmWidthMM: return size_.width() * 254 / 960;
      case PdmHeightMM: return size_.height() * 254 / 960;
      default: return 0;
    }
  }

 private:
  class Engine : public QPaintEngine {
   public:
    explicit Engine(TextRecorder* owner) : QPaintEngine(QPaintEngine::AllFeatures), owner_(owner) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPath(const QPainterPath&) override {}
    void drawTextItem(const QPointF&, const QTextItem& item) override {
      owner_->items_.push_back({item.font().family(), item.text()});
    }
    Type type() const override { return QPaintEngine::User; }

   private:
    TextRecorder* owner_;
  };
  QSize size_;
  std::vector<Item> items_;
  std::unique_ptr<Engine> engine_;
};

// The sidebar's entries, each with its label whole: every character of it
// painted, none cut to an ellipsis. Found by painting, as an entry may draw
// its label itself.
inline void findCutSidebarEntries(QWidget* root, std::vector<Fault>& faults, std::size_t* seen = nullptr) {
  const auto bare = [](QString text) {
    text.remove(QRegularExpression(QStringLiteral("\\s")));
    return text;
  };
  for (QWidget* w : root->findChildren<QWidget*>()) {
    auto* entry = qobject_cast<QAbstractButton*>(w);
    if (!entry || !entry->objectName().startsWith(QStringLiteral("nav-")) || !shownIn(entry, root) ||
        entry->text().isEmpty())
      continue;
    if (seen) ++*seen;
    TextRecorder recorder(entry->size());
    entry->render(&recorder, {}, {}, QWidget::DrawChildren);
    QString painted;
    for (const TextRecorder::Item& item : recorder.items()) painted += item.text;
    const QString label = bare(platform::ui::unescapeMnemonics(entry->text()));
    if (!bare(painted).contains(label) || (painted.contains(u'\u2026') && !label.contains(u'\u2026')))
      faults.push_back({describe(entry) + QStringLiteral(": label painted as \"") + painted + u'"'});
  }
}

// Every icon glyph, in a widget's text or painted, comes from the icon font,
// and the icon font has it. `seen` collects the glyphs met.
inline void findStrayGlyphs(QWidget* root, std::vector<Fault>& faults, std::set<char32_t>* seen = nullptr) {
  const QRawFont icons = QRawFont::fromFont(glyphFont(16));
  const auto hex = [](char32_t c) { return QStringLiteral("U+") + QString::number(static_cast<uint>(c), 16); };
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!shownIn(w, root)) continue;
    if (auto* button = qobject_cast<QAbstractButton*>(w); button && button->property(kGlyphProperty).isValid()) {
      const auto code = static_cast<char32_t>(button->property(kGlyphProperty).toUInt());
      if (seen) seen->insert(code);
      if (button->icon().isNull() || !icons.supportsCharacter(code))
        faults.push_back({describe(w) + QStringLiteral(": no icon for ") + hex(code)});
    }
    for (const char32_t c : textOf(w).toUcs4()) {
      if (!privateUse(c)) continue;
      if (seen) seen->insert(c);
      if (drawingFamily(w->font(), c) != iconFamily())
        faults.push_back({describe(w) + QStringLiteral(": ") + hex(c) + QStringLiteral(" drawn in ") + drawingFamily(w->font(), c)});
    }
  }
  TextRecorder recorder(root->size());
  root->render(&recorder, {}, {}, QWidget::DrawChildren);
  for (const TextRecorder::Item& item : recorder.items()) {
    for (const char32_t c : item.text.toUcs4()) {
      if (!privateUse(c)) continue;
      if (seen) seen->insert(c);
      if (item.family != iconFamily() || !icons.supportsCharacter(c))
        faults.push_back({QStringLiteral("painted ") + hex(c) + QStringLiteral(" in ") + item.family});
    }
  }
}

}  // namespace orvane::testing
