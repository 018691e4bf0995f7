// Customer sessions on the controller: the session folder and the host
// restarted there, the finish that revokes every trust, resume, the stored
// ids, and the failures that must leave the session open.

#include <QDir>
#include <QFile>

#include <fstream>

#include "controller_operations_fixture.hpp"
#include "companion_host/host.hpp"
#include "companion_protocol/identity.hpp"
#include "orvane_core/companion/host_factory.hpp"

namespace orvane::testing {
namespace {

// Drives the controller's customer-session calls and then compares its fields, the preferences on
// disk and the activity log with what should be left. The first fixture works on fake hosts whose
// failures can be switched on, the second on a host from makeCompanionHost with an in-memory
// secret map behind it. Start and resume derive a folder from the session id and open a new host
// there. Finish goes through the trusted devices in order, closes pairing, and gives up the id
// only when both worked. Tests concerned with finish alone set customerSessionId by hand and skip
// the start.
const QString kDeviceA(64, u'a');
// The real-host tests also write both ids into peers.json, so they must stay ids that the host
// accepts. Two different letters show which device a partial revocation reached.
const QString kDeviceB(64, u'b');

// hosts collects the fakes as they are made, so its size tells whether a call opened a new host or
// kept the old one. SetUp leaves one running host and no session, which is why a started session
// shows up as a second host.
class Sessions : public ControllerFixture {
protected:
    void SetUp() override {
        controller.host = controller._newHost();
        // GoogleTest skips the test body after a fatal failure in SetUp, so host() is not called
        // on an empty vector there.
        ASSERT_EQ(hosts.size(), 1u);
        wait_for(controller.startHost());
        destination = QString::fromStdString(folder.path()) + QStringLiteral("/Backups");
        ASSERT_TRUE(QDir().mkpath(destination));
    }
    // The latest host made, which need not be the one the controller holds now. It needs at least
    // one entry, as back() on an empty vector is undefined.
    FakeHost* host() const { return hosts.back(); }
    static std::vector<std::string> texts(const QStringList& list) {
        std::vector<std::string> out;
        for (const QString& text : list) out.push_back(text.toStdString());
        return out;
    }
    // What a later run would read back.
    platform::ui::Preferences stored() const {
        // Writes the controller's changes out first; the second Preferences object reads the same
        // file and could otherwise see an older state.
        controller._preferences->sync();
        return platform::ui::Preferences(folder.path() + "/prefs.ini");
    }
    // The ASSERTs return from this helper only, not from the calling test, so a failed start is
    // reported here and the test still runs on.
    void begin() {
        wait_for(controller.startCustomerSession(destination));
        ASSERT_EQ(controller.customerSessionId, QStringLiteral("job-1")) << controller.error.value_or("").toStdString();
        ASSERT_TRUE(host()->running());
    }
    std::size_t sessionLogs() const {
        std::size_t n = 0;
        // Adds 0 or 1 per title. The shared prefix covers started, completed, failed and cancelled
        // alike, so a count of 0 rules out all four.
        for (const std::string& title : activityTitles()) n += title.starts_with("Customer session");
        return n;
    }
    QString destination;
    // Declared before the subscription, so the counter exists before the callback can run and is
    // destroyed after the subscription object.
    int notified = 0;
    platform::ui::Subscription listening = controller.addListener([this] { ++notified; });
};

TEST_F(Sessions, StartingOpensThePrivateFolderAndANewPairingCode) {
    // Begins on another page, so that the later check for the companion page proves a move. This
    // is the controller's page, not the fixture's folder of the same name.
    controller.destination = Destination::settings;
    wait_for(controller.startCustomerSession(destination));
    // The session folder is the chosen folder plus a fixed prefix and the id: .../Backups with
    // job-1 gives .../Backups/tarnwell-customer-job-1.
    const QString folderOfSession = destination + QStringLiteral("/tarnwell-customer-job-1");
    EXPECT_EQ(controller.customerSessionId, QStringLiteral("job-1"));
    EXPECT_EQ(controller.archiveRootPath, folderOfSession);
    EXPECT_EQ(controller._companionDirectory(), folderOfSession);
    EXPECT_EQ(controller.unfinishedCustomerSessions, QStringList{"job-1"});
    const platform::ui::Preferences prefs = stored();
    EXPECT_EQ(prefs.get_string("customerSessionId"), "job-1");
    EXPECT_EQ(prefs.get_string("archiveRootPath"), folderOfSession.toStdString());
    EXPECT_EQ(prefs.get_strings("unfinishedCustomerSessions"), std::vector<std::string>{"job-1"});
    // a host of its own, started in the session folder
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(host()->startedIn, folderOfSession);
    EXPECT_TRUE(host()->running());
    EXPECT_TRUE(controller.pairingPayload.has_value());
    EXPECT_EQ(controller.destination, Destination::companion);
    // The newest activity entry comes first, so front() is the one this start wrote.
    EXPECT_EQ(activityTitles().front(), "Customer session started");
    EXPECT_EQ(controller.activity.front().detail, QStringLiteral("Consent recorded; private destination selected."));
    EXPECT_FALSE(controller.error.has_value());
}

// Two separate conditions refuse a start: work in progress, and a session that is already active.
// The second half goes back to idle so that only the active session can be the reason.
TEST_F(Sessions, BusyOrAlreadyActiveStartsNothing) {
    controller.workState = WorkState::compressing;
    wait_for(controller.startCustomerSession(destination));
    EXPECT_FALSE(controller.customerSessionId.has_value());
    EXPECT_FALSE(controller.archiveRootPath.has_value());
    EXPECT_EQ(hosts.size(), 1u);
    // The key must be absent, not merely empty: a refused start writes nothing to the store.
    EXPECT_FALSE(stored().contains("customerSessionId"));

    controller.workState = WorkState::idle;
    begin();
    const QString root = *controller.archiveRootPath;
    // A different folder is passed on purpose. Were the second start accepted, archiveRootPath
    // would move below /other and a third host would appear.
    wait_for(controller.startCustomerSession(destination + QStringLiteral("/other")));
    EXPECT_EQ(controller.customerSessionId, QStringLiteral("job-1"));
    EXPECT_EQ(controller.archiveRootPath, root);
    EXPECT_EQ(hosts.size(), 2u);
}

TEST_F(Sessions, AHostThatDoesNotStartLeavesTheSessionOpenWithAnError) {
    // Set after SetUp, so the first host is already running and only the one made for the session
    // fails to start.
    hostsFailStart = true;
    controller.destination = Destination::settings;
    wait_for(controller.startCustomerSession(destination));
    EXPECT_EQ(controller.customerSessionId, QStringLiteral("job-1"));
    EXPECT_EQ(controller.archiveRootPath, destination + QStringLiteral("/tarnwell-customer-job-1"));
    // The id is stored even though the host failed, so a later run still finds the open session.
    // Opening the session therefore must not depend on pairing.
    EXPECT_EQ(stored().get_string("customerSessionId"), "job-1");
    EXPECT_EQ(controller.error,
              QStringLiteral("The customer session is open, but pairing did not start: CompanionException(archive): "
                             "Archive folder cannot be protected. Retry pairing on the companion page or finish the "
                             "session."));
    EXPECT_EQ(controller.destination, Destination::settings);
    // The started entry belongs to a session whose host runs; with the failed start neither the
    // log nor the page changes.
    EXPECT_EQ(sessionLogs(), 0u);

    // pairing can be retried in the same folder
    host()->failStart = false;
    // Only the existing host object was switched back, while hostsFailStart is still set. The
    // retry has to reuse that object and the session folder instead of making another host.
    wait_for(controller.startHost());
    EXPECT_TRUE(host()->running());
    EXPECT_EQ(host()->startedIn, *controller.archiveRootPath);
}

TEST_F(Sessions, FinishingRevokesEveryDeviceAndKeepsTheArchiveFolder) {
    begin();
    // The order matters: revocation follows this list, and the fake records the ids in the order
    // it gave them up.
    host()->devices = {kDeviceA, kDeviceB};
    wait_for(controller.finishCustomerSession(CustomerSessionOutcome::completed));
    // Reading the error in the message is allowed because GoogleTest evaluates the streamed part
    // only when the expectation fails, which is when an error exists.
    EXPECT_FALSE(controller.error.has_value()) << controller.error->toStdString();
    EXPECT_EQ(host()->revoked, (std::vector<QString>{kDeviceA, kDeviceB}));
    EXPECT_FALSE(host()->running());
    EXPECT_FALSE(controller.pairingPayload.has_value());
    EXPECT_FALSE(controller.customerSessionId.has_value());
    EXPECT_TRUE(controller.unfinishedCustomerSessions.isEmpty());
    const platform::ui::Preferences prefs = stored();
    EXPECT_FALSE(prefs.contains("customerSessionId"));
    // The active id's key is removed, but the list stays stored as an empty list. An absent list
    // would read as no value and not compare equal to an empty vector.
    EXPECT_EQ(prefs.get_strings("unfinishedCustomerSessions"), std::vector<std::string>{});
    EXPECT_EQ(activityTitles().front(), "Customer session completed");
    EXPECT_EQ(controller.activity.front().detail, QStringLiteral("Customer pairing closed; device trust revoked."));
    EXPECT_EQ(controller.notice,
              QStringLiteral("Session completed. Hand over the verified archive and final deletion instructions."));

    // the archive stays in the session folder, and a new code starts there
    const QString root = destination + QStringLiteral("/tarnwell-customer-job-1");
    // The folder outlives the session: finishing clears the id but not archiveRootPath, which is
    // what lets the next startHost open the same archive.
    EXPECT_EQ(controller.archiveRootPath, root);
    EXPECT_EQ(prefs.get_string("archiveRootPath"), root.toStdString());
    const std::size_t made = hosts.size();
    wait_for(controller.startHost());
    EXPECT_EQ(hosts.size(), made);  // the same host object
    EXPECT_TRUE(host()->running());
    EXPECT_EQ(host()->startedIn, root);
}

// No session is started here; the id is set by hand and the fake has no devices, so the passes
// differ only in title and notice. The first pass stops the host, so the second also shows that
// finishing works on a host that is already stopped.
TEST_F(Sessions, EachOutcomeNamesItselfInTheLogAndTheNotice) {
    const struct {
        CustomerSessionOutcome outcome;
        const char* title;
        const char* notice;
    } cases[] = {
        {CustomerSessionOutcome::failed, "Customer session failed",
         "Session marked as failed. Customer pairing is closed and device trust revoked."},
        {CustomerSessionOutcome::cancelled, "Customer session cancelled",
         "Session cancelled. Customer pairing is closed and device trust revoked."},
    };
    for (const auto& c : cases) {
        controller.customerSessionId = QStringLiteral("s-1");
        wait_for(controller.finishCustomerSession(c.outcome));
        EXPECT_FALSE(controller.customerSessionId.has_value()) << c.title;
        EXPECT_EQ(activityTitles().front(), c.title);
        EXPECT_EQ(controller.notice, QString::fromUtf8(c.notice));
    }
}

// Breaks the finish at a different step per case. Whatever was already revoked, the id, the
// unfinished list and the store must stay as they were, with no log entry and no notice, so that
// finishing can be tried again.
TEST_F(Sessions, AFinishThatCannotRevokeOrCloseKeepsTheSessionOpen) {
    const struct {
        const char* name;
        std::function<void(OrvaneController&, FakeHost&)> arrange;
        const char* error;
        // The ids given up before the failure. Revocation stops at the first refusal: refusing A
        // gives an empty list because B is not tried, refusing B gives just A, and a failed close
        // comes after both.
        std::vector<QString> revoked;
    } cases[] = {
        {"no host",
         [](OrvaneController& c, FakeHost&) {
             // Stopped before it is released, so the finish meets an absent host and not one that
             // is still pairing.
             wait_for(c.stopHost());
             c.host.reset();
         },
         "No companion host is open for this customer session, so device trust was not revoked. The session stays "
         "open.",
         {}},
        {"trust not loaded", [](OrvaneController&, FakeHost& h) { h.loaded = false; },
         "The trusted devices of this customer session could not be read, so device trust was not revoked. The "
         "session stays open.",
         {}},
        {"a revocation refused", [](OrvaneController&, FakeHost& h) { h.refuseRevoke = kDeviceA; },
         "SecureStorageException: Trusted device removal was not confirmed.", {}},
        {"the second refused", [](OrvaneController&, FakeHost& h) { h.refuseRevoke = kDeviceB; },
         "SecureStorageException: Trusted device removal was not confirmed.", {kDeviceA}},
        {"pairing does not close", [](OrvaneController&, FakeHost& h) { h.failStop = true; },
         "Pairing could not be closed, so the customer session stays open. Try finishing again.", {kDeviceA, kDeviceB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The failure switches stay set on a fake, so a fresh host keeps one case from leaking
        // into the next.
        controller.host = controller._newHost();
        wait_for(controller.startHost());
        controller.customerSessionId = QStringLiteral("s-1");
        controller.unfinishedCustomerSessions = {QStringLiteral("s-1")};
        // Puts the id on disk before the finish; without it the later check of the store would
        // have nothing that could be lost.
        controller._storeCustomerSession();
        FakeHost* current = host();
        current->devices = {kDeviceA, kDeviceB};
        c.arrange(controller, *current);
        wait_for(controller.finishCustomerSession(CustomerSessionOutcome::completed));
        EXPECT_EQ(controller.error, QString::fromUtf8(c.error));
        EXPECT_EQ(controller.customerSessionId, QStringLiteral("s-1"));
        EXPECT_EQ(stored().get_string("customerSessionId"), "s-1");
        EXPECT_EQ(controller.unfinishedCustomerSessions, QStringList{"s-1"});
        EXPECT_EQ(sessionLogs(), 0u);
        EXPECT_FALSE(controller.notice.has_value());
        // The first case released the controller's host, so current may no longer point to a live
        // object and must not be read there.
        if (controller.host) {
            EXPECT_EQ(current->revoked, c.revoked);
            // the devices not revoked keep their trust
            QStringList left = {kDeviceA, kDeviceB};
            // Takes the revoked ids away from the full pair: with A revoked, B must remain; with
            // none revoked, both must.
            for (const QString& gone : c.revoked) left.removeAll(gone);
            EXPECT_EQ(current->devices, left);
        }
        // Clears the message so that the next case can pass only on an error of its own.
        controller.error.reset();
    }
}

TEST_F(Sessions, FinishingWithoutASessionOrWhileBusyDoesNothing) {
    // A trusted device and a running host are in place, so a finish that ran without a session
    // would show up as a revocation or a stopped host.
    host()->devices = {kDeviceA};
    wait_for(controller.finishCustomerSession(CustomerSessionOutcome::completed));
    EXPECT_TRUE(host()->revoked.empty());
    EXPECT_TRUE(host()->running());

    controller.customerSessionId = QStringLiteral("s-1");
    // With a session present, the busy state alone has to hold the finish back; the id must
    // survive it.
    controller.workState = WorkState::scanning;
    wait_for(controller.finishCustomerSession(CustomerSessionOutcome::completed));
    EXPECT_TRUE(host()->revoked.empty());
    EXPECT_EQ(controller.customerSessionId, QStringLiteral("s-1"));
}

TEST_F(Sessions, ResumeReopensTheSessionUnderANewlyChosenFolder) {
    const QString other = QString::fromStdString(folder.path()) + QStringLiteral("/Elsewhere");
    // Scripts the folder panel's reply. Resume asks for the folder again instead of relying on a
    // stored one, so the path comes from this answer.
    native.answer("chooseFolder", Value(Map{{"path", other.toStdString()}}));
    controller.destination = Destination::settings;
    wait_for(controller.resumeCustomerSession(QStringLiteral("earlier-7")));
    EXPECT_EQ(*native.last("chooseFolder"), Value(Map{{"uiLanguage", "en"}}));
    // The same naming rule as for a start, but with the id passed in: earlier-7 under Elsewhere
    // gives tarnwell-customer-earlier-7.
    const QString root = other + QStringLiteral("/tarnwell-customer-earlier-7");
    EXPECT_EQ(controller.customerSessionId, QStringLiteral("earlier-7"));
    EXPECT_EQ(controller.archiveRootPath, root);
    EXPECT_EQ(stored().get_string("archiveRootPath"), root.toStdString());
    EXPECT_EQ(stored().get_string("customerSessionId"), "earlier-7");
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(host()->startedIn, root);
    EXPECT_EQ(controller.destination, Destination::companion);
    EXPECT_EQ(controller.notice, QStringLiteral("Approved customer session resumed."));
    // A resumed session is announced by the notice alone; the log gets no second started entry.
    EXPECT_EQ(sessionLogs(), 0u);

    // while a session is active, resuming does nothing
    const std::size_t panels = native.count("chooseFolder");
    // The unchanged panel count shows that the active session is checked before the user is asked
    // for a folder.
    wait_for(controller.resumeCustomerSession(QStringLiteral("another")));
    EXPECT_EQ(native.count("chooseFolder"), panels);
    EXPECT_EQ(controller.customerSessionId, QStringLiteral("earlier-7"));
}

TEST_F(Sessions, ResumeWithTheFolderPanelCancelledOrABadIdChangesNothing) {
    // A reply without a path stands for a cancelled panel. It must count as no decision: no error,
    // no new host, and not even a notification to listeners.
    native.answer("chooseFolder", Value(Map{}));
    const int before = notified;
    wait_for(controller.resumeCustomerSession(QStringLiteral("earlier-7")));
    EXPECT_EQ(native.count("chooseFolder"), 1u);
    EXPECT_EQ(notified, before);
    EXPECT_FALSE(controller.customerSessionId.has_value());
    EXPECT_FALSE(controller.archiveRootPath.has_value());
    EXPECT_EQ(hosts.size(), 1u);
    EXPECT_TRUE(host()->running());

    // an id that is not an opaque id is refused before any panel
    for (const char* bad : {"../escape", "a/b", "", "dots.in.it"}) {
        // The id becomes part of a folder name, so separators, dots and an empty id are refused.
        // The panel count stays at the 1 left by the cancelled attempt above.
        wait_for(controller.resumeCustomerSession(QString::fromUtf8(bad)));
        EXPECT_EQ(controller.error, QStringLiteral("CompanionException(invalid_id): Invalid opaque identifier.")) << bad;
        EXPECT_FALSE(controller.customerSessionId.has_value()) << bad;
    }
    EXPECT_EQ(native.count("chooseFolder"), 1u);
    EXPECT_FALSE(controller.archiveRootPath.has_value());
}

TEST_F(Sessions, AResumeWhoseHostDoesNotStartStaysOpenWithTheHostsError) {
    const QString other = QString::fromStdString(folder.path()) + QStringLiteral("/Elsewhere");
    native.answer("chooseFolder", Value(Map{{"path", other.toStdString()}}));
    hostsFailStart = true;
    wait_for(controller.resumeCustomerSession(QStringLiteral("earlier-7")));
    EXPECT_EQ(controller.customerSessionId, QStringLiteral("earlier-7"));
    // Resume passes the host's message on as it is, while a start wraps the same failure in a
    // longer sentence about retrying.
    EXPECT_EQ(controller.error, QStringLiteral("CompanionException(archive): Archive folder cannot be protected."));
    EXPECT_FALSE(host()->running());
}

// Writes raw values, lets the controller read them, and compares what it kept. An active id absent
// from the list is appended without counting as dropped: s-3 with a list of s-1 reads as s-1, s-3.
// Malformed entries and repeats go: s-1, a/b, s-1 reads as s-1.
TEST_F(Sessions, StoredIdsAreCheckedWhenRead) {
    const struct {
        const char* name;
        std::optional<std::string> active;
        std::optional<std::string> list;  // JSON text as stored
        std::optional<QString> activeRead;
        QStringList listRead;
        bool dropped;
    } cases[] = {
        {"both well formed", "s-2", R"(["s-1","s-2"])", QStringLiteral("s-2"), {"s-1", "s-2"}, false},
        {"the active one missing from the list", "s-3", R"(["s-1"])", QStringLiteral("s-3"), {"s-1", "s-3"}, false},
        {"a path in the active id", "../../etc", R"(["s-1"])", std::nullopt, {"s-1"}, true},
        {"a slash in a listed id", std::nullopt, R"(["s-1","a/b","s-1"])", std::nullopt, {"s-1"}, true},
        {"an 81-character id", std::string(81, 'x'), std::nullopt, std::nullopt, {}, true},
        {"a listed number", std::nullopt, R"([7,"s-1"])", std::nullopt, {"s-1"}, true},
        {"a list that is no list", std::nullopt, R"({"s-1":1})", std::nullopt, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner scope ends the writer before the reader opens the file. Its own file name
            // keeps these values apart from the controller's prefs.ini.
            platform::ui::Preferences prefs(folder.path() + "/stored.ini");
            // The file is shared by the cases, so both keys are removed first; a case without a
            // value would otherwise read the previous one's.
            prefs.remove("customerSessionId");
            prefs.remove("unfinishedCustomerSessions");
            if (c.active) prefs.set_string("customerSessionId", *c.active);
            if (c.list) prefs.set_string("unfinishedCustomerSessions", *c.list);
            prefs.sync();
        }
        platform::ui::Preferences prefs(folder.path() + "/stored.ini");
        controller.error.reset();
        controller._readCustomerSessions(prefs);
        EXPECT_EQ(controller.customerSessionId, c.activeRead);
        EXPECT_EQ(controller.unfinishedCustomerSessions, c.listRead);
        if (c.dropped) {
            EXPECT_EQ(controller.error, QStringLiteral("A stored customer session id was not valid and was dropped."));
            // the store keeps only what was read
            platform::ui::Preferences again(folder.path() + "/stored.ini");
            EXPECT_EQ(again.contains("customerSessionId"), c.activeRead.has_value());
            // With nothing left the list may be absent or empty, and both count as no ids here.
            EXPECT_EQ(again.get_strings("unfinishedCustomerSessions").value_or(std::vector<std::string>{}), texts(c.listRead));
        } else {
            EXPECT_FALSE(controller.error.has_value());
        }
    }
}

// The real host over a secret store served on the native channel: the
// finish deletes the trust entries and rewrites the index.
class SessionsOnTheRealHost : public ControllerFixture {
protected:
    void SetUp() override {
        native.handlers["readSecret"] = [this](const Value& args, Responder reply) {
            auto found = secrets.find(*args.find_string("key"));
            // An unknown key is a successful reply with a null value, not an error, so the host
            // can tell an absent entry from a store that failed.
            reply.success(Value(Map{{"value", found == secrets.end() ? Value() : Value(found->second)}}));
        };
        native.handlers["writeSecret"] = [this](const Value& args, Responder reply) {
            secrets[*args.find_string("key")] = *args.find_string("value");
            reply.success(Value(Map{{"stored", true}}));
        };
        native.handlers["deleteSecret"] = [this](const Value& args, Responder reply) {
            const std::string key = *args.find_string("key");
            // Replies before the erase, so the refused entry is still in the map when a test looks
            // for it.
            if (key == refusedKey) return reply.error("secure_storage_error", std::string("locked"));
            secrets.erase(key);
            reply.success(Value(Map{{"deleted", true}}));
        };
        archive = folder.path() + "/Backups/tarnwell-customer-s-1";
        // The folder must exist before trust() writes peers.json, since an output file stream does
        // not create directories.
        std::filesystem::create_directories(archive);
        controller.customerSessionId = QStringLiteral("s-1");
        controller.archiveRootPath = QString::fromStdString(archive);
        controller.host = makeCompanionHost(NativeSecretStore(messenger.ui()), {});
    }
    std::string account(const QString& device) const {
        // Must give the same key as the host: the archive's scope, then the device id. With a
        // different key the seeded entries would not be found, and the checks for their removal
        // would mean nothing.
        return "companion.trust." + companion::_storageScope(archive) + "." + device.toStdString();
    }
    // Seeds both halves of the stored trust, a marker per device and the index file. The index is
    // taken as raw text so that a test can also write an invalid one. Call it before openArchive,
    // which loads them.
    void trust(const std::vector<QString>& devices, const std::string& index) {
        for (const QString& device : devices) secrets[account(device)] = std::string(companion::kTrustMarker);
        std::ofstream(archive + "/peers.json") << index;
    }
    std::string index() const {
        std::ifstream in(archive + "/peers.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::map<std::string, std::string> secrets;
    std::string refusedKey;
    std::string archive;
};

TEST_F(SessionsOnTheRealHost, BothTrustEntriesGoAndTheIndexIsEmptied) {
    trust({kDeviceA, kDeviceB}, R"({"peers":[")" + kDeviceA.toStdString() + R"(",")" + kDeviceB.toStdString() + R"("]})");
    wait_for(controller.host->openArchive(QString::fromStdString(archive)));
    ASSERT_EQ(controller.host->trustedDevices(), (QStringList{kDeviceA, kDeviceB}));
    wait_for(controller.finishCustomerSession(CustomerSessionOutcome::completed));
    EXPECT_FALSE(controller.error.has_value()) << controller.error->toStdString();
    EXPECT_FALSE(controller.customerSessionId.has_value());
    EXPECT_FALSE(secrets.contains(account(kDeviceA)));
    EXPECT_FALSE(secrets.contains(account(kDeviceB)));
    // The index file is kept and rewritten with an empty list, not deleted.
    EXPECT_EQ(index(), R"({"peers":[]})");
    EXPECT_TRUE(controller.host->trustedDevices().isEmpty());
}

TEST_F(SessionsOnTheRealHost, ARefusedRemovalLeavesThatDeviceAndTheRestTrusted) {
    trust({kDeviceA, kDeviceB}, R"({"peers":[")" + kDeviceA.toStdString() + R"(",")" + kDeviceB.toStdString() + R"("]})");
    wait_for(controller.host->openArchive(QString::fromStdString(archive)));
    // Set after the archive is open, so loading is undisturbed and only the removal in the finish
    // fails. A comes first in the index, so B is never reached and keeps its entry.
    refusedKey = account(kDeviceA);
    wait_for(controller.finishCustomerSession(CustomerSessionOutcome::completed));
    EXPECT_EQ(controller.error, QStringLiteral("SecureStorageException: Unable to remove secure storage value."));
    EXPECT_EQ(controller.customerSessionId, QStringLiteral("s-1"));
    EXPECT_EQ(controller.host->trustedDevices(), (QStringList{kDeviceA, kDeviceB}));
    EXPECT_TRUE(secrets.contains(account(kDeviceB)));
}

TEST_F(SessionsOnTheRealHost, TrustThatDidNotLoadIsNeverReportedRevoked) {
    // an upper-case id makes the index invalid: nothing is trusted in memory,
    // yet the device's entry is still in the secret store
    trust({kDeviceA}, R"({"peers":[")" + kDeviceA.toStdString() + R"(","ABC"]})");
    EXPECT_THROW(wait_for(controller.host->openArchive(QString::fromStdString(archive))), std::exception);
    // An empty list here means that loading failed, not that there is nothing to revoke. The
    // finish has to tell the two apart, or it would report success while A's entry is still
    // stored.
    EXPECT_TRUE(controller.host->trustedDevices().isEmpty());
    wait_for(controller.finishCustomerSession(CustomerSessionOutcome::completed));
    EXPECT_EQ(controller.error,
              QStringLiteral("The trusted devices of this customer session could not be read, so device trust was not "
                             "revoked. The session stays open."));
    EXPECT_EQ(controller.customerSessionId, QStringLiteral("s-1"));
    EXPECT_TRUE(secrets.contains(account(kDeviceA)));
    EXPECT_TRUE(controller.activity.empty());
}

}  // namespace
}  // namespace orvane::testing
