/*
 * Gives Qt's accessibility layer custom interfaces for the painted access widgets and sends the
 * events that announce a change. Once installAccessAccessibility has registered the factory, Qt
 * calls it with an object that needs an interface, and the widget's dynamic type picks the role.
 * announceChange works apart from the factory: it reports to an optional process-wide observer,
 * then raises the events on the box.
 */
#include "access_accessibility.hpp"

#include <QAccessible>
#include <QAccessibleWidget>

#include <functional>

#include "orvane_app/access/full_disk_access_illustration.hpp"
#include "orvane_app/access/scan_access_page.hpp"

namespace orvane {
namespace {

// A picture: no children, so the texts drawn in it stay hidden.
class PictureInterface : public QAccessibleWidget {
 public:
  explicit PictureInterface(QWidget* w) : QAccessibleWidget(w, QAccessible::Graphic) {}
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

// A choice tile: a button that says whether it is the one selected.
class OptionInterface : public QAccessibleWidget {
 public:
  explicit OptionInterface(ScopeOption* w) : QAccessibleWidget(w, QAccessible::Button) {}
  // Read from the widget on each query, so no copy of the selection can go stale. The static_cast
  // holds because the constructor takes only a ScopeOption.
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    auto* option = static_cast<ScopeOption*>(widget());
    s.checkable = true;
    s.checked = option->selected();
    s.selectable = true;
    s.selected = option->selected();
    return s;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction()) static_cast<ScopeOption*>(widget())->click();
  }
};

// A null result lets Qt go on to other factories and its own defaults, so unrelated widgets keep
// their usual interfaces.
QAccessibleInterface* factory(const QString&, QObject* object) {
  if (auto* option = dynamic_cast<ScopeOption*>(object)) return new OptionInterface(option);
  if (auto* picture = dynamic_cast<FullDiskAccessIllustration*>(object)) return new PictureInterface(picture);
  if (auto* box = dynamic_cast<FullDiskAccessStatus*>(object)) return new QAccessibleWidget(box, QAccessible::Notification);
  return nullptr;
}

std::function<void(QWidget*)>& observer() {
  static std::function<void(QWidget*)> f;
  return f;
}

}  // namespace

void setAccessAnnouncementObserver(std::function<void(QWidget*)> f) { observer() = std::move(f); }

void installAccessAccessibility() {
  // The static's initialiser runs on the first call only, so repeated calls don't register the
  // factory again.
  static const bool installed = [] {
    QAccessible::installFactory(factory);
    return true;
  }();
  (void)installed;
}

void announceChange(QWidget* box) {
  // An empty std::function throws when called, hence the test first.
  if (observer()) observer()(box);
  QAccessibleEvent named(box, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&named);
  QAccessibleEvent alert(box, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

}  // namespace orvane
