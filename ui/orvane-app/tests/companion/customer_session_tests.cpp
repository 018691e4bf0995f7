// The customer-session card, the consent and finish dialogs and the
// companion page's finish, on real widgets over the real controller, with
// a scripted folder panel and host.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include "../findings/findings_fixture.hpp"
#include "../page_fixture.hpp"
#include "page_host.hpp"
#include "orvane_app/customer_session.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"
#include "tarnwell/qt_test.hpp"

namespace orvane::testing {
namespace {

using tarnwell::qt_test::drain_events;
using tarnwell::qt_test::run_until;

// Sixty-four times one letter: long enough for a device id and easy to tell apart in a list of
// revoked devices.
const QString kDeviceA(64, u'a');
const QString kDeviceB(64, u'b');

// Opens the window on the settings page, where the card is, with a host made but not started.
// Tests act through the card and the dialogs, then read the controller and the host to see what
// really happened.
class CustomerSessionTest : public PageTest {
 protected:
  // Holds each host the controller's factory made, oldest first, so a test can also tell that no
  // new one was made. The pointers are borrowed; the hosts themselves belong to the controller's
  // side.
  std::vector<PageHost*> hosts;
  // The folder the scripted panel answers with. Sessions are expected in a folder of their own
  // inside it.
  QString chosen;

  void SetUp() override {
    open(Destination::settings, [this](OrvaneController::Options& options) {
      options.newHost = [this](CompanionHost::Compressor) {
        auto made = std::make_unique<PageHost>();
        hosts.push_back(made.get());
        return made;
      };
    });
    chosen = folder.path() + QStringLiteral("/Backups");
    native.answer("chooseFolder", Value(Map{{"path", chosen.toStdString()}}));
    // Made here so that host() has something to return from the start. Tests that need it running
    // call startHost themselves.
    controller->host = controller->_newHost();
    refresh();
  }
  // The newest host. It relies on SetUp having made one, since back() on an empty list is
  // undefined.
  PageHost* host() const { return hosts.back(); }
  CustomerSessionCard* card() const { return window->findChild<CustomerSessionCard*>(QStringLiteral("customer-session-card")); }
  // Finds an open dialog by object name. A closed one may still exist for a while as a child of
  // the window, so a hidden dialog counts as none.
  platform::ui::ConfirmDialog* dialog(const char* name) const {
    auto* found = window->findChild<platform::ui::ConfirmDialog*>(QString::fromLatin1(name));
    return found && found->isVisible() ? found : nullptr;
  }
  // Runs events until the dialog is up. On a timeout it records the failure but returns null, so
  // callers still check the pointer before they use it.
  platform::ui::ConfirmDialog* waitFor(const char* name) {
    EXPECT_TRUE(run_until([&] { return dialog(name) != nullptr; })) << name;
    return dialog(name);
  }
  static QString label(QWidget* in, const char* name) {
    auto* found = in->findChild<QLabel*>(QString::fromLatin1(name));
    return found ? found->text() : QStringLiteral("<absent>");
  }
  // A picture of the dialog's panel, where its content is.
  static void shoot(platform::ui::ConfirmDialog* open, const char* name) {
    saveShot(*open->panel(), QString::fromLatin1(name));
  }
  // Puts the controller into a running session directly, without the consent dialog. The id is
  // also the one unfinished session, as it would be after a real start.
  void active(const QString& id) {
    controller->customerSessionId = id;
    controller->unfinishedCustomerSessions = {id};
    refresh();
  }
  // Answers by a click on a real button, so a disabled action button leaves the dialog open. The
  // events are drained so that the task waiting for the answer can go on.
  void close(platform::ui::ConfirmDialog* open, bool accept) {
    QTest::mouseClick(accept ? open->actionButton() : open->cancelButton(), Qt::LeftButton);
    drain_events();
  }
};

// Takes the card through its states in turn: nothing begun, sessions to resume, busy, and a
// session active. The begin and finish buttons are never both shown.
TEST_F(CustomerSessionTest, TheCardFollowsTheSessionAndTheWork) {
  CustomerSessionCard* shown = card();
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->beginButton()->isVisibleTo(window.get()));
  EXPECT_TRUE(shown->beginButton()->isEnabled());
  EXPECT_EQ(shown->beginButton()->text(), "Begin customer session");
  EXPECT_FALSE(shown->finishButton()->isVisibleTo(window.get()));
  EXPECT_EQ(label(shown, "customer-session-title"), "Customer sessions");
  saveShot(*shown, "customer_session_card_en");

  // earlier sessions begun and never finished can be resumed
  controller->unfinishedCustomerSessions = {QStringLiteral("0f1e2d3c-aaaa"), QStringLiteral("77aa")};
  refresh();
  // One button for each unfinished session; the ASSERT guards the index below.
  ASSERT_EQ(shown->resumeButtons().size(), 2);
  EXPECT_EQ(shown->resumeButtons()[0]->text(), "Resume approved session");
  EXPECT_TRUE(shown->findChildren<QLabel*>().size() > 2);
  saveShot(*shown, "customer_session_card_resume_en");

