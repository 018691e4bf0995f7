#pragma once
// The manual review's table: one row per finding in view, painted by a
// delegate over a list model, so that a hundred thousand rows cost only what
// is on screen. A row expands to the finding's details; a selectable row has a
// checkbox. The selection itself belongs to the caller (the controller).

#include <QAbstractListModel>
#include <QColor>
#include <QHash>
#include <QSet>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <vector>

#include "orvane_app/findings/finding_information.hpp"
#include "orvane_core/models.hpp"

class QCheckBox;
class QListView;
class QStackedLayout;
class QLabel;

namespace orvane {

enum class ReviewLayout { narrow, medium, wide };
ReviewLayout reviewLayoutFor(int width, double textScale);
// Half the window's height, between 300 and 560.
int reviewTableHeight(int windowHeight);

struct ReviewColumns {
  QRect check, categoryIcon, item, location, size, status, arrow;
};
ReviewColumns reviewColumns(const QRect& row, ReviewLayout layout, double textScale);

class ReviewModel : public QAbstractListModel {
 public:
  enum Role { KeyRole = Qt::UserRole + 1, DetailRole, SelectableRole };

  struct Entry {
    int finding;
    bool detail;
  };

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // Replaces the rows, by removed and inserted ranges where no details show;
  // answers whether the model was reset instead.
  bool setRows(std::vector<Finding> rows, std::vector<QString> ids, const QSet<QString>& expanded);
  const Finding& findingAt(int row) const { return rows_[static_cast<std::size_t>(entries_[static_cast<std::size_t>(row)].finding)]; }
  bool isDetail(int row) const { return entries_[static_cast<std::size_t>(row)].detail; }
  int rowOf(const QString& id, bool detail = false) const;
  const std::vector<Finding>& rows() const { return rows_; }
  const std::vector<QString>& ids() const { return ids_; }

 private:
  std::vector<Finding> rows_;
  std::vector<QString> ids_;
  std::vector<Entry> entries_;
};

class ReviewTable;

class ReviewDelegate : public QStyledItemDelegate {
 public:
  explicit ReviewDelegate(ReviewTable* table);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

 private:
  ReviewTable* table_;
};

class ReviewTable : public QWidget {
 public:
  struct Actions {
    std::function<void(const Finding&)> toggle;
    std::function<void(const std::vector<Finding>&)> selectMany;
    std::function<void(const std::vector<Finding>&)> deselectMany;
    FindingActions details;
  };

  explicit ReviewTable(Actions actions, QWidget* parent = nullptr);

  struct Input {
    std::vector<Finding> rows;
    QHash<QString, QColor> colors;
    QSet<QString> selected;
    bool busy = false;
    int windowHeight = 840;
    double textScale = 1.0;
    // The rows' ids and whether each is selectable, when the caller knows them.
    std::vector<QString> ids;
    std::vector<char> selectable;
  };
  void sync(Input input);

  ReviewLayout layout() const { return layout_; }
  bool busy() const { return busy_; }
  bool isSelected(const QString& id) const { return selected_.contains(id); }
  bool isExpanded(const QString& id) const { return expanded_.contains(id); }
  void toggleExpanded(const QString& id);
  QColor colorOf(const QString& category) const;
  double textScale() const { return textScale_; }
  const Actions& actions() const { return actions_; }

  QListView* list() const { return list_; }
  QCheckBox* selectAll() const { return selectAll_; }
  ReviewModel* model() const { return model_; }
  // Where a row and its checkbox are on the list's viewport (empty when not shown).
  QRect rowRect(const QString& id) const;
  QRect checkboxRect(const QString& id) const;
  bool showsEmptyState() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  void placeDetails();
  void onSelectAll();

  Actions actions_;
  ReviewModel* model_;
  ReviewDelegate* delegate_;
  QStackedLayout* stack_;
  QWidget* card_;
  QWidget* header_;
  QWidget* empty_;
  QCheckBox* selectAll_;
  QListView* list_;
  std::vector<Finding> selectable_;
  std::vector<QString> selectableIds_;
  QHash<QString, QColor> colors_;
  QSet<QString> selected_;
  QSet<QString> expanded_;
  QString detailsLanguage_;  // the language the open details were built in
  bool busy_ = false;
  double textScale_ = 1.0;
  int windowHeight_ = 840;
  ReviewLayout layout_ = ReviewLayout::medium;
};

// The text of a finding's Location cell.
QString reviewLocation(const Finding& finding);

}  // namespace orvane
