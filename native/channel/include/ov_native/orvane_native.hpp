#pragma once
// The general native service of the application: the method channel
// "orvane/native" (desktop services, secrets and the file engine's work) and
// the event channel "orvane/events" (the engine's progress, findings and
// completions). It owns one file engine and two serial queues: every engine
// call but `cancel` runs on "orvane.mac.filesystem", every secret call on
// "orvane.secrets"; replies and events always reach the user interface from
// the main queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_native/engine.hpp"
#include "ov_native/error.hpp"
#include "platform/channel/channels.hpp"
#include "platform/channel/serial_queue.hpp"
#include "platform/secrets/secrets.hpp"

namespace ov_native {

inline constexpr std::string_view native_channel_name = "orvane/native";
inline constexpr std::string_view events_channel_name = "orvane/events";
inline constexpr std::string_view native_unavailable_message = "The native service is unavailable. Reopen tarnwell.";

// Engine work that the channel routes but that other parts of the engine
// provide. An empty slot answers its method not implemented, after the
// method's own argument checks.
struct NativeEngineWork {
    // Proves a video original unchanged and equal to the compression input.
    std::function<Result<nlohmann::json>(OVMacEngine&, const std::string& id, const std::string& path,
                                         const std::string& sha256, const std::string& job)>
        validate_compression_original;
    // Registers a chosen video as a finding; answers its item map.
    std::function<Result<nlohmann::json>(OVMacEngine&, const std::string& path)> inspect_video;
    // The long cleanup job; reports through the engine's emitter.
    std::function<Result<void>(OVMacEngine&, const std::string& job, const std::vector<std::string>& ids,
                               bool confirmed)>
        cleanup;
    // Every history session as presented, in the order the history holds them.
    std::function<Result<std::vector<nlohmann::json>>(OVMacEngine&)> history;
    std::function<Result<nlohmann::json>(OVMacEngine&, const std::string& session)> refresh_cleanup_session;
    std::function<Result<nlohmann::json>(OVMacEngine&, const std::string& session,
                                         const std::optional<std::vector<std::string>>& ids)>
        restore;
};

// The desktop methods. Main-thread ones answer through the responder
// exactly once (an open panel may answer later); queued ones run on the
// file-system queue behind any scan or cleanup. An empty slot answers not
// implemented.
struct DesktopServices {
    using MainThreadMethod = std::function<void(const platform::channel::Map& arguments,
                                                platform::channel::Responder result)>;
    using QueuedMethod = std::function<Result<nlohmann::json>(OVMacEngine&, const platform::channel::Map& arguments)>;

    MainThreadMethod set_ui_language;  // answers {"updated": true}
    MainThreadMethod open_url;         // checks its own argument
    MainThreadMethod choose_folder, choose_file, preview, reveal, open_settings, open_photos, open_trash;
    QueuedMethod clear_temporary_files, installed_apps, system_info;
};

struct NativeOptions {
    std::string home;  // the engine's home folder
    std::shared_ptr<platform::secrets::SecretStore> secrets;
    NativeEngineWork work;
    DesktopServices desktop;
    // Runs once on the new engine before anything can reach it (tests set
    // the worker program or a Trash operation here).
    std::function<void(OVMacEngine&)> configure_engine;
};

class OrvaneNative final : public platform::channel::StreamHandler,
                           public std::enable_shared_from_this<OrvaneNative> {
public:
    // Creates the engine, the queues and both channels on the native
    // endpoint and installs the handlers, which hold the object weakly.
    static std::shared_ptr<OrvaneNative> create(const platform::channel::Endpoint& endpoint, NativeOptions options);
    ~OrvaneNative() override;

    // Serves one call on the main thread; `result` is answered exactly once.
    void handle(const platform::channel::MethodCall& call, platform::channel::Responder result);

    // Runs the body on the file-system queue and answers from the main
    // queue: its reply, or `fail` of its error.
    void background(platform::channel::Responder result,
                    std::function<Result<platform::channel::Reply>()> body);
    // Answers {"started": true} at once, then runs the body on the
    // file-system queue; its error becomes one "error" event, or
    // "cancelled" when the job was cancelled.
    void start(const std::string& job, platform::channel::Responder result, std::function<Result<void>()> body);
    static platform::channel::Reply fail(const Error& error);

    std::optional<platform::channel::MethodError> on_listen(const platform::channel::Value& arguments,
                                                            platform::channel::EventSink sink) override;
    std::optional<platform::channel::MethodError> on_cancel(const platform::channel::Value& arguments) override;

    // The two queues, for callers that must order work with the engine's.
    platform::channel::SerialQueue& file_system_queue() noexcept { return *queue_; }
    platform::channel::SerialQueue& secret_queue() noexcept { return *secret_queue_; }

private:
    OrvaneNative(const platform::channel::Endpoint& endpoint, NativeOptions options);
    void install();
    void emit(const nlohmann::json& event);
    void secret(const platform::channel::MethodCall& call, platform::channel::Responder result);

    NativeOptions options_;
    platform::channel::MainQueue& main_;
    // Declared before the queues so that it outlives the work they run.
    std::unique_ptr<OVMacEngine> engine_;
    std::unique_ptr<platform::channel::SerialQueue> secret_queue_;
    std::unique_ptr<platform::channel::SerialQueue> queue_;
    std::optional<platform::channel::EventSink> sink_;  // main thread only
    platform::channel::MethodChannel methods_;
    platform::channel::EventChannel events_;
};

}  // namespace ov_native