  // busy: every action of the card is off
  controller->workState = WorkState::compressing;
  refresh();
  EXPECT_FALSE(shown->beginButton()->isEnabled());
  for (QPushButton* resume : shown->resumeButtons()) EXPECT_FALSE(resume->isEnabled());
  // Clicks the disabled button as well, to show that no folder panel opens and not only that the
  // button looks off.
  QTest::mouseClick(shown->beginButton(), Qt::LeftButton);
  drain_events();
  EXPECT_EQ(native.count("chooseFolder"), 0u);
  // No refresh is needed here, since active() below does one.
  controller->workState = WorkState::idle;

  active(QStringLiteral("77aa"));
  EXPECT_FALSE(shown->beginButton()->isVisibleTo(window.get()));
  EXPECT_TRUE(shown->finishButton()->isVisibleTo(window.get()));
  EXPECT_EQ(shown->finishButton()->text(), "Finish active session");
  // The active session is itself in the unfinished list, but it isn't offered for resuming while
  // it runs.
  EXPECT_TRUE(shown->resumeButtons().isEmpty());
  saveShot(*shown, "customer_session_card_active_en");

  OrvaneStrings::use(QStringLiteral("ja"));
  refresh();
  EXPECT_EQ(shown->finishButton()->text(), orvane::tr("Finish active session"));
  EXPECT_NE(label(shown, "customer-session-title"), "Customer sessions");
  saveShot(*shown, "customer_session_card_active_ja");
}

// Follows the whole way from the card's button: the folder panel, the consent dialog, the session
// id, the session's folder, the host started in it, and the move to the companion page.
TEST_F(CustomerSessionTest, ConsentThenAStartedSessionInItsOwnFolder) {
  QTest::mouseClick(card()->beginButton(), Qt::LeftButton);
  platform::ui::ConfirmDialog* consent = waitFor("customer-consent");
  ASSERT_NE(consent, nullptr);
  // the panel is asked without a language, unlike a resume
  EXPECT_TRUE(native.callsOf("chooseFolder").front().arguments.is_null());
  EXPECT_EQ(consent->windowTitle(), "Customer consent");
  EXPECT_EQ(label(consent, "consent-show"), "Show this screen to the customer before starting.");
  EXPECT_EQ(label(consent, "consent-destination"),
            QStringLiteral("The selected originals will be copied to a private session folder inside ") + chosen +
                QStringLiteral(". The customer reviews each selection. Phone originals are retained until separately "
                               "approved removal, and permanent deletion must be completed in Photos."));
  EXPECT_EQ(consent->actionButton()->text(), "Begin approved session");
  EXPECT_EQ(consent->cancelButton()->text(), "Cancel");

  // the button follows the check box
  auto* agree = consent->findChild<QCheckBox*>(QStringLiteral("consent-agree"));
  ASSERT_NE(agree, nullptr);
  EXPECT_FALSE(agree->isChecked());
  EXPECT_FALSE(consent->actionButton()->isEnabled());
  shoot(consent, "customer_consent_en");
  // The box is ticked, cleared and ticked again, since the button has to follow it both ways and
  // not just stay enabled after the first tick.
  QTest::keyClick(agree, Qt::Key_Space);
  EXPECT_TRUE(consent->actionButton()->isEnabled());
  QTest::keyClick(agree, Qt::Key_Space);
  EXPECT_FALSE(consent->actionButton()->isEnabled());
  QTest::mouseClick(consent->actionButton(), Qt::LeftButton);  // disabled: nothing
  drain_events();
  EXPECT_FALSE(controller->customerSessionId.has_value());
  QTest::keyClick(agree, Qt::Key_Space);
  shoot(consent, "customer_consent_agreed_en");
  close(consent, true);

  ASSERT_TRUE(run_until([&] { return controller->customerSessionId.has_value(); }));
  const QString id = *controller->customerSessionId;
  // The form of a random UUID, version 4: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                  .match(id)
                  .hasMatch())
      << id.toStdString();
  // The id is part of the folder's name, so two sessions in the same chosen folder don't mix their
  // files. Controller and host must agree on this path, or files would arrive where the archive
  // isn't looking.
  const QString root = chosen + QStringLiteral("/tarnwell-customer-") + id;
  EXPECT_EQ(controller->archiveRootPath, root);
  EXPECT_EQ(host()->startedIn, root);
  EXPECT_EQ(controller->destination, Destination::companion);
  refresh();
  // the companion page shows the new code and the active session
  EXPECT_TRUE(window->findChild<QWidget*>(QStringLiteral("pairing"))->isVisibleTo(window.get()));
  EXPECT_TRUE(window->findChild<QWidget*>(QStringLiteral("customer-session"))->isVisibleTo(window.get()));
  // The flag must be down again once the dialog is answered. The tests of cancelling and finishing
  // check the same.
  EXPECT_FALSE(window->state()._dialogOpen);
}

