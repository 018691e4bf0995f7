// The protocol's client behind the controller's interface.

#include "orvane_core/companion/client_factory.hpp"

#include "orvane_companion/client.hpp"
#include "protocol_answers.hpp"

namespace orvane {
namespace {

using nlohmann::json;
using platform::channel::Map;
using platform::channel::Value;
using platform::ui::Task;
using protocol_answers::discard;
using protocol_answers::text_of;
using protocol_answers::translated;

// A refusal leaves through translated() as the interface's CompanionException; other exceptions
// pass through unchanged.
Task<Value> value_of(Task<json> task) { co_return platform::channel::from_json(co_await translated(std::move(task))); }
// The records that are objects, in their order.
Task<std::vector<Map>> maps_of(Task<std::vector<json>> task) {
    std::vector<Map> out;
    for (const json& record : co_await translated(std::move(task))) {
        Value converted = platform::channel::from_json(record);
        // A record that is not an object yields no map pointer and is dropped, so a number
        // followed by an object gives one map. The converted value is local to this pass, so its
        // map can be moved out.
        if (Map* map = converted.get_map()) out.push_back(std::move(*map));
    }
    co_return out;
}

// Adapter that hands each client task to one of the helpers, which converts the answer to Qt or
// channel types and translates refusals.
class Client final : public CompanionClient {
public:
    explicit Client(std::shared_ptr<companion::CompanionClient> client) : client_(std::move(client)) {}

    bool linked() const override { return client_->connected(); }
    void cancelTransfers() override { client_->cancelTransfers(); }
    void dispose() override { client_->dispose(); }
    Task<std::vector<Map>> listJobs() override { return maps_of(client_->listJobs()); }
    Task<QString> upload(QString file, QString transferId, Map metadata) override {
        // Metadata that cannot be expressed as JSON is sent as null, and the upload still goes
        // ahead.
        auto converted = platform::channel::to_json(Value(metadata));
        json kept = converted ? std::move(*converted) : json(nullptr);
        return text_of(client_->upload(file.toStdString(), transferId.toStdString(), std::move(kept)));
    }
    Task<QString> requestCompression(QString transferId, QString preset) override {
        return text_of(client_->requestCompression(transferId.toStdString(), preset.toStdString()));
    }
    Task<Value> status(QString id) override { return value_of(client_->status(id.toStdString())); }
    Task<> download(QString fileId, QString destination) override {
        // The answered text is dropped, but the task is still awaited, because a refusal arrives
        // through it.
        return discard(client_->download(fileId.toStdString(), destination.toStdString()));
    }

private:
    // Shared ownership keeps the client alive for at least as long as this adapter.
    std::shared_ptr<companion::CompanionClient> client_;
};

}  // namespace

std::unique_ptr<CompanionClient> makeCompanionClient(std::shared_ptr<companion::CompanionClient> client) {
    return std::make_unique<Client>(std::move(client));
}

}  // namespace orvane
