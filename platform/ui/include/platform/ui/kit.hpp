#pragma once
// The widget kit of the window: painted cards with shadows, a wrapping flow
// layout, a switch, spinners and thin progress lines, banners, expandable
// sections, elided and line-height labels, a cross-fading page stack, an
// animated height box and the confirmation dialog. Every animation runs on
// Motion's clock and shows its end at once while animations are disabled,
// unless it is told to ignore that setting.

#include <QAbstractButton>
#include <QColor>
#include <QDialog>
#include <QLayout>
#include <QPixmap>
#include <QPointer>
#include <QProxyStyle>
#include <QStaticText>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <vector>

#include "platform/ui/animation.hpp"
#include "platform/ui/async.hpp"

class QLabel;
class QVBoxLayout;
class QPushButton;

namespace platform::ui {

// Repaints (and relayouts, when asked) its widget on a frame timer while
// one of its animated values runs.
class FrameTicker {
 public:
  FrameTicker(QWidget* widget, bool relayout = false);
  // Starts ticking; it stops itself once `running` answers false.
  void start(std::function<bool()> running);

 private:
  QTimer timer_;
  std::function<bool()> running_;
};

struct Shadow {
  QColor color;
  QPointF offset;
  double blur = 0;
};

// A rounded surface with an optional border, gradient and soft shadow. Its
// body layout sits inside the padding; the shadow gets room of its own
// outside the surface.
class Card : public QWidget {
 public:
  explicit Card(QWidget* parent = nullptr);
  QVBoxLayout* body() const { return body_; }
  void setRadius(double radius);
  void setPadding(int padding);
  void setBackground(QColor color);
  // A diagonal gradient from top left to bottom right.
  void setGradient(QColor from, QColor to);
  void setBorder(QColor color, double width);
  void setShadow(std::optional<Shadow> shadow);
  QRectF surface() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void margins();
  QVBoxLayout* body_;
  double radius_ = 20;
  int padding_ = 24;
  QColor background_ = Qt::white;
  std::optional<std::pair<QColor, QColor>> gradient_;
  QColor border_;
  double borderWidth_ = 0;
  std::optional<Shadow> shadow_;
};

// Lays items left to right and wraps them onto new rows; each row's items
// are centred vertically within the row.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int hSpacing = 8, int vSpacing = 8);
  ~FlowLayout() override;
  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  int place(const QRect& rect, bool apply) const;
  std::vector<QLayoutItem*> items_;
  int hSpacing_;
  int vSpacing_;
};

