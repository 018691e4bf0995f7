/*
 * Receives method calls from the channel, checks their arguments and routes them to the engine,
 * the desktop slots or the secret store. Engine work runs one task at a time on a serial queue,
 * and its replies are posted back to the main queue. Scan and cleanup are acknowledged at once and
 * then report failure as events, which travel from the engine's emitter through the main queue to
 * the listening sink. Secrets use a second queue. Queued tasks hold a shared pointer to the
 * object, so the engine they refer to outlives them.
 */
#include "ov_native/orvane_native.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include "engine_access.hpp"
#include "ov_native/orvane_secrets.hpp"
#include "platform/channel/value_json.hpp"

namespace ov_native {
namespace {

namespace pc = platform::channel;
using Body = std::function<Result<pc::Reply>()>;

// Arguments that are not a map count as an empty one. That map is static because a reference is
// returned; otherwise the reference points into `call` and is valid only as long as the call is.
const pc::Map& arguments_of(const pc::MethodCall& call) {
    static const pc::Map empty;
    const auto* map = call.arguments.get_map();
    return map ? *map : empty;
}

const std::string* map_text(const pc::Map& arguments, std::string_view key) {
    const auto* value = arguments.find(key);
    return value ? value->get_string() : nullptr;
}

// Returns a copy, unlike map_text, so that queued work can keep the value after the call and its
// arguments are gone.
std::optional<std::string> optional_text(const pc::Map& arguments, std::string_view key) {
    if (const auto* s = map_text(arguments, key)) return *s;
    return std::nullopt;
}

// A list whose every element is map_text; anything else counts as absent.
std::optional<std::vector<std::string>> text_list(const pc::Map& arguments, std::string_view key) {
    const auto* value = arguments.find(key);
    const auto* list = value ? value->get_list() : nullptr;
    if (!list) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(list->size());
    for (const auto& item : *list) {
        const auto* s = item.get_string();
        if (!s) return std::nullopt;
        out.push_back(*s);
    }
    return out;
}

pc::Reply refusal(std::string_view code, std::string_view message) {
    return pc::Reply::error(std::string(code), std::string(message));
}

std::unexpected<Error> engine_error(std::string message) { return std::unexpected(Error(OVError{std::move(message)})); }

pc::Reply reply_of(const nlohmann::json& json) { return pc::Reply::success(pc::from_json(json)); }

Result<pc::Reply> replied(const Result<nlohmann::json>& json) {
    if (!json) return std::unexpected(json.error());
    return reply_of(*json);
}

// Engine work must not end the process with an exception it did not expect.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return std::unexpected(Error(OVError{e.what()}));
    } catch (...) {
        return std::unexpected(Error(OVError{"Unexpected failure"}));
    }
}

}  // namespace

// Built in two steps because install() uses shared_from_this() and weak_from_this(), which work
// only once a shared_ptr owns the object. Doing the same in the constructor would throw or give an
// empty weak pointer.
std::shared_ptr<OrvaneNative> OrvaneNative::create(const pc::Endpoint& endpoint, NativeOptions options) {
    std::shared_ptr<OrvaneNative> native(new OrvaneNative(endpoint, std::move(options)));
    native->install();
    return native;
}

