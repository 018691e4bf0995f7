#pragma once
// The cleanup review's scrolling list. The summary, the notes and the group
// headings are widgets of their own; each item is shown by an entry built
// only while its row is in sight, from a few entries that are bound to other
// items as the list scrolls. A row not yet in sight has a height estimated
// from the lengths of its texts; it is measured once it comes into sight,
// and the row at the top of the view stays where it is meanwhile.
//
// Tab walks the actions of the rows in order, bringing each row into sight,
// before it leaves the list; the entry that holds the focus is kept while it
// scrolls away.

#include <QAbstractScrollArea>
#include <QIcon>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/models.hpp"

namespace orvane {

class ReviewEntry;

// A map's entry when it is text, read in place: for what is read of every
// item of a long list. None for any other value or none.
const std::string* textIn(const Map& item, std::string_view key);

class ReviewEntryList : public QAbstractScrollArea {
 public:
  enum class Action { reveal, details, remove };
  // A row shows one of the list's own widgets or an item of the given list.
  struct Row {
    QWidget* block = nullptr;
    int item = -1;
  };

  // `items` must outlive the list; `expanded` tells whether an item shows its details.
  ReviewEntryList(const std::vector<Map>& items, std::function<bool(int)> expanded,
                  std::function<void(int, Action)> act, QWidget* parent = nullptr);
  ~ReviewEntryList() override;

  // The rows anew; rows that stay keep their place on screen and their heights.
  void setRows(std::vector<Row> rows);
  // An item's details opened or closed; or every item's.
  void itemChanged(int item);
  void allItemsChanged();
  // Lays out what is in sight now rather than at the next event.
  void layOutNow() { layoutRows(); }

  // The entry shown for an item, when its row is in sight.
  QWidget* entryOf(int item) const;
  // Where a row lies within the list's content, and the whole content's height.
  int rowTop(int row) const;
  int contentHeight() const;
  void scrollToRow(int row);

  QSize sizeHint() const override;

 protected:
  bool viewportEvent(QEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  bool focusNextPrevChild(bool next) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // What an unmeasured row is guessed from, at one width.
  struct Estimates {
    int collapsed = 0, expanded = 0;  // an entry whose texts each fit on one line
    int divider = 0;                  // what the divider under an entry adds
    int titleStep = 0, pathStep = 0, reasonStep = 0, reason = 0;
    double titleChar = 0, pathChar = 0, reasonChar = 0;
    int titleWidth = 1;
  };
  struct Lengths {
    bool known = false;
    int title = 0, path = 0, reason = 0;
  };

  // The row at the top of the view and how far into it the view begins, or
  // that the view shows the content's end; held while heights change.
  struct ViewTop {
    int row = 0;
    int offset = 0;
    bool atEnd = false;
  };
  ViewTop viewTop();
  void holdViewTop(const ViewTop& top);
  int rowWidth() const;
  void estimateAt(int width);
  int estimate(int row);
  int measure(int row);
  void recomputeTops();
  void updateRange();
  std::pair<int, int> rowsBetween(int top, int bottom) const;
  void layoutRows();
  void place(int first, int last);
  ReviewEntry* bindEntry(int row);
  void release(ReviewEntry* entry);
  ReviewEntry* entryHolding(const QWidget* widget) const;
  int rowOf(const QWidget* widget) const;
  // The row's actions that a keyboard reaches, in order, with the row in sight.
  std::vector<QWidget*> actionsOf(int row);
  bool focusRow(int row, bool first, Qt::FocusReason reason);
  bool leave(bool next);
  void setValueQuietly(int value);

  const std::vector<Map>& items_;
  std::function<bool(int)> expanded_;
  std::function<void(int, Action)> act_;
  std::vector<Row> rows_;
  std::vector<int> heights_;
  std::vector<char> measured_;
  std::vector<int> tops_;  // rows_.size() + 1: each row's top, then the content's end
  bool topsDirty_ = true;
  std::vector<int> rowOfItem_;  // -1 for an item in no row
  std::vector<Lengths> lengths_;
  int width_ = -1;  // the row width the heights hold for
  Estimates estimates_;
  bool laying_ = false;
  std::vector<ReviewEntry*> shown_;  // bound to an item whose row is in sight (or that holds the focus)
  std::vector<ReviewEntry*> spare_;
  ReviewEntry* probe_ = nullptr;  // measures the estimates, never shown
  Map probeItem_;
  QIcon expandIcon_, collapseIcon_;
};

}  // namespace orvane
