#pragma once
// Small building blocks of the findings review: labels that never read their
// text as markup, a one-line label cut with an ellipsis, a wrapping row, and
// icon-font glyphs as button icons.

#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QString>

#include <vector>

#include "orvane_app/theme.hpp"

namespace orvane {

// Glyphs of the icon font that the review's buttons use.
namespace glyph {
constexpr char32_t kFolderOpen = 0xe2c8;
constexpr char32_t kExpand = 0xe5cf;
constexpr char32_t kCollapse = 0xe5ce;
constexpr char32_t kRemove = 0xe15d;
constexpr char32_t kCleaning = 0xf0ff;
constexpr char32_t kShield = 0xe9e0;
constexpr char32_t kRadar = 0xf04e;
constexpr char32_t kBack = 0xe5c4;
constexpr char32_t kPrevious = 0xe5cb;
constexpr char32_t kNext = 0xe5cc;
constexpr char32_t kCheck = 0xe5ca;
constexpr char32_t kInfo = 0xe88e;
constexpr char32_t kBin = 0xe92e;
constexpr char32_t kSearch = 0xe8b6;
constexpr char32_t kClose = 0xe5cd;
constexpr char32_t kFolder = 0xe2c7;
constexpr char32_t kDropDown = 0xe5c5;
}  // namespace glyph

QIcon glyphIcon(char32_t code, QColor color, int size = 16);
QString glyphText(char32_t code);

// A label whose text is always plain: a file named "<img src=…>" shows as typed.
QLabel* plainLabel(const QString& text, const theme::TextStyle& style, QWidget* parent = nullptr,
                   bool wrap = true);
void applyStyle(QWidget* widget, const theme::TextStyle& style);

// One line of plain text, cut with an ellipsis at the end when too narrow.
class ElidedLabel : public QWidget {
 public:
  ElidedLabel(QString text, const theme::TextStyle& style, QWidget* parent = nullptr);
  QString text() const { return text_; }
  void setText(const QString& text);
  QString shownText() const;
  void setColor(QColor color);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QColor color_;
};

// Items left to right, wrapping onto further lines.
class FlowLayout : public QLayout {
 public:
  FlowLayout(int horizontalSpacing, int verticalSpacing, QWidget* parent = nullptr);
  ~FlowLayout() override;
  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;
  void setRightAligned(bool right) { right_ = right; }

 private:
  int place(const QRect& rect, bool apply) const;
  std::vector<QLayoutItem*> items_;
  int hSpace_;
  int vSpace_;
  bool right_ = false;
};

enum class ButtonKind { filled, outlined, text };
// A push button styled as the theme's filled, outlined or text button.
QPushButton* themedButton(const QString& label, ButtonKind kind, QWidget* parent = nullptr,
                          char32_t icon = 0, QRgb background = theme::kBrandBlue);

QWidget* divider(QWidget* parent = nullptr);

}  // namespace orvane