OrvaneNative::OrvaneNative(const pc::Endpoint& endpoint, NativeOptions options)
    : options_(std::move(options)),
      main_(endpoint.main_queue()),
      methods_(endpoint, std::string(native_channel_name)),
      events_(endpoint, std::string(events_channel_name)) {
    // An empty home falls back to HOME, and stays empty if that is not set either.
    if (options_.home.empty())
        if (const char* home = std::getenv("HOME")) options_.home = home;
    if (!options_.secrets) options_.secrets = platform::secrets::make_secret_service_store();
    engine_ = std::make_unique<OVMacEngine>(options_.home);
    // Here and below, a default calling the engine is filled in only where the options left a slot
    // empty, so a caller can replace single operations.
    if (!options_.work.inspect_video)
        options_.work.inspect_video = [](OVMacEngine& engine, const std::string& path) {
            return engine.inspect_video(path);
        };
    if (!options_.work.validate_compression_original)
        options_.work.validate_compression_original = [](OVMacEngine& engine, const std::string& id,
                                                         const std::string& path, const std::string& sha256,
                                                         const std::string& job) {
            return engine.validate_compression_original(id, path, sha256, job);
        };
    if (!options_.work.cleanup)
        options_.work.cleanup = [](OVMacEngine& engine, const std::string& job, const std::vector<std::string>& ids,
                                   bool confirmed) { return engine.cleanup(job, ids, confirmed); };
    if (!options_.work.restore)
        options_.work.restore = [](OVMacEngine& engine, const std::string& session,
                                   const std::optional<std::vector<std::string>>& ids) {
            return engine.restore(session, ids);
        };
    if (!options_.work.history)
        options_.work.history = [](OVMacEngine& engine) -> Result<std::vector<nlohmann::json>> {
            // The engine's sessions are not sent as they are: each goes through
            // history_presentation first, in the order the engine gave.
            auto sessions = engine.history();
            if (!sessions) return std::unexpected(std::move(sessions.error()));
            std::vector<nlohmann::json> presented;
            presented.reserve(sessions->size());
            for (const auto& session : *sessions) presented.push_back(engine.history_presentation(session));
            return presented;
        };
    if (!options_.work.refresh_cleanup_session)
        options_.work.refresh_cleanup_session = [](OVMacEngine& engine, const std::string& session) {
            return engine.refresh_cleanup_session(session);
        };
    // Runs before the queues exist, so no queued task can meet a half-configured engine. install()
    // comes later, so the emitter and the recovery access state set by attach replace whatever was
    // set here.
    if (options_.configure_engine) options_.configure_engine(*engine_);
    // Secrets have their own queue, so reading one does not wait behind a long scan or cleanup.
    secret_queue_ = std::make_unique<pc::SerialQueue>("orvane.secrets");
    queue_ = std::make_unique<pc::SerialQueue>("orvane.mac.filesystem");
}

OrvaneNative::~OrvaneNative() = default;

void OrvaneNative::install() {
    events_.set_stream_handler(std::weak_ptr<pc::StreamHandler>(shared_from_this()));
    // Holds only a weak pointer, so the handler does not keep the object alive; a call that
    // arrives after its end still gets an answer.
    methods_.set_handler([weak = weak_from_this()](const pc::MethodCall& call, pc::Responder result) {
        auto self = weak.lock();
        if (!self) return result.reply(refusal("native_unavailable", native_unavailable_message));
        self->handle(call, std::move(result));
    });
    // This object owns the engine and the engine keeps the emitter, so a shared pointer here would
    // form a cycle and neither would be freed.
    channel_access::attach(*engine_, [weak = weak_from_this(), &main = main_](const nlohmann::json& event) {
        // Converted here, off the main thread; delivered in emit order.
        main.post([weak, event = pc::from_json(event)]() mutable {
            // Tested at delivery, not at emit: an event is dropped if the object is gone or nobody
            // is listening by then.
            auto self = weak.lock();
            if (self && self->sink_) self->sink_->success(std::move(event));
        });
    });
}

pc::Reply OrvaneNative::fail(const Error& error) { return refusal("native_error", error.description()); }

// Runs `body` on the engine queue and sends its reply from the main queue. The task holds `self`,
// which keeps valid the references to the engine and to options_.work that bodies capture.
// Anything taken from the call must be captured by value, since the body runs after handle() has
// returned.
void OrvaneNative::background(pc::Responder result, Body body) {
    queue_->post([self = shared_from_this(), result = std::move(result), body = std::move(body)] {
        auto outcome = guarded(body);
        pc::Reply reply = outcome ? std::move(*outcome) : fail(outcome.error());
        self->main_.post([result, reply = std::move(reply)]() mutable { result.reply(std::move(reply)); });
    });
}

// Replies "started" before the job is queued, so the caller has its answer before any event of
// that job. From then on the responder is used up: a failure can only be reported as an event, and
// a success emits nothing from here.
void OrvaneNative::start(const std::string& job, pc::Responder result, std::function<Result<void>()> body) {
    result.success(pc::Map{{"started", true}});
    queue_->post([self = shared_from_this(), job, body = std::move(body)] {
        auto outcome = guarded(body);
        if (outcome) return;
        // A job stopped on request also ends as a failed outcome, so the engine is asked which it
        // was. A cancelled job gets the type "cancelled" but keeps the error's message.
        const bool cancelled = channel_access::cancelled(*self->engine_, job);
        channel_access::emit(*self->engine_, {{"jobId", job},
                                              {"type", cancelled ? "cancelled" : "error"},
                                              {"message", outcome.error().description()}});
    });
}

