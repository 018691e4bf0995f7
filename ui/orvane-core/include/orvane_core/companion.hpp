#pragma once
// What the controller uses of the phone companion: the host on this
// computer, the client (never made on the computer), their events and
// errors. The protocol's own classes implement these.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/channel/value.hpp"
#include "platform/ui/async.hpp"

namespace orvane {

struct CompanionEvent {
    // listening, paired, storage, upload, uploaded, compression, complete,
    // failed, exported, disconnected, verifying, download, downloaded, cancelled
    QString state;
    QString id;  // transfer or job id; empty for host-wide events
    std::int64_t completed = 0;
    std::int64_t total = 0;
    QString message;
};

class CompanionException : public std::runtime_error {
public:
    CompanionException(QString code, QString message)
        : std::runtime_error(("CompanionException(" + code + "): " + message).toStdString()),
          code(std::move(code)),
          message(std::move(message)) {}
    QString code;
    QString message;
};

class CompanionHost {
public:
    // Asked to compress one uploaded original: jobId, inputPath,
    // outputDirectory, preset; completes with the result map.
    using Compressor = std::function<platform::ui::Task<platform::channel::Map>(platform::channel::Map request)>;

    virtual ~CompanionHost() = default;
    // The host holds its bound server.
    virtual bool running() const = 0;
    virtual std::map<QString, platform::channel::Map> deviceStorage() const = 0;
    virtual platform::ui::Broadcast<CompanionEvent>& events() = 0;
    virtual platform::ui::Task<> exportArchive(QString itemId, QString destination) = 0;
    virtual std::vector<platform::channel::Map> listLocalArchives() = 0;
    virtual platform::ui::Task<> openArchive(QString directory) = 0;
    // Throws "Start the companion host before pairing." while not running.
    virtual QString pairingPayload() const = 0;
    virtual void reportProgress(const QString& jobId, const QString& label, double fraction) = 0;
    virtual platform::ui::Task<QString> resolveArchivePath(QString itemId) = 0;
    virtual platform::ui::Task<> revoke(QString deviceId) = 0;
    virtual platform::ui::Task<> start(QString directory) = 0;
    virtual platform::ui::Task<> stop() = 0;
    virtual QStringList trustedDevices() const = 0;
    // The trusted devices were read from the archive folder; while false,
    // an empty list does not mean that no device is trusted.
    virtual bool trustLoaded() const { return true; }
};

class CompanionClient {
public:
    virtual ~CompanionClient() = default;
    // Holds its key, its session and its endpoint.
    virtual bool linked() const = 0;
    virtual void cancelTransfers() = 0;
    virtual void dispose() = 0;
    // All of the phone's manifests on the computer.
    virtual platform::ui::Task<std::vector<platform::channel::Map>> listJobs() {
        co_return std::vector<platform::channel::Map>{};
    }
    // Sends `file` under `transferId`, resuming at the computer's recorded
    // offset; completes with the transfer id.
    virtual platform::ui::Task<QString> upload(QString file, QString transferId, platform::channel::Map metadata) = 0;
    // Asks the computer to compress an uploaded original; its job id.
    virtual platform::ui::Task<QString> requestCompression(QString transferId, QString preset) = 0;
    // The public manifest of a transfer or job on the computer.
    virtual platform::ui::Task<platform::channel::Value> status(QString id) = 0;
    // Fetches a ready file into `destination`, verified, resuming a partial one.
    virtual platform::ui::Task<> download(QString fileId, QString destination) = 0;
};

}  // namespace orvane
