// The protocol's host behind the controller's interface.

#include "orvane_core/companion/host_factory.hpp"

#include "companion_host/host.hpp"
#include "protocol_answers.hpp"

namespace orvane {
namespace {

using nlohmann::json;
using platform::channel::Map;
using platform::ui::Task;
using protocol_answers::discard;
using protocol_answers::map_of;
using protocol_answers::q;
using protocol_answers::text_of;
using protocol_answers::translated;

// Turns the request into a channel map, runs the controller's compressor and turns its answer back
// into JSON. Both parameters are taken by value so that they live in the coroutine's frame: the
// lambda that starts it has returned long before a suspended compression resumes. An answer that
// cannot become JSON ends the task with a runtime_error.
Task<json> compress_through(CompanionHost::Compressor compressor, json request) {
    const Map answer = co_await compressor(map_of(request));
    auto converted = platform::channel::to_json(platform::channel::Value(answer));
    if (!converted) throw std::runtime_error(converted.error());
    co_return std::move(*converted);
}

// Owns the protocol host and forwards calls to it, converting texts and records on the way. Events
// take the other direction: the host's are rebuilt in the interface's type and sent out again
// through events_.
class Host final : public CompanionHost {
public:
    Host(NativeSecretStore secrets, Compressor compressor) : host_(std::move(secrets)) {
        host_.compressor = [compressor = std::move(compressor)](json request) {
            return compress_through(compressor, std::move(request));
        };
        // The listener captures this, so the object must stay at one address; makeCompanionHost
        // builds it in place on the heap.
        forwarding_ = host_.events().listen([this](const companion::CompanionEvent& e) {
            events_.add(orvane::CompanionEvent{q(e.state), q(e.id), e.completed, e.total, q(e.message)});
        });
    }

    bool running() const override { return host_.running(); }
    std::map<QString, Map> deviceStorage() const override {
        std::map<QString, Map> out;
        // Kept in a named local because items() only refers to the JSON it walks, and a temporary
        // could be gone before the loop starts.
        const json storage = host_.deviceStorage();
        for (const auto& [peer, record] : storage.items()) out.emplace(q(peer), map_of(record));
        return out;
    }
    platform::ui::Broadcast<orvane::CompanionEvent>& events() override { return events_; }
    Task<> exportArchive(QString itemId, QString destination) override {
        return discard(host_.exportArchive(itemId.toStdString(), destination.toStdString()));
    }
    std::vector<Map> listLocalArchives() override {
        std::vector<Map> out;
        const json archives = host_.listLocalArchives();
        // An entry that is not an object still takes its place, as an empty map.
        for (const auto& entry : archives) out.push_back(map_of(entry));
        return out;
    }
    Task<> openArchive(QString directory) override { return translated(host_.openArchive(directory.toStdString())); }
    QString pairingPayload() const override { return q(host_.pairingPayload()); }
    void reportProgress(const QString& jobId, const QString& label, double fraction) override {
        // This call is synchronous and bypasses translated(); a standard exception ends here and
        // the caller carries on.
        try {
            host_.reportProgress(jobId.toStdString(), label.toStdString(), fraction);
        } catch (const std::exception&) {
            // an id that is no job of ours: nothing to report to
        }
    }
    Task<QString> resolveArchivePath(QString itemId) override { return text_of(host_.resolveArchivePath(itemId.toStdString())); }
    Task<> revoke(QString deviceId) override { return translated(host_.revoke(deviceId.toStdString())); }
    Task<> start(QString directory) override { return translated(host_.start(directory.toStdString())); }
    Task<> stop() override { return translated(host_.stop()); }
    QStringList trustedDevices() const override {
        QStringList out;
        for (const auto& id : host_.trustedDevices()) out.push_back(q(id));
        return out;
    }
    bool trustLoaded() const override { return host_.trustLoaded(); }

private:
    companion::CompanionHost host_;
    platform::ui::Broadcast<orvane::CompanionEvent> events_;
    // Declared last and therefore destroyed first, while events_, which the listener writes to,
    // and host_ still exist.
    platform::ui::Subscription forwarding_;
};

}  // namespace

std::unique_ptr<CompanionHost> makeCompanionHost(NativeSecretStore secrets, CompanionHost::Compressor compressor) {
    return std::make_unique<Host>(std::move(secrets), std::move(compressor));
}

}  // namespace orvane