void OrvaneNative::secret(const pc::MethodCall& call, pc::Responder result) {
    secret_queue_->post([self = shared_from_this(), call, result = std::move(result)] {
        pc::Reply reply = pc::Reply::not_implemented();
        try {
            auto outcome = OrvaneSecrets::perform(call.method, call.arguments, *self->options_.secrets);
            reply = outcome ? pc::Reply::success(std::move(*outcome))
                            : refusal("secure_storage_error", outcome.error().message);
        } catch (...) {
            // An exception gives this fixed text, not its own message, and the caller still
            // receives a reply.
            reply = refusal("secure_storage_error", "Secure storage is unavailable.");
        }
        self->main_.post([result, reply = std::move(reply)]() mutable { result.reply(std::move(reply)); });
    });
}

std::optional<pc::MethodError> OrvaneNative::on_listen(const pc::Value&, pc::EventSink sink) {
    sink_ = std::move(sink);
    return std::nullopt;
}

std::optional<pc::MethodError> OrvaneNative::on_cancel(const pc::Value&) {
    sink_.reset();
    return std::nullopt;
}

void OrvaneNative::handle(const pc::MethodCall& call, pc::Responder result) {
    const std::string& method = call.method;
    const pc::Map& args = arguments_of(call);
    auto& engine = *engine_;
    auto& work = options_.work;
    auto& desktop = options_.desktop;

    // Runs the slot before handle() returns, so passing `args` by reference is enough. It moves
    // `result` away, so a branch must return right after calling it.
    auto on_main = [&](const DesktopServices::MainThreadMethod& slot) {
        if (!slot) return result.not_implemented();
        slot(args, std::move(result));
    };
    // Copies both the slot and the arguments, because the task runs after the call has ended. A
    // missing slot is noticed only on the queue, and its reply takes the same way back as the
    // others.
    auto queued = [&](const DesktopServices::QueuedMethod& slot) {
        background(std::move(result), [&engine, slot, args]() -> Result<pc::Reply> {
            if (!slot) return pc::Reply::not_implemented();
            return replied(slot(engine, args));
        });
    };

    if (method == "setUILanguage") return on_main(desktop.set_ui_language);
    if (method == "readSecret" || method == "writeSecret" || method == "deleteSecret")
        return secret(call, std::move(result));
    if (method == "validateCompressionOriginal") {
        return background(std::move(result), [&engine, &work, id = optional_text(args, "id"),
                                              path = optional_text(args, "path"),
                                              digest = optional_text(args, "sha256"),
                                              job = optional_text(args, "jobId").value_or("")]() -> Result<pc::Reply> {
            // An absent job id has become "" and is accepted; the other three values are required.
            if (!id || !path || !digest) return engine_error("Original ID, path and compression input digest required");
            if (!work.validate_compression_original) return pc::Reply::not_implemented();
            return replied(work.validate_compression_original(engine, *id, *path, *digest, job));
        });
    }
    if (method == "openURL") return on_main(desktop.open_url);
    if (method == "clearTemporaryFiles") return queued(desktop.clear_temporary_files);
    if (method == "installedApps") return queued(desktop.installed_apps);
    if (method == "inspectFile") {
        return background(std::move(result), [&engine, &work, path = optional_text(args, "path")]() -> Result<pc::Reply> {
            if (!path) return engine_error("Choose an original video");
            if (!work.inspect_video) return pc::Reply::not_implemented();
            auto item = work.inspect_video(engine, *path);
            if (!item) return std::unexpected(item.error());
            auto related = nlohmann::json::array();
            // Adds the findings whose folder contains the chosen file, so the caller sees which
            // scanned items it belongs to; the list is empty if there are none.
            for (auto& found : channel_access::containing_findings(engine, *path)) related.push_back(std::move(found));
            return reply_of({{"item", std::move(*item)}, {"relatedItems", std::move(related)}});
        });
    }
    if (method == "systemInfo") return queued(desktop.system_info);
    if (method == "accessLocations") {
        return background(std::move(result), [&engine, root = optional_text(args, "rootPath")]() -> Result<pc::Reply> {
            // Must come before the listing, so that the locations are gathered within the new
            // preparation.
            engine.begin_access_preparation();
            auto locations = nlohmann::json::array();
            for (const auto& location : engine.access_locations(root)) {
                auto json = location.json();
                // One location that cannot be turned into JSON fails the whole call; no partial
                // list is sent.
                if (!json) return engine_error(json.error());
                locations.push_back(std::move(*json));
            }
            return reply_of({{"locations", std::move(locations)}});
        });
    }
    if (method == "probeAccess") {
        return background(std::move(result), [&engine, id = optional_text(args, "id"), job = optional_text(args, "jobId"),
                                              root = optional_text(args, "rootPath"),
                                              session = optional_text(args, "sessionId")]() -> Result<pc::Reply> {
            if (!id || !job) return engine_error("Choose an access check");
            return replied(engine.probe_access(*job, *id, root, session));
        });
    }
    if (method == "freezeAccess") {
        // A missing list, or one with an element that is not text, is passed on as an empty list.
        return background(std::move(result), [&engine, ids = text_list(args, "ids").value_or(std::vector<std::string>{}),
                                              root = optional_text(args, "rootPath")]() -> Result<pc::Reply> {
            return replied(engine.freeze_access(ids, root));
        });
    }
    if (method == "scan") {
        const auto* job = map_text(args, "jobId");
        // Job and token are checked here rather than in the job, because start() replies "started"
        // at once and the call could no longer be refused.
        if (!job || job->empty()) return result.reply(refusal("invalid_scan", "A desktop scan job is required"));
        const auto* token = map_text(args, "accessToken");
        if (!token) return result.reply(refusal("access_required", "Prepare scan access first"));
        const auto* scope = map_text(args, "scope");
        // A missing scope, or one other than "photos", means an ordinary scan.
        const bool photos = scope && *scope == "photos";
        return start(*job, std::move(result),
                     [&engine, job = *job, token = *token, photos] { return engine.scan_prepared(job, token, photos); });
    }
    if (method == "cancel") {
        // Called directly instead of being queued: the queue runs one task at a time, so a queued
        // cancel would wait for the very job it is meant to stop. The engine must therefore accept
        // this call while a job is running on the queue.
        if (const auto* job = map_text(args, "jobId")) engine.cancel(*job);
        return result.success(pc::Map{{"cancelled", true}});
    }
    if (method == "cleanup") {
        const auto* job = map_text(args, "jobId");
        auto ids = text_list(args, "ids");
        // Confirmation must be the boolean true. The first get_bool() test rejects other types,
        // such as the text "true" or the number 1, and the second rejects false.
        const auto* confirmed = args.find("confirmed");
        if (!job || !ids || !confirmed || !confirmed->get_bool() || !*confirmed->get_bool())
            return result.reply(refusal("confirmation_required", "Confirm a valid scan selection"));
        if (!work.cleanup) return result.not_implemented();
        return start(*job, std::move(result), [&engine, &work, job = *job, ids = std::move(*ids)] {
            return work.cleanup(engine, job, ids, true);
        });
    }
    if (method == "history") {
        return background(std::move(result), [&engine, &work]() -> Result<pc::Reply> {
            if (!work.history) return pc::Reply::not_implemented();
            auto sessions = work.history(engine);
            if (!sessions) return std::unexpected(sessions.error());
            return reply_of({{"sessions", nlohmann::json(std::move(*sessions))}});
        });
    }
    if (method == "refreshCleanupSession") {
        return background(std::move(result), [&engine, &work, session = optional_text(args, "sessionId")]() -> Result<pc::Reply> {
            if (!session) return engine_error("Select a recovery session");
            if (!work.refresh_cleanup_session) return pc::Reply::not_implemented();
            return replied(work.refresh_cleanup_session(engine, *session));
        });
    }
    if (method == "restore") {
        return background(std::move(result), [&engine, &work, session = optional_text(args, "sessionId"),
                                              ids = text_list(args, "ids")]() -> Result<pc::Reply> {
            // Tested inside the queued task, so it sees the result of access work queued earlier.
            // Tested in handle(), it could read the flag before that work had run.
            if (!channel_access::recovery_access_verified(engine)) return engine_error("Prepare Trash access before restoring");
            if (!session) return engine_error("Select a recovery session");
            if (!work.restore) return pc::Reply::not_implemented();
            return replied(work.restore(engine, *session, ids));
        });
    }
    if (method == "chooseFolder") return on_main(desktop.choose_folder);
    if (method == "chooseFile") return on_main(desktop.choose_file);
    if (method == "preview" || method == "reveal") {
        // The preview and reveal slots dereference the path without a test of their own, so this
        // check has to stay ahead of them.
        if (!map_text(args, "path")) return result.reply(refusal("invalid_path", "Path required"));
        return on_main(method == "preview" ? desktop.preview : desktop.reveal);
    }
    if (method == "openSettings") return on_main(desktop.open_settings);
    if (method == "openPhotos") return on_main(desktop.open_photos);
    if (method == "openTrash") return on_main(desktop.open_trash);
    // A method name that matched none of the branches ends here, so the caller still gets a reply.
    result.not_implemented();
}

}  // namespace ov_native
