// The protocol's client behind the controller's interface: texts become
// QStrings, records channel maps, and the protocol's refusals the
// interface's exception of the same code and message.

#include "orvane_companion/client_factory.hpp"

#include "orvane_core/companion.hpp"
#include "platform/channel/value_json.hpp"

namespace orvane {
namespace {

using nlohmann::json;
using platform::channel::Map;
using platform::channel::Value;
using platform::ui::Task;

QString q(const std::string& text) { return QString::fromStdString(text); }

// The unqualified name is the interface's exception in this namespace, not the protocol's. Being
// noreturn lets the coroutines below end in a catch block without a co_return.
[[noreturn]] void translate(const companion::CompanionException& e) { throw CompanionException(q(e.error), q(e.message)); }

// The operation is awaited inside the try, so a refusal surfaces here and is translated.
// Exceptions of other types, such as a TransportError, pass through unchanged.
Task<QString> text_of(Task<std::string> task) {
    try {
        co_return q(co_await std::move(task));
    } catch (const companion::CompanionException& e) {
        translate(e);
    }
}
// Waits for the end of the operation and drops its text, but still translates a refusal.
Task<> discard(Task<std::string> task) {
    try {
        (void)co_await std::move(task);
    } catch (const companion::CompanionException& e) {
        translate(e);
    }
}
Task<Value> value_of(Task<json> task) {
    try {
        co_return platform::channel::from_json(co_await std::move(task));
    } catch (const companion::CompanionException& e) {
        translate(e);
    }
}
// Records that do not convert to a map are left out, so the answer can be shorter than the list
// received.
Task<std::vector<Map>> maps_of(Task<std::vector<json>> task) {
    std::vector<Map> out;
    try {
        for (const json& record : co_await std::move(task)) {
            Value converted = platform::channel::from_json(record);
            if (Map* map = converted.get_map()) out.push_back(std::move(*map));
        }
    } catch (const companion::CompanionException& e) {
        translate(e);
    }
    co_return out;
}

// Each operation starts the protocol's coroutine and hands its task to one of the wrappers above,
// which converts the result. The class itself keeps no state besides the shared client.
class Client final : public CompanionClient {
public:
    explicit Client(std::shared_ptr<companion::CompanionClient> client) : client_(std::move(client)) {}

    bool linked() const override { return client_->connected(); }
    void cancelTransfers() override { client_->cancelTransfers(); }
    // This disposes the shared client itself, so others that hold it for pairing find it disposed
    // too.
    void dispose() override { client_->dispose(); }
    Task<std::vector<Map>> listJobs() override { return maps_of(client_->listJobs()); }
    Task<QString> upload(QString file, QString transferId, Map metadata) override {
        auto converted = platform::channel::to_json(Value(metadata));
        // Metadata that cannot be expressed as JSON is sent as null; the upload goes ahead without
        // it.
        json kept = converted ? std::move(*converted) : json(nullptr);
        return text_of(client_->upload(file.toStdString(), transferId.toStdString(), std::move(kept)));
    }
    Task<QString> requestCompression(QString transferId, QString preset) override {
        return text_of(client_->requestCompression(transferId.toStdString(), preset.toStdString()));
    }
    Task<Value> status(QString id) override { return value_of(client_->status(id.toStdString())); }
    Task<> download(QString fileId, QString destination) override {
        return discard(client_->download(fileId.toStdString(), destination.toStdString()));
    }

private:
    // Shared ownership keeps the client alive for as long as this object exists, even when the
    // caller drops its own pointer.
    std::shared_ptr<companion::CompanionClient> client_;
};

}  // namespace

std::unique_ptr<CompanionClient> makeCompanionClient(std::shared_ptr<companion::CompanionClient> client) {
    return std::make_unique<Client>(std::move(client));
}

}  // namespace orvane
