/*
 * Builds photo findings in the map shape the controller stores, and opens a photos page whose
 * calls are recorded instead of carried out. SetUp opens the window and swaps lambdas into the
 * page's call table; each captures the fixture, so a click ends up in a counter or vector the test
 * can read. Calls that return a task answer at once from preset fields, or wait on a completer if
 * the test has set one. A test that changes the controller or the marks directly must call refresh
 * before reading the page; add does both.
 */
#pragma once
// Photo groups and members for the photos page's tests, and the page with
// its controller calls counted.

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

#include <optional>
#include <string>
#include <vector>

#include "media_fixture.hpp"
#include "orvane_app/photos/photos_page.hpp"

namespace orvane::testing {

struct MemberSpec {
  std::string id;
  std::int64_t bytes = 0;  // 0: unknown
  bool favorite = false;
  bool locked = false;  // "protected"
  bool suggested = false;
  std::vector<std::string> reasons{};
  std::string thumb{};
};

// Optional keys are left out rather than written as false or zero, so {.id = "a"} gives a map with
// assetId alone, and a size of 0 sets neither bytes nor bytesKnown.
inline Map member(const MemberSpec& s) {
  Map m{{"assetId", s.id}};
  if (s.bytes > 0) {
    m.set("bytesKnown", true);
    m.set("bytes", Value::int64(s.bytes));
  }
  if (s.favorite) m.set("favorite", true);
  if (s.locked) m.set("protected", true);
  if (s.suggested) m.set("suggestedKeep", true);
  if (!s.reasons.empty()) {
    platform::channel::List reasons;
    for (const std::string& r : s.reasons) reasons.emplace_back(r);
    m.set("reasons", Value(std::move(reasons)));
  }
  if (!s.thumb.empty()) m.set("thumbnailPath", s.thumb);
  return m;
}

inline Map group(const std::string& id, const std::string& category, std::vector<Map> members,
                 const std::string& action = "photoDelete", const std::string& title = "Group") {
  platform::channel::List list;
  platform::channel::List assets;
  for (Map& m : members) {
    // The id is copied before the next line moves the member away; swapping the two would read a
    // moved-from map. A member without an id contributes the text "null".
    assets.emplace_back(m.find("assetId") ? *m.find("assetId") : Value("null"));
    list.emplace_back(std::move(m));
  }
  return Map{{"id", id},     {"title", title},           {"category", category},         {"tier", "review"},
             {"action", action}, {"reason", "Engine reason"}, {"assetIds", Value(std::move(assets))}, {"members", Value(std::move(list))}};
}

class PhotosPageTest : public MediaPageTest {
 protected:
  PhotosPage* page = nullptr;
  std::vector<MacPhotoSource> sources;
  std::vector<bool> refreshes;
  std::vector<std::pair<QString, bool>> suggestions;  // group id, varied
  QSet<QString> suggestAnswer;
  bool suggestFails = false;
  std::optional<platform::ui::Completer<QSet<QString>>> suggestWait;
  std::vector<QStringList> deletions;
  std::optional<platform::ui::Completer<>> deleteWait;
  QStringList prepared;
  int scans = 0;

  // The co_return makes this a coroutine, so the exception goes to the task's promise, as a
  // failure met while awaiting, not as one thrown by an ordinary call.
  static platform::ui::Task<QSet<QString>> answer(QSet<QString> ids, bool fail) {
    if (fail) throw std::runtime_error("engine gone");
    co_return ids;
  }
  // Taking the completer by value keeps a copy in the coroutine frame, so the wait does not depend
  // on the fixture's optional staying set.
  static platform::ui::Task<QSet<QString>> waitFor(platform::ui::Completer<QSet<QString>> c) { co_return co_await c; }
  static platform::ui::Task<> waitOn(platform::ui::Completer<> c) { co_await c; }
  static platform::ui::Task<> done() { co_return; }

  void SetUp() override {
    MediaPageTest::SetUp();
    openPhotos();
  }
  void openPhotos(int width = 1200) {
    open(Destination::photos, width);
    page = PhotosPage::of(*window);
    PhotosCalls& calls = page->calls();
    calls.scan = [this](OrvaneController&) { ++scans; };
    calls.setMacPhotoSource = [this](OrvaneController&, MacPhotoSource s) { sources.push_back(s); };
    calls.refreshPhotoSuggestions = [this](OrvaneController&, bool varied) { refreshes.push_back(varied); };
    calls.suggestPhotoRemovals = [this](OrvaneController&, Map g, bool varied) {
      suggestions.emplace_back(Finding(g).id(), varied);
      return suggestWait ? waitFor(*suggestWait) : answer(suggestAnswer, suggestFails);
    };
    calls.prepareVideo = [this](OrvaneController&, const QString& id) { prepared << id; };
    calls.deletePhotos = [this](OrvaneController&, QStringList ids) {
      deletions.push_back(ids);
      return deleteWait ? waitOn(*deleteWait) : done();
    };
    refresh();
  }
  void add(Map finding) {
    controller.findings.upsert(std::move(finding));
    refresh();
  }
  PhotoGroupCard* card(const char* id) const { return page->groupCard(QString::fromLatin1(id)); }
  PhotoTile* tile(const char* groupId, std::size_t index) const { return card(groupId)->tiles().at(index); }
  // The frame's box around the bar is open.
  bool barOpen() const {
    auto* box = dynamic_cast<platform::ui::AnimatedHeight*>(bar()->parentWidget());
    return box && box->isOpen();
  }
  PhotoSelectionBar* bar() const { return window->findChild<PhotoSelectionBar*>(QStringLiteral("photo-selection-bar")); }
};

}  // namespace orvane::testing