// There are three ways to back out: the panel, the dialog's button and Escape. A host is started
// beforehand, so the test can see that none of them stops or restarts it.
TEST_F(CustomerSessionTest, ACancelledPanelOrConsentStartsNothing) {
  platform::ui::detach(controller->startHost());
  drain_events();
  ASSERT_TRUE(host()->running());

  // An answer without a path is how the panel reports that nothing was chosen.
  native.answer("chooseFolder", Value(Map{}));
  QTest::mouseClick(card()->beginButton(), Qt::LeftButton);
  ASSERT_TRUE(run_until([&] { return native.count("chooseFolder") == 1; }));
  drain_events();
  EXPECT_EQ(window->findChild<platform::ui::ConfirmDialog*>(QStringLiteral("customer-consent")), nullptr);
  EXPECT_FALSE(window->state()._dialogOpen);

  native.answer("chooseFolder", Value(Map{{"path", chosen.toStdString()}}));
  for (bool escape : {false, true}) {
    QTest::mouseClick(card()->beginButton(), Qt::LeftButton);
    platform::ui::ConfirmDialog* consent = waitFor("customer-consent");
    ASSERT_NE(consent, nullptr);
    // The box is ticked first, so the session stays unstarted because of the cancelling and not
    // because consent was never given.
    QTest::keyClick(consent->findChild<QCheckBox*>(QStringLiteral("consent-agree")), Qt::Key_Space);
    if (escape)
      QTest::keyClick(consent, Qt::Key_Escape);
    else
      close(consent, false);
    drain_events();
    EXPECT_FALSE(dialog("customer-consent"));
  }
  EXPECT_FALSE(controller->customerSessionId.has_value());
  EXPECT_FALSE(controller->archiveRootPath.has_value());
  // Still the one host from SetUp, and started just once, so the running pairing wasn't replaced
  // behind the customer's back.
  EXPECT_EQ(hosts.size(), 1u);
  EXPECT_TRUE(host()->running());  // the host runs on as before
  EXPECT_EQ(host()->starts, 1);
  EXPECT_FALSE(window->state()._dialogOpen);
}

// Opens the dialog twice: first to keep the session open, which must leave everything as it was,
// and then to finish it as failed, which must revoke the devices and stop the host.
TEST_F(CustomerSessionTest, TheFinishDialogShowsTheFiguresAndFinishesWithTheChosenOutcome) {
  platform::ui::detach(controller->startHost());
  drain_events();
  active(QStringLiteral("s-1"));
  // Both trusted devices have to be revoked at the finish, so one alone wouldn't show whether the
  // loop stops early.
  host()->devices = {kDeviceA, kDeviceB};

  QTest::mouseClick(card()->finishButton(), Qt::LeftButton);
  platform::ui::ConfirmDialog* finish = waitFor("customer-finish");
  ASSERT_NE(finish, nullptr);
  EXPECT_EQ(finish->windowTitle(), "Finish the customer session");
  // an empty archive and no cleanup
  EXPECT_EQ(label(finish, "finish-figures"),
            "0 verified archive resources\n0 B observed free-space increase on this Mac\n0 B awaiting permanent "
            "deletion on this Mac");
  auto* outcome = finish->findChild<QComboBox*>(QStringLiteral("finish-outcome"));
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(outcome->currentText(), "Completed");
  EXPECT_EQ(outcome->count(), 3);
  EXPECT_EQ(finish->actionButton()->text(), "Finish and close pairing");
  EXPECT_EQ(finish->cancelButton()->text(), "Keep session open");
  shoot(finish, "customer_finish_en");

  // keeping it open changes nothing
  close(finish, false);
  EXPECT_EQ(controller->customerSessionId, QStringLiteral("s-1"));
  EXPECT_TRUE(host()->revoked.empty());
  EXPECT_TRUE(host()->running());

  QTest::mouseClick(card()->finishButton(), Qt::LeftButton);
  finish = waitFor("customer-finish");
  ASSERT_NE(finish, nullptr);
  // The second opening is a new dialog, so the outcome box has to be looked up again; the old
  // pointer belongs to the first.
  outcome = finish->findChild<QComboBox*>(QStringLiteral("finish-outcome"));
  // One step down from "Completed" gives "Failed", which shows that the choice and not the default
  // reaches the result.
  QTest::keyClick(outcome, Qt::Key_Down);
  EXPECT_EQ(outcome->currentText(), "Failed");
  close(finish, true);
  ASSERT_TRUE(run_until([&] { return !controller->customerSessionId.has_value(); }));
  EXPECT_EQ(host()->revoked, (std::vector<QString>{kDeviceA, kDeviceB}));
  EXPECT_FALSE(host()->running());
  ASSERT_FALSE(controller->activity.empty());
  // The outcome is also written to the activity list, and its entry is expected at the front.
  EXPECT_EQ(controller->activity.front().title, "Customer session failed");
  EXPECT_FALSE(window->state()._dialogOpen);
}

