/*
 * Runs the controller's operations against scripted partners without going through its startup.
 * Calls on the three method channels are recorded and then answered, refused or held back, while a
 * fake companion host takes the place of the pairing server and fails on request. The controller
 * is a member of the fixture and lives for the whole test; its options hand it the clock, the
 * engine access and a factory for hosts. This header cannot share a source file with
 * controller_fixture.hpp, since both bring the name FakeChannel into the same namespace.
 */
#pragma once
// A controller on the real messenger with fake native, media and adapter
// handlers, a scripted engine binding, a fake companion host, preferences in
// a temporary file and virtual time.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_api.hpp"
#include "companion_protocol/secure_storage.hpp"
#include "orvane_core/controller.hpp"
#include "platform/channel/channels.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/ui/services.hpp"
#include "tarnwell/qt_test.hpp"

namespace orvane::testing {

using platform::channel::List;
using platform::channel::Responder;
using tarnwell::qt_test::drain_events;
using tarnwell::qt_test::run_until;
using tarnwell::qt_test::wait_for;

// Serves one method channel from scripts; records every call.
class FakeChannel {
public:
    using Handler = std::function<void(const Value& arguments, Responder reply)>;

    // A call is recorded before anything else, so count() and last() also see held calls and
    // methods without a script. Holding comes before the handlers: a held method waits even if it
    // has an answer. The handler captures this, so the object has to stay at its address.
    FakeChannel(platform::channel::Endpoint endpoint, std::string name) : channel_(std::move(endpoint), std::move(name)) {
        channel_.set_handler([this](const platform::channel::MethodCall& call, Responder reply) {
            calls.emplace_back(call.method, call.arguments);
            if (auto held = holding.find(call.method); held != holding.end()) {
                pending[call.method].push_back(std::move(reply));
                return;
            }
            auto handler = handlers.find(call.method);
            if (handler == handlers.end()) return reply.not_implemented();
            handler->second(call.arguments, std::move(reply));
        });
    }

    // Sets the reply for every later call of the method and replaces an earlier answer or refusal.
    // It does not lift a hold.
    void answer(const std::string& method, Value value) {
        handlers[method] = [value](const Value&, Responder reply) { reply.success(value); };
    }
    // Shares the map with answer(), so whichever of the two was called last for a method decides.
    void refuse(const std::string& method, std::string code, std::string message) {
        handlers[method] = [code, message](const Value&, Responder reply) { reply.error(code, message); };
    }
    // Calls wait in `pending` until the test answers them.
    void hold(const std::string& method) { holding.insert(method); }
    // The hold is lifted before the replies go out, so a call that a reply sets off goes to its
    // handler and is not added to the list being walked. The value answers the waiting calls only;
    // later ones need a script of their own.
    void release(const std::string& method, Value value) {
        holding.erase(method);
        for (Responder& reply : pending[method]) reply.success(value);
        pending[method].clear();
    }
    std::size_t count(const std::string& method) const {
        std::size_t n = 0;
        for (const auto& call : calls) n += call.first == method;
        return n;
    }
    // Searches from the newest call back and gives null if the method was never called. The
    // pointer leads into calls, so it may dangle once another call is recorded.
    const Value* last(const std::string& method) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->first == method) return &it->second;
        return nullptr;
    }

    std::map<std::string, Handler> handlers;
    std::vector<std::pair<std::string, Value>> calls;
    std::set<std::string> holding;
    std::map<std::string, std::vector<Responder>> pending;

private:
    platform::channel::MethodChannel channel_;
};

// Failures are chosen through public fields that are read at the time of the call, so a test can
// switch them on and off while the host is in use.
class FakeHost final : public CompanionHost {
public:
    // The compressor is kept in a public field, so a test can call the function the controller
    // handed over as a real host would.
    explicit FakeHost(Compressor compressor) : compressor(std::move(compressor)) {}

    bool running() const override { return running_; }
    std::map<QString, Map> deviceStorage() const override { return {}; }
    platform::ui::Broadcast<CompanionEvent>& events() override { return events_; }
    // The id is noted and the hook runs before the failure is thrown, so a failed export still
    // appears in exported but writes no file.
    platform::ui::Task<> exportArchive(QString itemId, QString destination) override {
        exported.push_back(itemId);
        if (beforeCopy) beforeCopy(itemId);
        if (failOn == itemId) throw CompanionException("digest", "Archive export failed verification.");
        // The stream is a temporary, so the file is closed and complete before the task ends.
        std::ofstream(destination.toStdString()) << "copy of " << itemId.toStdString();
        co_return;
    }
    std::vector<Map> listLocalArchives() override {
        ++lists;
        return archives;
    }
    platform::ui::Task<> openArchive(QString) override { co_return; }
    QString pairingPayload() const override {
        // an empty payload: the host has no code to give
        if (!running_ || payload.isEmpty()) throw std::runtime_error("Start the companion host before pairing.");
        return payload;
    }
    void reportProgress(const QString& jobId, const QString&, double fraction) override {
        progressReports.emplace_back(jobId, fraction);
    }
    // The id "changed" stands for an archive that fails its check. Any other id gives a path made
    // from it: "a1" becomes "/archive/a1".
    platform::ui::Task<QString> resolveArchivePath(QString itemId) override {
        if (itemId == u"changed") throw CompanionException("digest", "Archive verification failed.");
        co_return QStringLiteral("/archive/") + itemId;
    }
    // A refused device throws before anything is changed: it stays in devices and does not appear
    // in revoked.
    platform::ui::Task<> revoke(QString deviceId) override {
        if (deviceId == refuseRevoke) throw SecureStorageException("Trusted device removal was not confirmed.");
        revoked.push_back(deviceId);
        devices.removeAll(deviceId);
        co_return;
    }
    // The attempt and its folder are noted before the failure, so starts also counts failed
    // starts, while running() turns true only after a good one.
    platform::ui::Task<> start(QString directory) override {
        ++starts;
        startedIn = directory;
        if (failStart) throw CompanionException("archive", "Archive folder cannot be protected.");
        running_ = true;
        co_return;
    }
    // running_ is cleared before the event goes out, so a listener that asks running() gets the
    // new state. A failed stop is counted but sends no event and leaves running_ as it was.
    platform::ui::Task<> stop() override {
        ++stops;
        if (failStop) throw std::runtime_error("The pairing server did not close.");
        running_ = false;
        CompanionEvent event;
        event.state = QStringLiteral("disconnected");
        event.message = QStringLiteral("disconnected");
        events_.add(event);
        co_return;
    }
    QStringList trustedDevices() const override { return devices; }
    bool trustLoaded() const override { return loaded; }

