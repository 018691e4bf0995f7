#pragma once
// The last look at a cleanup before anything moves: the selected findings,
// sorted by how they will be cleaned, with one note per kind, and a way to
// drop items. It changes no file; dropping hands the item to the caller.
// Shown with open(); answer() is true for the action button, false for
// "Keep reviewing" or when the last item was dropped, and none when the
// dialog was closed another way. However many items it is given, it builds
// entries only for the rows in sight.

#include <QDialog>
#include <QSet>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "orvane_core/models.hpp"

class QLabel;
class QPushButton;

namespace orvane {

class ReviewEntryList;

class CleanupReviewDialog : public QDialog {
 public:
  using FindingCallback = std::function<void(const Finding&)>;

  CleanupReviewDialog(std::vector<Map> items, std::int64_t selectedBytes, FindingCallback onReveal,
                      FindingCallback onRemove, QWidget* parent = nullptr);
  ~CleanupReviewDialog() override;

  std::optional<bool> answer() const { return answer_; }
  // The items not dropped, in the given order.
  std::vector<Finding> items() const;
  std::int64_t selectedBytes() const;
  QString actionLabel() const;

  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  enum class Group { trash, tool, review };
  static Group groupOf(const Map& item);
  // What the dialog keeps of each given item, read once.
  struct Given {
    QString id;
    QString category;
    std::int64_t bytes;
    Group group;
  };
  void rebuild();
  void syncSummary(const std::vector<std::pair<QString, std::int64_t>>& chips);
  void syncAllDetails();
  void fitToWindow();
  void _remove(const Finding& finding);
  void toggleDetails(int item);
  void toggleAll();
  void finish(bool answer);

  std::vector<Map> given_;
  std::vector<Given> info_;
  std::int64_t givenBytes_;
  FindingCallback onReveal_;
  FindingCallback onRemove_;
  QSet<QString> removed_;
  QSet<QString> open_;
  std::optional<bool> answer_;
  // Derived from the remaining items at each change.
  std::vector<int> remaining_;
  std::array<std::size_t, 3> groupCounts_{};
  std::int64_t remainingBytes_ = 0;
  std::size_t openRemaining_ = 0;
  QLabel* count_;
  QLabel* size_;
  ReviewEntryList* list_;
  QWidget* summary_ = nullptr;
  QWidget* chips_ = nullptr;
  QStringList chipTexts_;
  QPushButton* allDetails_ = nullptr;
  std::array<QLabel*, 3> notes_{};
  std::array<QLabel*, 3> headings_{};
  QPushButton* keep_;
  QPushButton* action_;
};

}  // namespace orvane