// The three figures come straight from the controller: the number of archive entries, the freed
// bytes and the bytes still awaiting deletion.
TEST_F(CustomerSessionTest, FiguresOfAFilledArchiveAndALastCleanup) {
  active(QStringLiteral("s-1"));
  controller->archives = {Map{{"id", "a"}}, Map{{"id", "b"}}, Map{{"id", "c"}}};
  controller->freedBytes = 2'500'000'000;
  // Sizes count in thousands, so 1500 reads as 1.5 KB, and the 2'500'000'000 above as 2.5 GB.
  controller->awaitingBytes = 1500;
  // Opens the dialog without a button. The task stays suspended until the dialog is answered, so
  // it is detached and not waited for, and the close() at the end lets it finish.
  platform::ui::detach(_finishCustomerSession(*window));
  platform::ui::ConfirmDialog* finish = waitFor("customer-finish");
  ASSERT_NE(finish, nullptr);
  EXPECT_EQ(label(finish, "finish-figures"),
            "3 verified archive resources\n2.5 GB observed free-space increase on this Mac\n1.5 KB awaiting "
            "permanent deletion on this Mac");
  close(finish, false);
}

// The same finish dialog opens from the companion page's own button, which is off while other work
// runs and hidden once the session is over.
TEST_F(CustomerSessionTest, TheCompanionPageFinishesThroughTheSameDialog) {
  controller->destination = Destination::companion;
  active(QStringLiteral("s-1"));
  auto* finishHere = window->findChild<QPushButton*>(QStringLiteral("finish-customer-session"));
  ASSERT_NE(finishHere, nullptr);
  ASSERT_TRUE(finishHere->isVisibleTo(window.get()));
  EXPECT_TRUE(finishHere->isEnabled());
  controller->workState = WorkState::transferring;
  refresh();
  EXPECT_FALSE(finishHere->isEnabled());
  controller->workState = WorkState::idle;
  refresh();
  QTest::mouseClick(finishHere, Qt::LeftButton);
  platform::ui::ConfirmDialog* finish = waitFor("customer-finish");
  ASSERT_NE(finish, nullptr);
  close(finish, true);
  ASSERT_TRUE(run_until([&] { return !controller->customerSessionId.has_value(); }));
  // The outcome box wasn't touched, so the session ends as "Completed" and the notice says so.
  EXPECT_EQ(controller->notice,
            QStringLiteral("Session completed. Hand over the verified archive and final deletion instructions."));
  refresh();
  EXPECT_FALSE(finishHere->isVisibleTo(window.get()));
}

// Checks that both dialogs are translated without fixing the Japanese wording: the texts must no
// longer be the English ones.
TEST_F(CustomerSessionTest, BothDialogsInJapanese) {
  OrvaneStrings::use(QStringLiteral("ja"));
  refresh();
  QTest::mouseClick(card()->beginButton(), Qt::LeftButton);
  platform::ui::ConfirmDialog* consent = waitFor("customer-consent");
  ASSERT_NE(consent, nullptr);
  EXPECT_EQ(consent->windowTitle(), orvane::tr("Customer consent"));
  EXPECT_NE(consent->windowTitle(), "Customer consent");
  // the destination stays as the panel gave it, inside the translation
  EXPECT_TRUE(label(consent, "consent-destination").contains(chosen));
  EXPECT_FALSE(label(consent, "consent-destination").startsWith(u"The selected"));
  EXPECT_FALSE(label(consent, "consent-handover").startsWith(u"The shop"));
  shoot(consent, "customer_consent_ja");
  close(consent, false);

  // The session is set directly, because the consent just given up on started none.
  active(QStringLiteral("s-1"));
  platform::ui::detach(_finishCustomerSession(*window));
  platform::ui::ConfirmDialog* finish = waitFor("customer-finish");
  ASSERT_NE(finish, nullptr);
  EXPECT_FALSE(label(finish, "finish-figures").contains(u"verified archive resources"));
  EXPECT_NE(finish->findChild<QComboBox*>(QStringLiteral("finish-outcome"))->currentText(), "Completed");
  EXPECT_FALSE(label(finish, "finish-explanation").startsWith(u"Confirm"));
  shoot(finish, "customer_finish_ja");
  close(finish, false);
}

}  // namespace
}  // namespace orvane::testing
