/*
 * Paints the small pictures of the Full Disk Access steps with QPainter, so they need no image
 * files and their texts can be translated. paint fits a fixed frame into the given box, scales the
 * painter to it and calls the scene chosen by step and legacy flag. The scenes are put together
 * from a window, sidebar, groups and rows, which draw through Canvas, so coordinates and text
 * sizes are in frame units. Drawing order matters, as later shapes cover earlier ones, which is
 * why each scene places its cursor last. The widget around this keeps step and flag, reports a
 * height for its width and renews its accessible name.
 */
#include "orvane_app/access/full_disk_access_illustration.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

#include "access_accessibility.hpp"
#include "orvane_app/painters.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {
namespace {

constexpr QRgb kInk = theme::kInk;
constexpr QRgb kGrey = theme::kGrey;
constexpr QRgb kBlue = theme::kBrandBlue;
constexpr QRgb kLine = 0xFFE1E7EF;
constexpr QRgb kBar = 0xFFF5F7FA;
constexpr QRgb kPlainSelected = 0xFFDDE4EE;
constexpr double kRow = 18;   // one list row
constexpr double kInset = 6;  // the step pictures inside the frame

// Material Icons code points of the drawn glyphs.
constexpr char32_t kArrow = 0xe569;  // near_me
constexpr char32_t kFingerprint = 0xe90d;
constexpr char32_t kLock = 0xe897;
constexpr char32_t kLockOpen = 0xe898;
constexpr char32_t kChevronRight = 0xe5cc;
constexpr char32_t kChevronLeft = 0xe5cb;
constexpr char32_t kPlus = 0xe145;
constexpr char32_t kMinus = 0xe15b;
constexpr char32_t kTick = 0xe5ca;

QColor alpha(QRgb rgb, double opacity) {
  QColor c(rgb);
  c.setAlphaF(opacity);
  return c;
}

// Draws in frame units; fonts are sized so that `size` is in those units too.
class Canvas {
 public:
  // drawn may be null; when it is given, it collects the texts as they appear, after translation
  // and shortening.
  Canvas(QPainter& p, QStringList* drawn) : p_(p), drawn_(drawn) {
    const QPaintDevice* device = p.device();
    // Falls back to 96 when the device reports no usable resolution, so the division in font is
    // never by zero.
    dpi_ = device && device->logicalDpiY() > 0 ? device->logicalDpiY() : 96;
  }
  QPainter& p() { return p_; }

  QFont font(double size, int weight) const {
    QFont f(QString::fromLatin1(theme::kFontFamily));
    // The second family supplies characters that the first one lacks, which translated texts may
    // need.
    f.setFamilies({QString::fromLatin1(theme::kFontFamily), QString::fromLatin1(theme::kCjkFontFamily)});
    // Qt turns points into pixels with dpi / 72, so this cancels it out: size 8.5 at 96 dpi is
    // 6.375 points, which comes back as 8.5 units.
    f.setPointSizeF(size * 72.0 / dpi_);
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
  }
  QFont glyphFont(double size) const {
    QFont f(QString::fromLatin1(theme::kIconFontFamily));
    f.setPointSizeF(size * 72.0 / dpi_);
    return f;
  }

  // `_label`: the translated text on one line, cut with an ellipsis; the box
  // is 1.2 times the size high, centred on `y`. Returns the drawn width.
  double label(const QString& source, double x, double y, double width, double size = 8.5, int weight = 500,
               QRgb color = kInk, Qt::Alignment align = Qt::AlignLeft) {
    const QFont f = font(size, weight);
    // Measured for the device that is painted on, so the shortened text matches the width it is
    // drawn with.
    const QFontMetricsF metrics(f, p_.device());
    // A row with little room can leave a negative width; that is treated as zero.
    const QString shown = metrics.elidedText(orvane::tr(source), Qt::ElideRight, std::max(0.0, width));
    if (drawn_) drawn_->push_back(shown);
    p_.setFont(f);
    p_.setPen(QColor(color));
    const double height = size * 1.2;
    p_.drawText(QRectF(x, y - height / 2, width, height), static_cast<int>(align | Qt::AlignVCenter), shown);
    return std::min(width, metrics.horizontalAdvance(shown));
  }

