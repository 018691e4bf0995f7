#include "orvane_app/photo_compare/photo_compare_view.hpp"

#include "orvane_app/photo_compare/parts.hpp"

namespace orvane {

PhotoCompareView::PhotoCompareView(PhotoCompareArgs args, QWidget* parent)
    : QWidget(parent), args_(std::move(args)), current_(args_.startIndex), sharedZoom_(new compare::SharedZoom(this)) {}
PhotoCompareView::~PhotoCompareView() = default;
PhotoCompareView* PhotoCompareView::open(QWidget* over, PhotoCompareArgs args, std::function<void()> onClosed) {
  auto* view = new PhotoCompareView(std::move(args), over->window());
  view->onClosed_ = std::move(onClosed);
  view->setGeometry(over->window()->rect());
  view->show();
  return view;
}
void PhotoCompareView::dismiss() {
  hide();
  if (onClosed_) onClosed_();
  deleteLater();
}
void PhotoCompareView::refresh() {}
int PhotoCompareView::other() { return current_; }
bool PhotoCompareView::sideBySide() { return false; }
int PhotoCompareView::focused() { return current_; }
QTransform PhotoCompareView::sharedZoom() const { return {}; }
int PhotoCompareView::_defaultOther(int a) const { return a; }
void PhotoCompareView::_toggleMode() {}
void PhotoCompareView::_show(int) {}
void PhotoCompareView::_focusPane(bool) {}
void PhotoCompareView::onPageChanged(int) {}
void PhotoCompareView::onPageZoom(bool) {}
const Map& PhotoCompareView::member(int index) const { return args_.members.at(index); }
compare::ComparePager* PhotoCompareView::pager() const { return nullptr; }
compare::ComparePanes* PhotoCompareView::panes() const { return nullptr; }
QWidget* PhotoCompareView::details() const { return nullptr; }
void PhotoCompareView::paintEvent(QPaintEvent*) {}
bool PhotoCompareView::eventFilter(QObject*, QEvent*) { return false; }

}  // namespace orvane
