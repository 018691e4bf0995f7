/*
 * Exercises the bar that opens when photos are marked: its count and size, the confirmation its
 * remove button asks for, and what becomes of the marks when a removal is confirmed, cancelled,
 * refused or still running. Marks are put straight into the shell's state and shown by a refresh,
 * without clicking photos. Removal requests are read from deletions, except where a test routes
 * the page's deletePhotos call elsewhere.
 */
#include "orvane_app/photos/photos_page.hpp"
#include "photos_fixture.hpp"

namespace {

using namespace orvane;
using orvane::testing::group;
using orvane::testing::member;
using orvane::testing::PhotosPageTest;

class PhotoSelectionBarTest : public PhotosPageTest {
 protected:
  // Adds to the marks already set, so a second call widens the selection instead of replacing it.
  void mark(std::initializer_list<const char*> ids) {
    for (const char* id : ids) state()._selectedPhotos.insert(QString::fromLatin1(id));
    refresh();
  }
  // Settling afterwards gives the dialog time to appear before a test looks for it with
  // openDialog().
  void pressRemove() {
    QTest::mouseClick(bar()->removeButton(), Qt::LeftButton);
    settle();
  }
};

TEST_F(PhotoSelectionBarTest, CountsEveryMarkAndSizesEachIdOnce) {
  // The id a is listed in both groups at 2,000,000 bytes; adding it once per group would show 4.0
  // MB.
  add(group("one", "similar", {member({.id = "a", .bytes = 2'000'000}), member({.id = "b"})}));
  add(group("two", "duplicates", {member({.id = "a", .bytes = 2'000'000}), member({.id = "c", .bytes = 500'000})}));
  EXPECT_FALSE(barOpen());
  mark({"b"});
  ASSERT_TRUE(barOpen());
  EXPECT_EQ(bar()->countText(), QStringLiteral("1 selected"));
  EXPECT_TRUE(bar()->sizeText().isEmpty());  // no known size
  // Of the three marks only a has a known size: b carries none and gone is in no group. The count
  // still includes them, while the size comes from a alone.
  mark({"a", "gone"});
  EXPECT_EQ(bar()->countText(), QStringLiteral("3 selected"));
  EXPECT_EQ(bar()->sizeText(), QStringLiteral("About 2.0 MB"));
  screenshot(*window, QStringLiteral("photo_selection_bar"));
  // Unlisted ids go to the controller with the others, in marking order.
  pressRemove();
  platform::ui::ConfirmDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  QTest::mouseClick(dialog->actionButton(), Qt::LeftButton);
  settle();
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(deletions[0], (QStringList{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("gone")}));
  EXPECT_TRUE(state()._selectedPhotos.empty());
  EXPECT_FALSE(barOpen());
  mark({"c"});
  QTest::mouseClick(bar()->clearButton(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(state()._selectedPhotos.empty());
  EXPECT_FALSE(barOpen());
}

TEST_F(PhotoSelectionBarTest, TheConfirmationNamesTheCountAndTheDestination) {
  add(group("one", "similar", {member({.id = "a"}), member({.id = "b"})}));
  // The text is a fragment looked for among the dialog's labels, while the action must equal the
  // button's whole text.
  struct Case {
    MacPhotoSource source;
    std::initializer_list<const char*> marks;
    const char* title;
    const char* action;
    const char* text;
  } cases[] = {
      {MacPhotoSource::folders, {"a"}, "Remove 1 selected item?", "Move to Trash", "They will move to Trash"},
      {MacPhotoSource::library, {"a", "b"}, "Remove 2 selected items?", "Move to Recently Deleted", "If you use iCloud Photos"},
  };
  for (const Case& k : cases) {
    controller.macPhotoSource = k.source;
    // Cancelling leaves marks in place, so each case starts from an empty set and its count
    // depends on its own marks alone.
    state()._selectedPhotos.clear();
    mark(k.marks);
    pressRemove();
    platform::ui::ConfirmDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    const QString texts = labelTexts(dialog);
    EXPECT_TRUE(texts.contains(QString::fromUtf8(k.title))) << texts.toStdString();
    EXPECT_TRUE(texts.contains(QString::fromUtf8(k.text)));
    EXPECT_EQ(dialog->actionButton()->text(), QString::fromUtf8(k.action));
    if (k.source == MacPhotoSource::library) screenshot(*dialog, QStringLiteral("photo_removal_dialog"));
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);  // "Keep reviewing"
    settle();
    // Cancelling must neither send a removal nor drop a mark.
    EXPECT_TRUE(deletions.empty());
    EXPECT_EQ(state()._selectedPhotos.size(), static_cast<qsizetype>(k.marks.size()));
  }
  // While another dialog is open nothing is asked and nothing removed.
  state()._dialogOpen = true;
  pressRemove();
  EXPECT_EQ(openDialog(), nullptr);
  EXPECT_TRUE(deletions.empty());
}

TEST_F(PhotoSelectionBarTest, AKeptIdMakesTheControllerRefuseAndEveryMarkStays) {
  // Swaps the fixture's recording call for the one from photoControllerCalls(), so the refusal
  // comes from the controller and shows up in its error.
  page->calls().deletePhotos = photoControllerCalls().deletePhotos;
  add(group("one", "similar", {member({.id = "a"}), member({.id = "b"})}));
  controller.photoKeeps.insert(QStringLiteral("a"));
  mark({"a", "b"});
  pressRemove();
  QTest::mouseClick(openDialog()->actionButton(), Qt::LeftButton);
  settle();
  ASSERT_TRUE(controller.error.has_value());
  EXPECT_TRUE(controller.error->startsWith(QStringLiteral("A selected photo is protected or marked Always keep.")));
  // Only a is kept, yet b stays marked too: one kept id refuses the whole request.
  EXPECT_EQ(state()._selectedPhotos.values(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
}

TEST_F(PhotoSelectionBarTest, ADoublePressRemovesOnce) {
  add(group("one", "similar", {member({.id = "a"}), member({.id = "b"})}));
  mark({"a"});
  platform::ui::Completer<> wait;
  // The removal's answer hangs on this completer, which holds the page in its removing state until
  // wait.complete() is called below.
  deleteWait = wait;
  pressRemove();
  QTest::mouseClick(openDialog()->actionButton(), Qt::LeftButton);
  settle();
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_TRUE(page->removingPhotos());
  EXPECT_FALSE(bar()->removeButton()->isEnabled());
  // Neither the button nor a direct call asks again while the answer is out.
  pressRemove();
  // This call bypasses the disabled button, so the page itself has to turn down a second request
  // while the first is running.
  platform::ui::detach(page->confirmPhotoDelete({QStringLiteral("a")}));
  settle();
  EXPECT_EQ(openDialog(), nullptr);
  EXPECT_EQ(deletions.size(), 1u);
  wait.complete();
  settle();
  EXPECT_FALSE(page->removingPhotos());
  EXPECT_TRUE(state()._selectedPhotos.empty());
}

}  // namespace