  // Wrapped, centred text of at most `lines` lines, the last cut with an
  // ellipsis; returns its height.
  double paragraph(const QString& source, const QRectF& box, double size, int weight, QRgb color, int lines = 3) {
    const QFont f = font(size, weight);
    const QFontMetricsF metrics(f, p_.device());
    const QString text = orvane::tr(source);
    QStringList out;
    QString rest = text;
    while (!rest.isEmpty() && out.size() < lines) {
      // Stops when the rest fits or this is the last permitted line. Eliding leaves a fitting text
      // unchanged, so one call covers both cases.
      if (out.size() == lines - 1 || metrics.horizontalAdvance(rest) <= box.width()) {
        out << metrics.elidedText(rest, Qt::ElideRight, box.width());
        break;
      }
      // The longest head that fits, broken at a space where there is one.
      qsizetype fit = 1;
      while (fit < rest.size() && metrics.horizontalAdvance(rest.left(fit + 1)) <= box.width()) ++fit;
      // The search starts at the first character that no longer fits, so a word ending exactly at
      // the edge is kept. For "quit it now" with 7 characters fitting, index 7 is a space and the
      // line is "quit it"; with 6 fitting, the line is "quit".
      const qsizetype space = rest.lastIndexOf(u' ', fit);
      // Text without a usable space, as in Chinese, is cut at the last character that fits. The
      // cut is at least 1, so the loop moves forward even in a very narrow box.
      const qsizetype cut = space > 0 && fit < rest.size() ? space : fit;
      out << rest.left(cut).trimmed();
      rest = rest.mid(cut).trimmed();
    }
    // reopenDialog uses the same factor of 1.3 to work out its height in advance; change both
    // together.
    const double step = size * 1.3;
    p_.setFont(f);
    p_.setPen(QColor(color));
    for (int i = 0; i < out.size(); ++i) {
      if (drawn_) drawn_->push_back(out[i]);
      p_.drawText(QRectF(box.x(), box.y() + i * step, box.width(), step), Qt::AlignHCenter | Qt::AlignVCenter, out[i]);
    }
    return out.size() * step;
  }

  void glyph(char32_t code, double x, double y, double size, QColor color) {
    p_.setFont(glyphFont(size));
    p_.setPen(color);
    p_.drawText(QRectF(x, y, size, size), Qt::AlignCenter, QString::fromUcs4(&code, 1));
  }

  // Imitates a blur with stacked translucent shapes. A blur of 12 gives 6 layers that reach from 6
  // units outside the box down to 1. The outer layers are the faintest, and the overlap makes the
  // shadow darkest near the box.
  void shadow(const QRectF& box, double radius, QColor color, QPointF offset, double blur) {
    const int steps = std::max(1, static_cast<int>(std::lround(blur / 2)));
    p_.setPen(Qt::NoPen);
    for (int i = steps; i >= 1; --i) {
      const double grow = blur / 2 * i / steps;
      QColor c = color;
      c.setAlphaF(color.alphaF() / steps * 1.6 * (1.0 - static_cast<double>(i - 1) / steps));
      p_.setBrush(c);
      p_.drawRoundedRect(box.translated(offset).adjusted(-grow, -grow, grow, grow), radius + grow, radius + grow);
    }
  }

  void rounded(const QRectF& box, double radius, QColor fill, std::optional<QColor> border = std::nullopt,
               double borderWidth = 1) {
    p_.setBrush(fill);
    p_.setPen(border ? QPen(*border, borderWidth) : QPen(Qt::NoPen));
    // A stroke is centred on its path, so the box shrinks by half the border width to keep the
    // border inside: 1.6 wide gives 0.8.
    const double in = border ? borderWidth / 2 : 0;
    p_.drawRoundedRect(box.adjusted(in, in, -in, -in), radius, radius);
  }

  // `_focus`: the highlight ring.
  void focus(const QRectF& box) { rounded(box, 6, alpha(kBlue, 0.08), QColor(kBlue), 1.6); }

  // `_appIcon`.
  void appIcon(double x, double y, double size, bool brand = false, QRgb color = 0xFFCBD3DE) {
    const QRectF box(x, y, size, size);
    if (brand) {
      rounded(box, 0.26 * size, Qt::white, QColor(kLine), 1);
      p_.save();
      // A margin of 12 percent on each side: an icon of 30 leaves 3.6 around a mark of 22.8.
      const double in = 0.12 * size;
      p_.translate(x + in, y + in);
      BrandMarkPainter().paint(p_, QSizeF(size - 2 * in, size - 2 * in));
      p_.restore();
    } else {
      rounded(box, 0.26 * size, QColor(color));
    }
  }

  // `_toggle`.
  void toggle(double x, double y, bool on) {
    const QRectF track(x, y, 20, 11);
    rounded(track, 6, on ? QColor(kBlue) : QColor(0xFFD9DEE5));
    // The knob is 8 wide with a gap of 1.5 to the track, so it starts at x + 10.5 when on and at x
    // + 1.5 when off.
    const double knobX = on ? x + 20 - 1.5 - 8 : x + 1.5;
    p_.setBrush(Qt::white);
    p_.setPen(Qt::NoPen);
    p_.drawEllipse(QRectF(knobX, y + 1.5, 8, 8));
  }

