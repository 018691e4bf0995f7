// HTTP over Qt's network access manager. Each request has its own total
// deadline (Qt's transfer time-out only measures silence, so a trickling
// answer would never end) and an answer cap; closing aborts what is in
// flight.

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <vector>

#include "orvane_companion/http.hpp"

namespace orvane::companion {
namespace {

// The state of one request, shared by the reply's handlers, the deadline and the client's list.
// The three cause flags are set before an abort, so that the finished handler can tell why the
// reply ended.
struct Pending {
    platform::ui::Completer<HttpAnswer> done;
    QByteArray body;
    bool finished = false;
    bool timed_out = false;
    bool oversized = false;
    bool closed = false;
};

// Takes its own copy of the completer, so the returned task does not depend on the client or its
// list.
platform::ui::Task<HttpAnswer> await_answer(platform::ui::Completer<HttpAnswer> done) { co_return co_await done; }

class QtHttpClient final : public HttpClient {
public:
    explicit QtHttpClient(HttpOptions options) : options_(options), manager_(new QNetworkAccessManager) {
        // The computer is on the local network: never through a proxy.
        manager_->setProxy(QNetworkProxy::NoProxy);
    }
    ~QtHttpClient() override { close(); }

    platform::ui::Task<HttpAnswer> post(std::string url, std::string body) override {
        // post is a plain function and no coroutine, so this throws in the call itself and not
        // when the task is awaited.
        if (!manager_) throw TransportError("The connection is closed.");
        QNetworkRequest request{QUrl(QString::fromStdString(url))};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        // Zero turns Qt's own transfer time-out off; the deadline further down replaces it.
        request.setTransferTimeout(0);
        QNetworkReply* reply = manager_->post(request, QByteArray(body.data(), static_cast<qsizetype>(body.size())));
        auto state = std::make_shared<Pending>();
        // Finished replies delete themselves and leave null pointers behind. Removing those here
        // keeps the list from growing with each request.
        replies_.erase(std::remove_if(replies_.begin(), replies_.end(),
                                      [](const auto& entry) { return entry.first.isNull(); }),
                       replies_.end());
        replies_.emplace_back(reply, state);

        const std::size_t limit = options_.max_answer_bytes;
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state, limit] {
            state->body += reply->readAll();
            // An answer of exactly the limit is accepted: with 524288, the byte after it triggers
            // the abort. The flag also keeps a later readyRead from aborting twice.
            if (static_cast<std::size_t>(state->body.size()) > limit && !state->oversized) {
                state->oversized = true;
                reply->abort();
            }
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, state] {
            if (state->finished) return;
            state->finished = true;
            if (!state->oversized) state->body += reply->readAll();
            const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // The causes set by this client are tested first, because an abort leaves an error on
            // the reply as well, which would hide the real reason.
            if (state->timed_out) {
                state->done.fail_with(TransportError("The computer did not answer in time."));
            } else if (state->closed) {
                state->done.fail_with(TransportError("The connection was closed."));
            } else if (state->oversized) {
                // An oversized answer completes without its body instead of failing, so the caller
                // can treat it as a refusal and not as a dropped connection.
                state->done.complete(HttpAnswer{code.isValid() ? code.toInt() : 0, {}, true});
            } else if (code.isValid() && (reply->error() == QNetworkReply::NoError ||
                                          reply->error() >= QNetworkReply::ContentAccessDenied)) {
                // Qt's errors from ContentAccessDenied on come from the HTTP answer, such as a
                // 404, and complete with their status. Errors of the connection fail even if a
                // status had already arrived.
                state->done.complete(HttpAnswer{code.toInt(), state->body.toStdString(), false});
            } else {
                state->done.fail_with(TransportError(reply->errorString().toStdString()));
            }
            // Deferred, because this handler runs inside a signal of the reply that is to be
            // deleted.
            reply->deleteLater();
        });

        // The given clock may call back after the reply is gone, so the deadline holds a guarded
        // pointer. The shared state stays valid and tells it that the request has finished.
        QPointer<QNetworkReply> guarded(reply);
        auto expire = [guarded, state] {
            if (state->finished) return;
            state->timed_out = true;
            if (guarded) guarded->abort();
        };
        if (options_.clock != nullptr)
            options_.clock->call_after(options_.timeout, expire);
        else
            QTimer::singleShot(options_.timeout, reply, expire);
        return await_answer(state->done);
    }

    void close() override {
        if (!manager_) return;
        // Moved to a local first: the aborts run finished handlers, and what those set off must
        // not change the list during the walk.
        auto replies = std::move(replies_);
        for (auto& [reply, state] : replies) {
            if (!reply || state->finished) continue;
            state->closed = true;
            reply->abort();
        }
        manager_->deleteLater();
        // The null pointer marks the client as closed: post then throws, and a second close, such
        // as the destructor's, returns at once.
        manager_ = nullptr;
    }

private:
    HttpOptions options_;
    QNetworkAccessManager* manager_;
    std::vector<std::pair<QPointer<QNetworkReply>, std::shared_ptr<Pending>>> replies_;
};

}  // namespace

std::unique_ptr<HttpClient> make_qt_http_client(HttpOptions options) { return std::make_unique<QtHttpClient>(options); }

}  // namespace orvane::companion
