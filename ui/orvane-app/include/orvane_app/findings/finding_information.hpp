#pragma once
// The details of one finding that open under its review row: status and
// recovery tags, the reason, the path, and the three actions the review
// allows on a single finding.

#include <QWidget>

#include <functional>

#include "orvane_core/models.hpp"

namespace orvane {

struct FindingActions {
  std::function<void(const QString& path)> reveal;
  std::function<void()> prepareScan;
  std::function<void(const Finding&)> exclude;
};

// The panel copies what it shows; the callbacks get a view over its own copy.
class FindingInformation : public QWidget {
 public:
  FindingInformation(const Finding& finding, bool busy, FindingActions actions, QWidget* parent = nullptr);
  // Enables "Always keep this item" only while nothing runs.
  void setBusy(bool busy);

 private:
  Map data_;
  FindingActions actions_;
};

}  // namespace orvane