  // `_checkbox`.
  void checkbox(double x, double y, bool ticked) {
    const QRectF box(x, y, 10, 10);
    if (ticked) {
      rounded(box, 2.5, QColor(kBlue), QColor(kBlue), 1);
      glyph(kTick, x + 1, y + 1, 8, Qt::white);
    } else {
      rounded(box, 2.5, Qt::white, QColor(0xFFB8C1CC), 1);
    }
  }

  // `_cursor`: the arrow mirrored so it points up and to the left, with a
  // white glow. `box` is its 18 x 18 glyph box.
  void cursor(double x, double y) {
    // The glyph is turned into a path because its outline has to be stroked as well as filled.
    QPainterPath path;
    QFont f = glyphFont(18);
    const QFontMetricsF metrics(f, p_.device());
    const QString text = QString::fromUcs4(&kArrow, 1);
    const double w = metrics.horizontalAdvance(text);
    // The path is centred on the origin, so the mirroring below flips the arrow in place instead
    // of moving it out of its box.
    path.addText(QPointF(-w / 2, metrics.ascent() - metrics.height() / 2), f, text);
    p_.save();
    p_.translate(x + 9, y + 9);
    p_.scale(-1, 1);
    p_.setBrush(Qt::NoBrush);
    // The white stroke goes first. The dark fill then covers its inner half and leaves a rim of 1
    // unit around the arrow.
    p_.setPen(QPen(alpha(0xFFFFFFFF, 0.9), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p_.drawPath(path);
    p_.setPen(Qt::NoPen);
    p_.setBrush(QColor(kInk));
    p_.drawPath(path);
    p_.restore();
  }

 private:
  // Held by reference, so the canvas must not outlive the painter.
  QPainter& p_;
  QStringList* drawn_;
  double dpi_;
};

// What a list row holds at either end.
struct RowEnd {
  enum Kind { none, appIcon, brandIcon, toggleOff, toggleOn, boxEmpty, boxTicked, chevron } kind = none;
  // Used for appIcon only; the other kinds bring their own colours.
  QRgb color = 0;
  // Applies to the two icon kinds; toggles, boxes and the chevron have fixed sizes.
  double size = 11;
};

struct RowSpec {
  QString text;
  bool focused = false;
  RowEnd leading{};
  RowEnd trailing{};
  bool plainSelected = false;
};

// These widths must match what drawEnd paints, because row reserves the space from them. A result
// of 0 also tells row that there is nothing at the trailing end.
double endWidth(const RowEnd& end) {
  switch (end.kind) {
    case RowEnd::none: return 0;
    case RowEnd::appIcon:
    case RowEnd::brandIcon: return end.size;
    case RowEnd::toggleOff:
    case RowEnd::toggleOn: return 20;
    case RowEnd::boxEmpty:
    case RowEnd::boxTicked: return 10;
    case RowEnd::chevron: return 11;
  }
  return 0;
}

// x is the left edge, and each shape is moved up by half its height: 5.5 for a toggle 11 high, 5
// for a box 10 high.
void drawEnd(Canvas& k, const RowEnd& end, double x, double centreY) {
  switch (end.kind) {
    case RowEnd::none: break;
    case RowEnd::appIcon: k.appIcon(x, centreY - end.size / 2, end.size, false, end.color); break;
    case RowEnd::brandIcon: k.appIcon(x, centreY - end.size / 2, end.size, true); break;
    case RowEnd::toggleOff: k.toggle(x, centreY - 5.5, false); break;
    case RowEnd::toggleOn: k.toggle(x, centreY - 5.5, true); break;
    case RowEnd::boxEmpty: k.checkbox(x, centreY - 5, false); break;
    case RowEnd::boxTicked: k.checkbox(x, centreY - 5, true); break;
    case RowEnd::chevron: k.glyph(kChevronRight, x, centreY - 5.5, 11, QColor(kGrey)); break;
  }
}

// `_row`.
void row(Canvas& k, const QRectF& box, const RowSpec& spec) {
  // The ring takes precedence, so a row with both flags set is drawn as focused.
  if (spec.focused) k.focus(box);
  else if (spec.plainSelected) k.rounded(box, 6, QColor(kPlainSelected));
  double x = box.x() + 6;
  const double cy = box.center().y();
  if (spec.leading.kind != RowEnd::none) {
    drawEnd(k, spec.leading, x, cy);
    x += endWidth(spec.leading) + 6;
  }
  const double trailing = endWidth(spec.trailing);
  // In a row 110 wide starting at 0, with an icon of 11 and a toggle of 20, the text runs from 6 +
  // 11 + 6 = 23 to 110 - 6 - 26 = 78. Longer text is cut with an ellipsis.
  const double right = box.right() - 6 - (trailing > 0 ? trailing + 6 : 0);
  k.label(spec.text, x, cy, right - x, 8.5, spec.focused ? 700 : 500);
  if (trailing > 0) drawEnd(k, spec.trailing, box.right() - 6 - trailing, cy);
}

// `_group`: rows stacked with dividers; returns the group's height.
double group(Canvas& k, double x, double y, double width, const std::vector<RowSpec>& rows) {
  // Rows of 18 with a divider of 1 between them: four rows make 4 * 18 + 3 = 75. The test for
  // empty keeps the unsigned size() - 1 from wrapping round.
  const double height = rows.size() * kRow + (rows.empty() ? 0 : rows.size() - 1);
  k.rounded(QRectF(x, y, width, height), 7, Qt::white, QColor(kLine), 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double top = y + i * (kRow + 1);
    if (i > 0) {
      k.p().setPen(QPen(QColor(kLine), 1));
      // Half a unit above the row, the middle of the one-unit gap left for the divider.
      k.p().drawLine(QPointF(x + 1, top - 0.5), QPointF(x + width - 1, top - 0.5));
    }
    // One unit narrower on each side, so a highlighted row does not cover the group's border.
    row(k, QRectF(x + 1, top, width - 2, kRow), rows[i]);
  }
  return height;
}

RowSpec otherApp(const char* name, QRgb color, RowEnd trailing) {
  return RowSpec{QString::fromUtf8(name), false, RowEnd{RowEnd::appIcon, color, 11}, trailing};
}
RowSpec orvaneRow(bool focused, RowEnd trailing) {
  return RowSpec{QStringLiteral("tarnwell"), focused, RowEnd{RowEnd::brandIcon, 0, 11}, trailing};
}

// `_window`: the frame with its title bar; returns the content rectangle.
QRectF window(Canvas& k, const QRectF& box, const QString& title) {
  k.shadow(box, 10, QColor(0, 0, 0, 0x14), QPointF(0, 4), 12);
  k.rounded(box, 10, Qt::white);
  QPainter& p = k.p();
  p.save();
  QPainterPath clip;
  // The square bar is clipped to the rounded frame, otherwise its corners would stick out at the
  // top.
  clip.addRoundedRect(box, 10, 10);
  p.setClipPath(clip);
  p.fillRect(QRectF(box.x(), box.y(), box.width(), 22), QColor(kBar));
  p.fillRect(QRectF(box.x(), box.y() + 22, box.width(), 1), QColor(kLine));
  const QRgb dots[] = {0xFFFF5F57, 0xFFFEBC2E, 0xFF28C840};
  double x = box.x() + 10;
  p.setPen(Qt::NoPen);
  for (QRgb dot : dots) {
    p.setBrush(QColor(dot));
    p.drawEllipse(QRectF(x, box.y() + 7.5, 7, 7));
    x += 11;
  }
  x += 4;
  // The title gets the room between the dots and a margin of 33 on the right, so a long
  // translation is cut before it reaches either.
  k.label(title, x, box.y() + 11, box.right() - 33 - x, 8, 500, kGrey, Qt::AlignHCenter);
  // Ends the clipping before the border is drawn, which would otherwise be trimmed along the edge.
  p.restore();
  // The border over the clipped content.
  k.rounded(box, 10, Qt::transparent, QColor(0xFFD5DCE6), 1);
  // Leaves out the bar of 22 and the line of 1 beneath it.
  return QRectF(box.x(), box.y() + 23, box.width(), box.height() - 23);
}

// `_sidebar`: returns its width.
double sidebar(Canvas& k, const QRectF& content, bool privacyFocused) {
  constexpr double kWidth = 124;
  QPainter& p = k.p();
  p.save();
  QPainterPath clip;
  // The clip shape starts 12 above the content, more than its radius of 10, so its upper curves
  // lie outside. The strip stays square at the top and follows the window's rounded corner at the
  // bottom.
  clip.addRoundedRect(content.adjusted(0, -12, 0, 0), 10, 10);
  p.setClipPath(clip);
  p.fillRect(QRectF(content.x(), content.y(), kWidth, content.height()), QColor(kBar));
  p.restore();
  const double x = content.x() + 6;
  const double width = kWidth - 12;
  double y = content.y() + 8;
  auto item = [&](const char* text, QRgb color, bool focused, bool plain) {
    row(k, QRectF(x, y, width, kRow), RowSpec{QString::fromUtf8(text), focused, RowEnd{RowEnd::appIcon, color, 9}, {}, plain});
    y += kRow + 1;
  };
  item("Wi-Fi", 0xFF3B82F6, false, false);
  item("General", 0xFF8E96A3, false, false);
  item("Appearance", 0xFF1F2937, false, false);
  y += 2;
  // This entry is marked in both cases: with the ring when it is the thing to click, otherwise
  // with the plain selection.
  item("Privacy & Security", kBlue, privacyFocused, !privacyFocused);
  item("Desktop & Dock", 0xFF6B7280, false, false);
  return kWidth;
}

// The margin leaves room for the window's shadow, which would otherwise be lost at the edge of the
// frame.
QRectF stepArea(const QRectF& frame) { return frame.adjusted(kInset, kInset, -kInset, -kInset); }

constexpr double kGroupTop = 41;  // from the content's top to a modern group

void modernPrivacy(Canvas& k, const QRectF& area) {
  const QRectF content = window(k, area, QStringLiteral("Privacy & Security"));
  const double side = sidebar(k, content, true);
  const double x = content.x() + side + 12;
  const double width = content.right() - 12 - x;
  k.label(QStringLiteral("Privacy & Security"), x, content.y() + 20, width, 11, 700);
  group(k, x, content.y() + kGroupTop, width,
        {RowSpec{QStringLiteral("Location Services")}, RowSpec{QStringLiteral("Contacts")},
         RowSpec{QStringLiteral("Full Disk Access"), true, {}, RowEnd{RowEnd::chevron}},
         RowSpec{QStringLiteral("Files & Folders")}});
  // Placed by hand to fit the layout: the third row runs from 23 + 41 + 38 = 102 to 120 below
  // area.top(). If the group or its row height changes, this has to follow.
  k.cursor(area.right() - 26 - 18, area.top() + 116);
}

void modernList(Canvas& k, const QRectF& area) {
  const QRectF content = window(k, area, QStringLiteral("Full Disk Access"));
  const double side = sidebar(k, content, false);
  const double x = content.x() + side + 12;
  const double width = content.right() - 12 - x;
  k.glyph(kChevronLeft, x - 2, content.y() + 14, 12, QColor(kGrey));
  k.label(QStringLiteral("Full Disk Access"), x + 12, content.y() + 20, width - 12, 11, 700);
  const double height = group(k, x, content.y() + kGroupTop, width,
                              {otherApp("Terminal", 0xFF1F2937, RowEnd{RowEnd::toggleOff}),
                               orvaneRow(true, RowEnd{RowEnd::toggleOff}),
                               otherApp("Xcode", 0xFF3B82F6, RowEnd{RowEnd::toggleOn})});
  // The height returned by group places the buttons, so they move down when a row is added.
  const double y = content.y() + kGroupTop + height + 5;
  k.focus(QRectF(x, y, 15, 15));
  k.glyph(kPlus, x + 2, y + 2, 11, QColor(kGrey));
  k.glyph(kMinus, x + 19, y + 2, 11, QColor(kGrey));
  k.label(QStringLiteral("Not listed? Add it with +"), x + 36, y + 7.5, width - 36, 7.5, 500, kGrey);
  // The target is the second row, from 23 + 41 + 19 = 83 to 101 below area.top().
  k.cursor(area.right() - 58 - 18, area.top() + 86);
}

// Has no sidebar, so the list takes the full window width and the prompt has room below it.
void modernSwitch(Canvas& k, const QRectF& area) {
  const QRectF content = window(k, area, QStringLiteral("Full Disk Access"));
  const double x = content.x() + 14;
  const double width = content.width() - 28;
  k.label(QStringLiteral("Full Disk Access"), x, content.y() + 20, width, 11, 700);
  group(k, x, content.y() + kGroupTop, width,
        {otherApp("Terminal", 0xFF1F2937, RowEnd{RowEnd::toggleOff}), orvaneRow(true, RowEnd{RowEnd::toggleOn}),
         otherApp("Xcode", 0xFF3B82F6, RowEnd{RowEnd::toggleOn})});
  k.cursor(area.right() - 20 - 18, area.top() + 82);
  // The confirmation floating over the lower part of the window.
  const QRectF prompt(area.x() + 40, area.bottom() - 14 - 28, area.width() - 80, 28);
  k.shadow(prompt, 9, QColor(0, 0, 0, 0x1A), QPointF(0, 2), 10);
  k.rounded(prompt, 9, Qt::white, QColor(kLine), 1);
  k.glyph(kFingerprint, prompt.x() + 8, prompt.center().y() - 8, 16, QColor(0xFFE5484D));
  k.label(QStringLiteral("Confirm with Touch ID or password"), prompt.x() + 30, prompt.center().y(), prompt.width() - 38,
          8, 600);
}

// With both flags off, neither the tab nor the lock is ringed, and the ring is left to the app
// list.
struct LegacyOptions {
  bool lockFocused = false;
  bool privacyTabFocused = false;
};

// `_legacyWindow`: returns the content area right of the category list.
QRectF legacyWindow(Canvas& k, const QRectF& area, LegacyOptions options) {
  const QRectF content = window(k, area, QStringLiteral("Security & Privacy"));
  QPainter& p = k.p();
  // The tab row, centred.
  const char* tabs[] = {"General", "FileVault", "Firewall", "Privacy"};
  std::vector<double> widths;
  double total = 0;
  for (const char* tab : tabs) {
    // Measured in the weight it is drawn with; the bold last tab is wider and would be shortened
    // if measured in the normal weight.
    const QFontMetricsF metrics(k.font(8, tab == tabs[3] ? 700 : 500), p.device());
    // The text is capped at 60, so with its padding no tab is wider than 72 and a long translation
    // cannot push the row out of the window.
    const double w = std::min(60.0, metrics.horizontalAdvance(orvane::tr(QString::fromUtf8(tab)))) + 12;
    widths.push_back(w);
    total += w;
  }
  // Centring needs the total width, which is why the tabs are measured in a loop of their own
  // before the drawing starts.
  double x = content.center().x() - total / 2;
  const double tabY = content.y() + 6;
  for (std::size_t i = 0; i < 4; ++i) {
    const bool privacy = i == 3;
    const QRectF box(x, tabY, widths[i], 16);
    if (privacy) {
      if (options.privacyTabFocused) k.focus(box);
      else k.rounded(box, 5, QColor(kPlainSelected));
    }
    k.label(QString::fromUtf8(tabs[i]), box.x() + 6, box.center().y(), box.width() - 12, 8, privacy ? 700 : 500,
            privacy ? kInk : kGrey, Qt::AlignHCenter);
    x += widths[i];
  }
  // The category list.
  const double listX = content.x() + 12;
  const double listY = content.y() + 29;
  group(k, listX, listY, 104,
        {RowSpec{QStringLiteral("Location Services")}, RowSpec{QStringLiteral("Contacts")},
         RowSpec{QStringLiteral("Full Disk Access"), options.privacyTabFocused, {}, {}, !options.privacyTabFocused},
         RowSpec{QStringLiteral("Files and Folders")}});
  // The lock line.
  const double lockY = area.bottom() - 22;
  const QRectF lockBox(listX - 2, lockY, 17, 17);
  // The closed lock goes with the highlight; the text next to it changes on the same flag.
  if (options.lockFocused) {
    k.focus(lockBox);
    k.glyph(kLock, lockBox.x() + 2, lockBox.y() + 2, 13, QColor(kInk));
  } else {
    k.glyph(kLockOpen, lockBox.x() + 2, lockBox.y() + 2, 13, QColor(kGrey));
  }
  k.label(options.lockFocused ? QStringLiteral("Click the lock to make changes.")
                              : QStringLiteral("Click the lock to prevent further changes."),
          lockBox.right() + 5, lockBox.center().y(), content.right() - 16 - lockBox.right() - 5, 7.5, 500, kGrey);
  p.setPen(Qt::NoPen);
  const double right = listX + 104 + 8;
  // The space for the app list: 8 to the right of the 104 wide category list, and ending 6 above
  // the lock line.
  return QRectF(right, listY, content.right() - 16 - right, lockY - 6 - listY);
}

// `_legacyAppList`.
void legacyAppList(Canvas& k, const QRectF& box, bool ticked, bool focused) {
  // Tick and highlight are separate, so the earlier steps can show the same list with neither.
  const double height =
      group(k, box.x(), box.y(), box.width(),
            {otherApp("Terminal", 0xFF1F2937, RowEnd{RowEnd::boxEmpty}),
             orvaneRow(focused, RowEnd{ticked ? RowEnd::boxTicked : RowEnd::boxEmpty})});
  const double y = box.y() + height + 4;
  k.glyph(kPlus, box.x() + 2, y, 11, QColor(kGrey));
  k.glyph(kMinus, box.x() + 17, y, 11, QColor(kGrey));
}

void legacyPrivacy(Canvas& k, const QRectF& area) {
  const QRectF content = legacyWindow(k, area, LegacyOptions{.privacyTabFocused = true});
  legacyAppList(k, content, false, false);
  k.cursor(area.left() + 96, area.top() + 92);
}

void legacyUnlock(Canvas& k, const QRectF& area) {
  const QRectF content = legacyWindow(k, area, LegacyOptions{.lockFocused = true});
  legacyAppList(k, content, false, false);
  // The lock box covers 10 to 27 from area.left() and starts 22 above the bottom, so the arrow
  // lands on its lower right part.
  k.cursor(area.left() + 22, area.bottom() - 2 - 18);
}

void legacyTick(Canvas& k, const QRectF& area) {
  const QRectF content = legacyWindow(k, area, LegacyOptions{});
  legacyAppList(k, content, true, true);
  k.cursor(area.right() - 18 - 18, area.top() + 70);
}

// Fills the whole frame with a backdrop, so it is given the frame itself and not the inset area of
// the other scenes.
void reopenDialog(Canvas& k, const QRectF& frame) {
  k.rounded(frame, 10, QColor(0xFFE3E8EF));
  constexpr double kWidth = 210;
  constexpr double kPad = 14;
  const double inner = kWidth - 2 * kPad;
  // Measure the texts first so the dialog is as tall as they need.
  const QString title = QStringLiteral("“tarnwell” won’t have full disk access until it is quit.");
  const QString text = QStringLiteral("You can quit it now, or do it yourself later.");
  // Estimates the line count from the width of the translated text: 250 units in an inner width of
  // 182 give 2 lines. The upper limit of 3 is the default limit of paragraph.
  auto lines = [&](const QString& source, double size, int weight) {
    const QFontMetricsF metrics(k.font(size, weight), k.p().device());
    const double width = metrics.horizontalAdvance(orvane::tr(source));
    return std::clamp(static_cast<int>(std::ceil(width / inner)), 1, 3);
  };
  const double titleHeight = lines(title, 9, 700) * 9 * 1.3;
  const double textHeight = lines(text, 7.5, 500) * 7.5 * 1.3;
  // Adds up the parts in the order they are drawn below; a change there must be made here too.
  // With one line in each text it is 98 + 11.7 + 9.75 = 119.45.
  const double height = kPad + 30 + 8 + titleHeight + 4 + textHeight + 10 + 18 + kPad;
  const QRectF dialog(frame.center().x() - kWidth / 2, frame.center().y() - height / 2, kWidth, height);
  k.shadow(dialog, 12, QColor(0, 0, 0, 0x26), QPointF(0, 6), 16);
  k.rounded(dialog, 12, Qt::white);
  double y = dialog.y() + kPad;
  k.appIcon(dialog.center().x() - 15, y, 30, true);
  // The icon of 30 and the gap of 8 from the sum above.
  y += 38;
  // Moves on by the height really drawn, so what follows sits right below the wrapped text.
  y += k.paragraph(title, QRectF(dialog.x() + kPad, y, inner, titleHeight), 9, 700, kInk) + 4;
  y += k.paragraph(text, QRectF(dialog.x() + kPad, y, inner, textHeight), 7.5, 500, kGrey) + 10;
  // Two equal buttons with a gap of 6: (182 - 6) / 2 = 88.
  const double buttonWidth = (inner - 6) / 2;
  const QRectF later(dialog.x() + kPad, y, buttonWidth, 18);
  const QRectF quit(later.right() + 6, y, buttonWidth, 18);
  k.rounded(later, 5, QColor(0xFFEDF0F4));
  k.label(QStringLiteral("Later"), later.x() + 4, later.center().y(), later.width() - 8, 8, 500, kInk, Qt::AlignHCenter);
  // The ring lies 2.5 outside the button, and its radius grows with it so that the curves stay
  // parallel.
  k.rounded(quit.adjusted(-2.5, -2.5, 2.5, 2.5), 6.5, Qt::transparent, alpha(kBlue, 0.45), 1.5);
  k.rounded(quit, 5, QColor(kBlue));
  k.label(QStringLiteral("Quit & Reopen"), quit.x() + 4, quit.center().y(), quit.width() - 8, 8, 600, 0xFFFFFFFF,
          Qt::AlignHCenter);
  k.cursor(dialog.right() - 20 - 18, dialog.bottom() + 2 - 18);
}

}  // namespace

FullDiskAccessIllustration::FullDiskAccessIllustration(int step, bool legacy, QWidget* parent)
    : QWidget(parent), step_(step), legacy_(legacy) {
  setObjectName(QStringLiteral("full-disk-access-illustration"));
  // The picture does not cover the whole widget, so Qt has to prepare the background before each
  // paint.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Runs once for each illustration and each status box, so it has to bear repeated calls.
  installAccessAccessibility();
  describe();
}

void FullDiskAccessIllustration::set(int step, bool legacy) {
  // Comes before the early return so that an unchanged picture still gets its name in the current
  // language.
  describe();
  if (step == step_ && legacy == legacy_) return;
  step_ = step;
  legacy_ = legacy;
  // Needed a second time, because the first call described the old step.
  describe();
  update();
}

void FullDiskAccessIllustration::setAspectRatio(double widthToHeight) {
  aspect_ = widthToHeight;
  QSizePolicy policy = sizePolicy();
  // A ratio of 0 or less turns height-for-width off again, and the layout then goes by the size
  // hint.
  policy.setHeightForWidth(aspect_ > 0);
  setSizePolicy(policy);
  updateGeometry();
}

// paint compares these names to choose the scene, so a name changed here must be changed there
// too. Any step outside 1 to 3 gives the reopen dialog, which is how step 4 gets its picture.
QString FullDiskAccessIllustration::drawing(int step, bool legacy) {
  switch (step) {
    case 1: return legacy ? QStringLiteral("legacyPrivacy") : QStringLiteral("modernPrivacy");
    case 2: return legacy ? QStringLiteral("legacyUnlock") : QStringLiteral("modernList");
    case 3: return legacy ? QStringLiteral("legacyTick") : QStringLiteral("modernSwitch");
    default: return QStringLiteral("reopenDialog");
  }
}

// Has the same cases and default as drawing, so that the spoken text fits the picture shown.
QString FullDiskAccessIllustration::description(int step, bool legacy) {
  switch (step) {
    case 1:
      return legacy ? QStringLiteral("System Preferences Security & Privacy on the Privacy tab with Full Disk Access highlighted.")
                    : QStringLiteral("System Settings with Privacy & Security selected and Full Disk Access highlighted.");
    case 2:
      return legacy ? QStringLiteral("The lock in the bottom-left corner of Security & Privacy.")
                    : QStringLiteral("The Full Disk Access list with tarnwell highlighted and the add button below the list.");
    case 3:
      return legacy ? QStringLiteral("The Full Disk Access list with tarnwell ticked.")
                    : QStringLiteral("tarnwell switched on in the list, with a Touch ID or password confirmation.");
    default: return QStringLiteral("A macOS dialog offering Quit & Reopen for tarnwell.");
  }
}

QRectF FullDiskAccessIllustration::frameIn(const QRectF& box) {
  // The smaller factor wins, so the whole frame fits and keeps its shape. A box twice as wide as
  // the frame but equally high gives a scale of 1, with the spare width split between both sides.
  const double scale = std::min(box.width() / kFrameWidth, box.height() / kFrameHeight);
  const QSizeF size(kFrameWidth * scale, kFrameHeight * scale);
  return QRectF(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(), size.height());
}

void FullDiskAccessIllustration::paint(QPainter& painter, const QRectF& box, int step, bool legacy, QStringList* drawn) {
  const QRectF fitted = frameIn(box);
  // An empty box, as before the first layout, has nothing to draw into and would lead to a scale
  // of zero.
  if (fitted.width() <= 0 || fitted.height() <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.translate(fitted.topLeft());
  // From here on the scenes work in frame units with the origin at the frame's top left corner,
  // whatever the widget's size.
  painter.scale(fitted.width() / kFrameWidth, fitted.height() / kFrameHeight);
  Canvas k(painter, drawn);
  const QRectF frame(0, 0, kFrameWidth, kFrameHeight);
  const QString name = drawing(step, legacy);
  if (name == u"modernPrivacy") modernPrivacy(k, stepArea(frame));
  else if (name == u"modernList") modernList(k, stepArea(frame));
  else if (name == u"modernSwitch") modernSwitch(k, stepArea(frame));
  else if (name == u"legacyPrivacy") legacyPrivacy(k, stepArea(frame));
  else if (name == u"legacyUnlock") legacyUnlock(k, stepArea(frame));
  else if (name == u"legacyTick") legacyTick(k, stepArea(frame));
  else reopenDialog(k, frame);
  // Gives the caller its painter back without the scaling and render hints set above.
  painter.restore();
}

int FullDiskAccessIllustration::heightForWidth(int width) const {
  // With a ratio of 1.6, a width of 320 gives 200. Without a ratio the frame's own proportions are
  // used.
  return aspect_ > 0 ? static_cast<int>(std::lround(width / aspect_)) : static_cast<int>(width * kFrameHeight / kFrameWidth);
}

QSize FullDiskAccessIllustration::sizeHint() const {
  return aspect_ > 0 ? QSize(320, heightForWidth(320)) : QSize(320, 200);
}

void FullDiskAccessIllustration::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, QRectF(rect()), step_, legacy_);
}

void FullDiskAccessIllustration::changeEvent(QEvent* event) {
  // A new language: the description and the drawn texts follow it.
  if (event->type() == QEvent::LocaleChange || event->type() == QEvent::LanguageChange) {
    describe();
    update();
  }
  QWidget::changeEvent(event);
}

void FullDiskAccessIllustration::describe() {
  // The prefix is joined on before translation, so the lookup is made with the whole sentence.
  const QString name = QStringLiteral("Illustration: ") + description(step_, legacy_);
  setAccessibleName(orvane::tr(name));
}

}  // namespace orvane
