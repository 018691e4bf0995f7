#pragma once
// The last look at a cleanup before anything moves: the selected findings,
// sorted by how they will be cleaned, with one note per kind, and a way to
// drop items. It changes no file; dropping hands the item to the caller.
// Shown with open(); answer() is true for the action button, false for
// "Keep reviewing" or when the last item was dropped, and none when the
// dialog was closed another way.

#include <QDialog>
#include <QSet>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "orvane_core/models.hpp"

class QLabel;
class QPushButton;
class QScrollArea;

namespace orvane {

class CleanupReviewDialog : public QDialog {
 public:
  using FindingCallback = std::function<void(const Finding&)>;

  CleanupReviewDialog(std::vector<Map> items, std::int64_t selectedBytes, FindingCallback onReveal,
                      FindingCallback onRemove, QWidget* parent = nullptr);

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
  static Group groupOf(const Finding& finding);
  void rebuild();
  void fitToWindow();
  QWidget* itemEntry(const Finding& finding, bool last);
  void _remove(const Finding& finding);
  void toggleDetails(const QString& id);
  void finish(bool answer);

  std::vector<Map> given_;
  std::int64_t givenBytes_;
  FindingCallback onReveal_;
  FindingCallback onRemove_;
  QSet<QString> removed_;
  QSet<QString> open_;
  std::optional<bool> answer_;
  QLabel* count_;
  QLabel* size_;
  QScrollArea* scroll_;
  QPushButton* keep_;
  QPushButton* action_;
};

}  // namespace orvane