// An on/off switch; Space toggles it like any button.
class Switch : public QAbstractButton {
 public:
  explicit Switch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {40, 24}; }
  // Where the thumb is drawn, 0 (off) to 1 (on).
  double thumb() const { return thumb_.value(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void checkStateSet() override;
  void nextCheckState() override;

 private:
  void follow();
  AnimatedValue thumb_;
  FrameTicker ticker_;
};

// A spinning arc of an indeterminate wait; still while animations are off.
class Spinner : public QWidget {
 public:
  explicit Spinner(int diameter = 18, QColor color = QColor(0xFF007AFF), QWidget* parent = nullptr);
  QSize sizeHint() const override { return {diameter_, diameter_}; }
  bool spinning() const { return timer_.isActive(); }

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  int diameter_;
  QColor color_;
  QTimer timer_;
};

// A thin bar with rounded ends: determinate at a fraction, or an
// indeterminate sweep.
class ProgressLine : public QWidget {
 public:
  explicit ProgressLine(int thickness = 4, QWidget* parent = nullptr);
  // nullopt: indeterminate.
  void setValue(std::optional<double> fraction);
  std::optional<double> target() const { return determinate_ ? std::optional(fill_.target()) : std::nullopt; }
  double shown() const { return fill_.value(); }
  // A change of the fraction runs over `durationMs` with `curve`; with
  // `always`, also while animations are disabled.
  void setTransition(int durationMs, QEasingCurve curve, bool always = false);
  void setColors(QColor bar, QColor track);
  bool indeterminate() const { return !determinate_; }
  QSize sizeHint() const override { return {120, thickness_}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void sweep();
  int thickness_;
  bool determinate_ = false;
  bool always_ = false;
  AnimatedValue fill_;
  QColor bar_ = QColor(0xFF007AFF);
  QColor track_ = QColor::fromRgba(0x1A007AFF);
  FrameTicker ticker_;
  QTimer sweep_;
};

// Text that wraps onto at most `maxLines` lines (0: no limit), the last one
// cut with an ellipsis, at `lineHeight` times the font's line spacing (0:
// the font's own), and no wider than `maxTextWidth` (0: no limit). When the
// text is cut, pointing at it shows the whole text as a tooltip.
class Label : public QWidget {
 public:
  explicit Label(const QString& text = {}, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  void setMaxLines(int lines);
  void setLineHeight(double factor);
  void setMaxTextWidth(int width);
  void setColor(QColor color);
  void setAlignment(Qt::Alignment alignment);
  // The lines as drawn at the current width.
  QStringList lines() const;
  bool elided() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent*) override;
  bool event(QEvent*) override;

 private:
  struct Laid {
    QStringList lines;
    bool elided = false;
  };
  // The lines at `width`, laid out once per width and text: paints and
  // size queries ask again and again.
  const Laid& lay(int width) const;
  void forgetLayout();
  double lineStep() const;
  // The two widths asked last (the natural one and the one given, as a
  // rule), and the lines of the last paint, prepared for painting.
  struct LaidAt {
    int width = -1;
    Laid laid;
  };
  mutable LaidAt laid_[2];
  mutable int nextLaid_ = 0;
  int drawnWidth_ = -1;
  std::vector<QStaticText> drawn_;
  QString text_;
  int maxLines_ = 0;
  double lineHeight_ = 0;
  int maxTextWidth_ = 0;
  QColor color_;
  Qt::Alignment alignment_ = Qt::AlignLeft;
};

// One line cut with an ellipsis.
class ElidedLabel : public Label {
 public:
  explicit ElidedLabel(const QString& text = {}, int maxLines = 1, QWidget* parent = nullptr);
};

// Wrapped text at a proportional line height (1.5 of the theme's body).
class LineHeightLabel : public Label {
 public:
  explicit LineHeightLabel(const QString& text = {}, double lineHeight = 1.5, QWidget* parent = nullptr);
};

// Shows one child at a time; a change draws the old child over the new one,
// fading out over the transition, so the two cross-fade.
class CrossFadeStack : public QWidget {
 public:
  explicit CrossFadeStack(QWidget* parent = nullptr);
  void setDuration(int durationMs) { duration_ = durationMs; }
  // Adds the child when it is new. The duration is 0 while animations are
  // disabled.
  void setCurrent(QWidget* child);
  QWidget* current() const { return current_; }
  bool fading() const;
  double fadeOpacity() const { return 1.0 - fade_.value(); }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  class Veil;
  int duration_ = 260;
  QPointer<QWidget> current_;
  std::vector<QPointer<QWidget>> children_;
  AnimatedValue fade_;
  Veil* veil_;
  FrameTicker ticker_;
};

// A box whose height follows its child's wanted height, animated; with the
// child closed it is 0 high. The child is clipped while the height runs.
class AnimatedHeight : public QWidget {
 public:
  AnimatedHeight(QWidget* child, int durationMs = 220, QWidget* parent = nullptr);
  void setOpen(bool open);
  bool isOpen() const { return open_; }
  int shownHeight() const;
  QWidget* child() const { return child_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Takes a change of the child's size.
  void refresh();

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int wanted() const;
  QWidget* child_;
  bool open_ = true;
  AnimatedValue height_;
  FrameTicker ticker_;
};

// A titled header that opens and closes its body, the body's height animated.
class ExpandableSection : public QWidget {
 public:
  ExpandableSection(const QString& title, QWidget* body, bool open = false, QWidget* parent = nullptr);
  QAbstractButton* header() const { return header_; }
  bool isOpen() const { return box_->isOpen(); }
  void setOpen(bool open);
  void setTitle(const QString& title);

 private:
  QAbstractButton* header_;
  AnimatedHeight* box_;
};

// A full-width banner: a glyph, a message and a small close cross.
class MessageBar : public QWidget {
 public:
  struct Style {
    QColor background;
    QColor text;
    QColor icon;
  };
  MessageBar(QWidget* parent = nullptr);
  // `glyph` is drawn in `iconFont`.
  void set(const QString& glyph, const QFont& iconFont, const QString& text, Style style);
  QString text() const;
  QAbstractButton* closeButton() const { return close_; }
  void onClose(std::function<void()> callback) { onClose_ = std::move(callback); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QLabel* icon_;
  Label* text_;
  QAbstractButton* close_;
  QColor background_;
  std::function<void()> onClose_;
};

struct ConfirmOptions {
  QString title;
  QWidget* content = nullptr;  // taken by the dialog
  QString cancelLabel;
  QString actionLabel;
  QColor actionColor = QColor(0xFF007AFF);
  int contentWidth = 480;
};

// The modal confirmation: a scrim over the parent's window with a centred
// panel. It is opened with QDialog::open(), never a nested event loop, and
// a press on the scrim, Escape or closing it rejects it.
class ConfirmDialog : public QDialog {
 public:
  ConfirmDialog(QWidget* parent, ConfirmOptions options);
  QWidget* panel() const { return panel_; }
  QPushButton* actionButton() const { return action_; }
  QPushButton* cancelButton() const { return cancel_; }

 protected:
  void mousePressEvent(QMouseEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  QWidget* panel_;
  QPushButton* cancel_;
  QPushButton* action_;
};

// Opens a ConfirmDialog over `parent` and completes with true only when the
// action button was pressed.
Task<bool> confirm(QWidget* parent, ConfirmOptions options);

// Tooltips wake after `delayMs`.
class ToolTipDelayStyle : public QProxyStyle {
 public:
  explicit ToolTipDelayStyle(int delayMs) : delay_(delayMs) {}
  int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                QStyleHintReturn* returnData = nullptr) const override;

 private:
  int delay_;
};

}  // namespace platform::ui
