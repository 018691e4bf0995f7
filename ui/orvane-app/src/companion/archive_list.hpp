#pragma once
// The archive card's rows painted by one widget: a title, a line and two
// text buttons per row. Each row keeps its one-line widths and its heights
// at the last two widths, so a frame paints only the rows it shows, a busy
// flip only changes colours, and a layout that tries another width lays
// out only the rows that wrap there. The buttons are hit areas with their
// own focus, keys and accessible interfaces, as push buttons would have.

#include <QStaticText>
#include <QWidget>

#include <functional>
#include <vector>

#include "orvane_app/companion_page.hpp"

namespace orvane {

class ArchiveList : public QWidget {
 public:
  explicit ArchiveList(QWidget* parent = nullptr);
  ~ArchiveList() override;

  struct Texts {
    QString title;
    QString line;
    friend bool operator==(const Texts&, const Texts&) = default;
  };
  // Rows whose texts did not change keep their layout.
  void setRows(std::vector<Texts> rows);
  void setButtonTexts(const QString& reveal, const QString& copy);
  void setActive(bool active);
  // Called with the row and the button a click or a key pressed.
  void setOnAction(std::function<void(int, ArchiveBrowser::RowAction)> f) { onAction_ = std::move(f); }

  int count() const { return static_cast<int>(rows_.size()); }
  const Texts& texts(int row) const { return rows_[static_cast<std::size_t>(row)].texts; }
  QString buttonText(ArchiveBrowser::RowAction which) const;
  bool active() const { return active_; }
  QRect buttonRect(int row, ArchiveBrowser::RowAction which) const;
  QRect titleRect(int row) const;
  QRect lineRect(int row) const;
  // The button that has the keyboard focus (row * 2 + which), or -1.
  int focusedSlot() const { return hasFocus() ? focus_ : -1; }
  void press(int row, ArchiveBrowser::RowAction which);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  // A row's text heights at one width.
  struct Fit {
    int width = -1;
    int title = 0;
    int line = 0;
  };
  struct Row {
    Texts texts;
    QStaticText title;
    QStaticText line;
    // One-line widths, measured once: a row that fits needs no layout at
    // any width it fits in.
    int titleAdvance = 0;
    int lineAdvance = 0;
    // The two widths measured last; layouts ask for the width with and
    // without a scroll bar in turn.
    Fit fits[2];
    int titleHeight = 0;
    int lineHeight = 0;
  };
  const Fit& fitFor(Row& row, int width) const;
  // Heights and tops of every row at `width`.
  void layoutFor(int width) const;
  int rowAt(int y) const;
  int slotAt(QPoint point) const;
  void focusSlot(int slot);
  void revealSlot(int slot);

  mutable std::vector<Row> rows_;
  mutable std::vector<int> tops_;  // rows_.size() + 1 entries
  mutable int layoutWidth_ = -1;
  mutable bool dirty_ = true;
  QStaticText reveal_, copy_;
  QSize revealSize_, copySize_;
  bool active_ = true;
  int focus_ = 0;
  int pressed_ = -1;
  std::function<void(int, ArchiveBrowser::RowAction)> onAction_;
};

}  // namespace orvane