    void send(const char* state, const char* message, std::int64_t completed = 0, std::int64_t total = 0) {
        CompanionEvent event;
        event.state = QString::fromUtf8(state);
        event.message = QString::fromUtf8(message);
        event.completed = completed;
        event.total = total;
        events_.add(event);
    }

    Compressor compressor;
    std::vector<Map> archives;
    std::vector<QString> exported;
    std::vector<QString> revoked;
    std::vector<std::pair<QString, double>> progressReports;
    // Runs inside an export before the failure check and the copy, so a test can change the state
    // in the middle of an operation.
    std::function<void(const QString&)> beforeCopy;
    QString failOn;
    QString startedIn;
    QString payload = QStringLiteral("orvane://pair?v=1&token=t");
    QStringList devices;  // trusted
    QString refuseRevoke;
    bool loaded = true;
    bool failStart = false;
    bool failStop = false;
    int starts = 0;
    int stops = 0;
    int lists = 0;

private:
    bool running_ = false;
    platform::ui::Broadcast<CompanionEvent> events_;
};

class ControllerFixture : public ::testing::Test {
protected:
    ControllerFixture() {
        adapter.answer("runningOwners", Value(List{}));
        adapter.answer("cancel", Value(Map{}));
        // These two lines stand in for initialize(): the engine is marked as ready and the
        // preferences are opened directly, so a test can begin with the operation itself.
        controller.engine.initialized = true;
        controller._preferences = std::make_unique<platform::ui::Preferences>(folder.path() + "/prefs.ini");
    }

    // Work left running (history reloads, suggestion walks) ends while the
    // controller is still there to see that it was disposed.
    ~ControllerFixture() override {
        controller.dispose();
        drain_events();
    }

    // Called while the fixture's members are still being set up, so it may use only those declared
    // above the controller.
    OrvaneController::Options options() {
        OrvaneController::Options o;
        o.endpoint = messenger.ui();
        o.clock = &clock;
        o.engine.engine = &access;
        o.engine.clock = &clock;
        o.home = [] { return std::optional<std::string>("/home/tester"); };
        o.applicationSupport = [this] { return folder.path(); };
        o.temporary = [this] { return folder.path(); };
        o.uuid = [this] { return "job-" + std::to_string(++ids); };
        o.newHost = [this](CompanionHost::Compressor compressor) {
            // The controller owns the host and hosts keeps a plain pointer to it, which is good
            // only as long as the controller holds on to that host. The newest host is at the
            // back.
            auto made = std::make_unique<FakeHost>(std::move(compressor));
            // The flag is copied when the host is made; to change a host that already exists, set
            // failStart on that host.
            made->failStart = hostsFailStart;
            hosts.push_back(made.get());
            return made;
        };
        return o;
    }

    // A finding map with the keys the operations read.
    static Map finding(const char* id, const char* path, std::int64_t bytes, const char* category = "caches") {
        return Map{{"id", id}, {"path", path}, {"bytes", Value::int64(bytes)}, {"category", category},
                   {"tier", "recommended"}, {"action", "trash"}};
    }

    // Keeps the order of controller.activity, so a test can compare the whole history in one go.
    std::vector<std::string> activityTitles() const {
        std::vector<std::string> out;
        for (const ActivityEntry& entry : controller.activity) out.push_back(entry.title.toStdString());
        return out;
    }

    platform::ui::PrivateTempFolder folder{"controller-test"};
    platform::channel::QtMainQueue queue;
    platform::channel::Messenger messenger{queue};
    FakeChannel native{messenger.native(), "orvane/native"};
    FakeChannel media{messenger.native(), "orvane/media"};
    FakeChannel adapter{messenger.native(), "orvane/engine_adapter"};
    platform::ui::ManualClock clock;
    fake_api::FakeApi api;
    // Built on api, which therefore has to be declared before it.
    fake_api::FakeAccess access{api};
    std::vector<FakeHost*> hosts;
    bool hostsFailStart = false;  // for hosts made from now on
    int ids = 0;
    // Declared last so that it is built after everything its options point to and destroyed before
    // any of it.
    OrvaneController controller{options()};
};

}  // namespace orvane::testing
