/*
 * Small helpers shared by the access widgets: reading a record's field as text, testing inclusion
 * by path, counting with the right noun, and building and refreshing the header row with its back
 * button.
 */
#include "access_parts.hpp"

#include <QBoxLayout>
#include <QLabel>

#include "orvane_app/controls.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {

namespace access {

QString field(const Map& record, const char* key) { return textForm(record.find(key)); }

bool included(const OrvaneController& c, const Map& record) { return c.includedLocations.contains(field(record, "path")); }

// Only exactly 1 takes the singular, so 0 gives "0 locations".
QString counted(std::int64_t n, const char* singular, const char* plural) {
  return QString::number(n) + u' ' + QString::fromUtf8(n == 1 ? singular : plural);
}

// The button comes back without text or a click handler: the caller connects it and syncBack
// labels it. The eyebrow label is handed out through the reference.
QPushButton* headerRow(QBoxLayout* column, Glyph eyebrowGlyph, QLabel*& eyebrow, QWidget* parent) {
  auto* row = new QHBoxLayout();
  row->setSpacing(6);
  QPushButton* back = themedButton(ButtonKind::text, parent);
  back->setObjectName(QStringLiteral("scan-access-back"));
  row->addWidget(back);
  row->addStretch(1);
  row->addWidget(glyphLabel(eyebrowGlyph, 16, QColor(theme::kBrandBlue), parent));
  // Wrapped, so that a long eyebrow beside the back button fits a narrow window.
  eyebrow = textLabel(12, 600, QColor(theme::kBrandBlue), true, parent);
  eyebrow->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QFont font = eyebrow->font();
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  eyebrow->setFont(font);
  row->addWidget(eyebrow);
  column->addLayout(row);
  return back;
}

void syncBack(QPushButton* back, const OrvaneController& c) {
  setButton(back, orvane::tr(c.findings.empty() ? QStringLiteral("Back") : QStringLiteral("Back to results")), kBack);
  // Leaving the page is blocked while a check is running.
  back->setEnabled(!c.checkingAccess);
}

}  // namespace access

}  // namespace orvane
