// Selection, the space target, exclusions and totals, as one table.

#include "controller_fixture.hpp"

namespace orvane::testing {
namespace {

// Tests the two containers behind the selection, then the controller's rules on top of them. The
// string set and the finding list are checked directly for order, change marks, lookup and the
// lifetime of removed entries, since pages cache by those marks. The selection rules follow as one
// table, in which each case fills a new controller, acts on it and compares the selected ids and
// the notice. The last tests cover the byte totals and the stored exclusions.
class Selection : public ControllerTest {};

// Decimal gigabytes, so 2 GB and 1 GB add up to the "3.0 GB" that a notice prints.
constexpr std::int64_t GB = 1000000000;

// Recommended by tier but a photo by category, which is the pair that separates automatic
// selection from selection by hand.
Map photoFinding(const std::string& id, std::int64_t bytes) {
  Map m = findingMap(id, bytes, "recommended", "photoDelete");
  m.set("category", Value("Similar photos"));
  return m;
}

// Removals are dropped from the order lazily; what is read must never show it.
TEST(StringSetOrder, RemovalsAndReinsertionsKeepInsertionOrder) {
  StringSet set;
  for (const char* v : {"a", "b", "c", "d"}) EXPECT_TRUE(set.insert(QString::fromLatin1(v)));
  EXPECT_TRUE(set.remove(QStringLiteral("b")));
  EXPECT_FALSE(set.remove(QStringLiteral("b")));
  // The size counts live entries only, even while a removed one may still wait in the order.
  EXPECT_EQ(set.size(), 3);
  EXPECT_EQ(set.values(), (QStringList{QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("d")}));
  EXPECT_TRUE(set.remove(QStringLiteral("a")));
  EXPECT_TRUE(set.insert(QStringLiteral("a")));  // back at the end, once
  EXPECT_TRUE(set.remove(QStringLiteral("d")));
  QStringList walked;
  // Iteration, values and toStdVector are each read while removed entries may be pending, as each
  // must skip them on its own.
  for (const QString& v : set) walked.push_back(v);
  EXPECT_EQ(walked, (QStringList{QStringLiteral("c"), QStringLiteral("a")}));
  EXPECT_EQ(set.toStdVector(), (std::vector<std::string>{"c", "a"}));
  // Reaches c, a by another route, with a removed x in front, so equality has to ignore what is
  // left of removed entries.
  StringSet other;
  other.insert(QStringLiteral("x"));
  other.insert(QStringLiteral("c"));
  other.remove(QStringLiteral("x"));
  other.insert(QStringLiteral("a"));
  EXPECT_TRUE(set == other);
  // The result counts what was really removed: c was present and "zz" was not, giving 1.
  EXPECT_EQ(set.removeAll({QStringLiteral("c"), QStringLiteral("zz")}), 1);
  EXPECT_EQ(set.values(), QStringList{QStringLiteral("a")});
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.values().isEmpty());
}

// Pages keep what they derived from a set or a finding while its revision
// or stamp stays; a change that leaves either in place would leave them stale.
TEST(ChangeMarks, EveryChangeMovesTheMarkAndNothingElseDoes) {
  StringSet set;
  std::uint64_t mark = set.revision();
  // Compares with the last mark and then takes the new one, so each step is judged on its own
  // change.
  const auto moved = [&] {
    const bool changed = set.revision() != mark;
    mark = set.revision();
    return changed;
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    bool changes;
  };
  // The steps share one set and depend on their order. By the time of clear the set is already
  // empty, after "remove all" took b, and clear is still expected to move the mark.
  const Step steps[] = {
      {"insert", [&] { set.insert("a"); }, true},       {"insert again", [&] { set.insert("a"); }, false},
      {"insert b", [&] { set.insert("b"); }, true},     {"remove", [&] { set.remove("a"); }, true},
      {"remove absent", [&] { set.remove("a"); }, false}, {"remove none", [&] { set.removeAll({"zz"}); }, false},
      {"remove all", [&] { set.removeAll({"b"}); }, true}, {"clear", [&] { set.clear(); }, true},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(moved(), step.changes) << step.name;
  }
  // A copy keeps the mark; a set left empty by a move takes one of its own.
  set.insert("c");
  StringSet copy = set;
  EXPECT_EQ(copy.revision(), set.revision());
  // The mark travels with the contents. The emptied source needs a different one, or a page that
  // cached under the old mark would take the empty set for the full one.
  StringSet taken = std::move(copy);
  EXPECT_EQ(taken.revision(), set.revision());
  EXPECT_TRUE(copy.empty());
  EXPECT_NE(copy.revision(), set.revision());

  FindingList list;
  list.upsert(findingMap("a", 1));
  list.upsert(findingMap("b", 2));
  const std::vector<std::uint64_t> first(list.stamps().begin(), list.stamps().end());
  list.upsert(findingMap("a", 3));  // replaced in place
  EXPECT_NE(list.stamps()[0], first[0]);
  EXPECT_EQ(list.stamps()[1], first[1]);
  // Removing a shifts b to place 0 with its stamp unchanged: stamps follow the finding, not the
  // place.
  list.removeIf([](const Finding& f) { return f.id() == "a"; });
  ASSERT_EQ(list.stamps().size(), 1u);
  EXPECT_EQ(list.stamps()[0], first[1]);
  const std::uint64_t last = list.stamps()[0];
  list.clear();
  // The same finding added after a clear gets a higher stamp, so the numbering must carry on
  // through a clear and not start again.
  list.upsert(findingMap("b", 2));
  EXPECT_GT(list.stamps()[0], last);  // never handed out twice
}

// The ids beside the views name the finding at each place, through
// replacements, removals and a clear; the index finds each by them.
TEST_F(Selection, EachPlacesIdNamesItsFinding) {
  FindingList list;
  // Checks the three ways to reach a finding against each other: the id list, the finding at that
  // place and the index from id to place.
  const auto expectParallel = [&list](std::vector<QString> ids) {
    ASSERT_EQ(list.ids().size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(list.ids()[i], ids[i]);
      EXPECT_EQ(list[i].id(), ids[i]);
      EXPECT_EQ(list.indexOf(ids[i]), i);
    }
  };
  for (const char* id : {"a", "b", "c", "d"}) list.upsert(findingMap(id, 1));
  // Replacing c must keep it at place 2 and not move it to the end.
  list.upsert(findingMap("c", 5));
  expectParallel({"a", "b", "c", "d"});
  // Closing the gaps moves b to 0 and d to 1, so the index has to be updated for the findings that
  // stayed as well.
  list.removeIf([](const Finding& f) { return f.id() == "a" || f.id() == "c"; });
  expectParallel({"b", "d"});
  EXPECT_FALSE(list.indexOf("a"));
  list.upsert(findingMap("e", 1));
  expectParallel({"b", "d", "e"});
  list.clear();
  expectParallel({});
  list.upsert(findingMap("a", 1));
  expectParallel({"a"});
}

// Thousands of ids, so that the index grows and its slots collide: each id
// is found at its place, and one that went or never came is not.
TEST_F(Selection, TheIndexFindsEveryIdThroughGrowthRemovalsAndAShrink) {
  FindingList list;
  std::vector<QString> expected;
  // Holds ids that must not be found, including the empty string; removed ids join it later.
  QStringList absent{QStringLiteral("never"), QString()};
  const auto expectIndexed = [&] {
    // An ASSERT in a lambda returns only from the lambda, so it stops this check early but not the
    // test.
    ASSERT_EQ(list.size(), static_cast<qsizetype>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(list.indexOf(expected[i]), i) << i;
    for (const QString& id : absent) EXPECT_FALSE(list.indexOf(id)) << id.toStdString();
  };
  for (int n = 0; n < 5000; ++n) {
    expected.push_back(QStringLiteral("gone-") + QString::number(n));
    list.upsert(findingMap(expected.back().toStdString().c_str(), n));
  }
  list.upsert(findingMap("gone-17", 1));  // replaced in place
  expectIndexed();
  // Skips the five characters of "gone-" and removes each number divisible by 3. That takes 1667
  // of the 5000 ids, and gone-17, replaced just before, stays.
  list.removeIf([](const Finding& f) { return f.id().mid(5).toInt() % 3 == 0; });
  std::erase_if(expected, [](const QString& id) { return id.mid(5).toInt() % 3 == 0; });
  absent << QStringLiteral("gone-0") << QStringLiteral("gone-3") << QStringLiteral("gone-4998");
  expectIndexed();
  // Shrinking may change the storage but no place, and the index must go on accepting new ids
  // afterwards.
  list.shrink();
  expectIndexed();
  for (const char* id : {"late-a", "late-b", "gone-5000"}) {
    expected.push_back(QString::fromLatin1(id));
    list.upsert(findingMap(id, 1));
  }
  expectIndexed();
}

// A view taken before a removal reads its finding until the removed ones are
// released (after the window has synced); each removal is counted once.
TEST_F(Selection, RemovedFindingsStayReadableUntilReleased) {
  FindingList list;
  for (const char* id : {"a", "b", "c"}) list.upsert(findingMap(id, 1));
  // Copies the views out of the list, so the checks below read findings the list itself no longer
  // shows.
  const std::vector<Finding> taken(list.begin(), list.end());
  EXPECT_EQ(list.removeIf([](const Finding& f) { return f.id() == "b"; }), 1u);
  // A pass that matches nothing returns 0 and leaves the removal count alone.
  EXPECT_EQ(list.removeIf([](const Finding&) { return false; }), 0u);
  EXPECT_EQ(list.removals(), 1u);
  list.clear();
  list.clear();
  // The count is of removals that took something, not of findings: one for b, one for the first
  // clear, none for the clear of an empty list.
  EXPECT_EQ(list.removals(), 2u);
  EXPECT_EQ(taken[0].id(), "a");
  EXPECT_EQ(taken[1].id(), "b");
  EXPECT_EQ(taken[2].id(), "c");
  // After this call the earlier views must not be read any more; the test looks only at a finding
  // added later.
  list.releaseRemoved();
  list.upsert(findingMap("d", 1));
  EXPECT_EQ(list[0].id(), "d");
}

TEST_F(Selection, TheCasesOfTheSelectionRules) {
  struct Case {
    const char* name;
    std::vector<Map> findings;
    std::function<void(OrvaneController&)> act;
    QStringList selected;
    std::optional<QString> notice = std::nullopt;
  };
  // Finds the place by id when the case runs. The result is dereferenced, so the id must be among
  // the case's findings.
  auto toggle = [](const char* id) {
    return [id](OrvaneController& c) { c.toggle(c.findings[*c.findings.indexOf(id)]); };
  };
  // The target cases take recommended items largest first until the default 10 GB is reached: 8
  // alone falls short, 8 and 5 make 13, and the half gigabyte stays out. The selection keeps that
  // order, l before s.
  const std::vector<Case> cases = {
      {"a protected finding", {findingMap("p", 5, "protected")}, toggle("p"), {}},
      {"an unreadable finding", {findingMap("u", 5, "unreadable")}, toggle("u"), {}},
      {"a guide action", {findingMap("g", 5, "review", "guide")}, toggle("g"), {}},
      {"a none action", {findingMap("n", 5, "recommended", "none")}, toggle("n"), {}},
      {"a review item", {findingMap("r", 5, "review", "tool")}, toggle("r"), {"r"}},
      {"toggled twice", {findingMap("a", 5)},
       [](OrvaneController& c) {
         c.toggle(c.findings[0]);
         c.toggle(c.findings[0]);
       },
       {}},
      {"an excluded finding", {findingMap("a", 5, "recommended", "trash", "/x")},
       [](OrvaneController& c) {
         // Exclusion goes by path, so the set holds "/x" and not the finding's id.
         c.excluded.insert("/x");
         c.toggle(c.findings[0]);
       },
       {}},
      {"a cleaned finding", {findingMap("a", 5)},
       [](OrvaneController& c) {
         c.removed.insert("a");
         c.toggle(c.findings[0]);
       },
       {}},
      {"while busy", {findingMap("a", 5)},
       [](OrvaneController& c) {
         // While a scan runs, toggling, selecting many and selecting the recommended items all
         // leave the selection empty.
         c.workState = WorkState::scanning;
         c.toggle(c.findings[0]);
         c.selectMany(c.findings);
         c.selectRecommended();
       },
       {}},
      {"excluding a selected finding, also while scanning", {findingMap("a", 5, "recommended", "trash", "/x")},
       [](OrvaneController& c) {
         // Selected before the state turns busy, as a toggle would have no effect later. Excluding
         // still works during the scan and takes the finding out of the selection too.
         c.toggle(c.findings[0]);
         c.workState = WorkState::scanning;
         c.exclude(c.findings[0]);
         EXPECT_TRUE(c.visibleFindings().empty());
       },
       {}},
      {"a path shared with an excluded finding",
       {findingMap("a", 5, "recommended", "trash", "/same"), findingMap("b", 5, "recommended", "trash", "/same"),
        findingMap("c", 5)},
       [](OrvaneController& c) {
         // Excluding a stores the path it shares with b, so b becomes unselectable without being
         // named.
         c.exclude(c.findings[0]);
         c.exclude(c.findings[2]);  // no path: excluded by its id
         EXPECT_EQ(c.excluded.values(), (QStringList{"/same", "c"}));
         c.selectMany(c.findings);
       },
       {}},
      {"selectMany skips what it cannot select",
       {findingMap("a", 5), findingMap("p", 5, "protected"), photoFinding("ph", 5)},
       [](OrvaneController& c) { c.selectMany(c.findings); }, {"a", "ph"}},
      {"a target of 10 GB over 8 and 5 GB", {findingMap("s", 5 * GB), findingMap("l", 8 * GB), findingMap("t", GB / 2)},
       [](OrvaneController& c) { c.selectTarget(); }, {"l", "s"},
       QStringLiteral("A selection for your target is ready to review.")},
      {"a target beyond the recommended items", {findingMap("a", 2 * GB), findingMap("b", GB)},
       [](OrvaneController& c) { c.selectTarget(); }, {"a", "b"},
       QStringLiteral("Recommended items provide 3.0 GB. Review other items to reach your target.")},
      {"a target of 0", {findingMap("a", 2 * GB)},
       [](OrvaneController& c) {
         // A target of 0 is met before anything is picked, so the notice is the one for success.
         c.targetGigabytes = 0;
         c.selectTarget();
       },
       {}, QStringLiteral("A selection for your target is ready to review.")},
      {"automatic selections skip photos and review items",
       {findingMap("a", GB), photoFinding("ph", 9 * GB), findingMap("r", 9 * GB, "review")},
       [](OrvaneController& c) {
         // Only a is picked although the photo and the review item are far larger, and the notice
         // therefore speaks of 1.0 GB.
         c.selectTarget();
         EXPECT_EQ(c.selected.values(), QStringList{"a"});
         c.toggle(c.findings[2]);
         // Replaces the selection instead of adding to it: the review item toggled by hand is gone
         // afterwards, while the notice from the target stays.
         c.selectRecommended();
       },
       {"a"}, QStringLiteral("Recommended items provide 1.0 GB. Review other items to reach your target.")},
      {"clearing", {findingMap("a", 5), findingMap("b", 5)},
       [](OrvaneController& c) {
         c.selectMany(c.findings);
         // A span of length one, so only a is deselected and b must remain.
         c.deselectMany(std::span<const Finding>(c.findings.view().subspan(0, 1)));
         EXPECT_EQ(c.selected.values(), QStringList{"b"});
         c.clearSelection();
       },
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OrvaneController& c = make();
    for (const Map& f : k.findings) c.findings.upsert(f);
    k.act(c);
    EXPECT_EQ(c.selected.values(), k.selected);
    // Compared in every case, so one that names no notice also proves that none was set.
    EXPECT_EQ(c.notice, k.notice);
  }
}

TEST_F(Selection, TotalsCountWhatTheyShould) {
  OrvaneController& c = make();
  Map noBytes = findingMap("nobytes", 0);
  // Removes the key entirely, since a missing size is not the same input as a size of 0.
  noBytes.erase("bytes");
  for (const Map& f : {findingMap("a", 100), findingMap("r", 40, "review"), photoFinding("ph", 1000),
                       findingMap("p", 7, "protected"), noBytes, findingMap("gone", 3)})
    c.findings.upsert(f);
  c.removed.insert("gone");
  EXPECT_EQ(c.visibleFindings().size(), 4u);
  // 100 and 40 make 140: the review item counts, while the photo, the protected item and the
  // removed one do not. The quick clean leaves out the review item as well and comes to 100.
  EXPECT_EQ(c.foundBytes(), 140);
  EXPECT_EQ(c.quickCleanBytes(), 100);
  c.selectMany(c.findings);
  // 100, 40 and 1000: photos count once selected, and the protected item could not be.
  EXPECT_EQ(c.selectedBytes(), 1140);
  // a selected finding whose tier turned protected still counts
  c.findings.upsert(findingMap("a", 100, "protected"));
  // Now that a is protected only the review item's 40 is left as found, while the selected total
  // does not change.
  EXPECT_EQ(c.foundBytes(), 40);
  EXPECT_EQ(c.selectedBytes(), 1140);
}

TEST_F(Selection, ExclusionsAreStoredAndResetRemovesTheKey) {
  OrvaneController& c = started();
  c.findings.upsert(findingMap("a", 5, "recommended", "trash", "/x"));
  c.exclude(c.findings[0]);
  EXPECT_EQ(c._preferences->get_strings("excluded"), std::vector<std::string>{"/x"});
  c.resetExclusions();
  // A reset deletes the key and does not store an empty list.
  EXPECT_FALSE(c._preferences->contains("excluded"));
  // Set to zero so that only the second reset is counted; it has nothing left to clear but still
  // notifies once.
  notifications = 0;
  c.resetExclusions();
  EXPECT_EQ(notifications, 1);
  EXPECT_TRUE(c.excluded.empty());
}

}  // namespace
}  // namespace orvane::testing
