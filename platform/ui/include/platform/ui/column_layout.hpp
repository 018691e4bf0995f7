#pragma once
// A vertical box layout that keeps its heights for the last two widths it
// was asked about. A scroll area asks for the height at its width with and
// without the scroll bar in turn, and a box layout remembers only one
// width: every such pair would lay out a long page twice.

#include <QBoxLayout>

namespace platform::ui {

class ColumnLayout : public QVBoxLayout {
 public:
  using QVBoxLayout::QVBoxLayout;
  int heightForWidth(int width) const override;
  int minimumHeightForWidth(int width) const override;
  void invalidate() override;

 private:
  struct Heights {
    int width = -1;
    int height = 0;
    int minimum = 0;
  };
  const Heights& at(int width) const;
  mutable Heights heights_[2];
};

}  // namespace platform::ui
