#pragma once
// A host on an open archive folder in a private temporary folder, with two
// devices and the helpers that upload through `_dispatch`.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "companion_fixture.hpp"
#include "companion_host/host.hpp"
#include "platform/crypto/crypto.hpp"

namespace orvane::test {

using nlohmann::json;

inline std::string sha_hex(std::string_view bytes) {
    auto digest = platform::crypto::sha256(bytes);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (auto b : *digest) out += {hex[b >> 4], hex[b & 15]};
    return out;
}
// `base` with the members of `changes` set.
inline json with(json base, const json& changes) {
    base.update(changes);
    return base;
}
inline std::string b64(std::string_view bytes) { return platform::crypto::base64url_encode(bytes); }
// The names of an object's members in the order its text holds them.
inline std::vector<std::string> member_order(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

class ArchiveFixture : public CompanionFixture {
protected:
    const std::string phone = std::string(63, 'a') + "1";
    const std::string other_phone = std::string(63, 'b') + "2";
    std::unique_ptr<CompanionHost> host;
    std::vector<CompanionEvent> events;
    platform::ui::Subscription listening;
    std::int64_t now_ms = 1'765'000'000'000;

    void SetUp() override { restart(); }

    // A new host on the same folder, as after the application restarted.
    void restart() {
        listening.cancel();
        host = std::make_unique<CompanionHost>(secrets);
        host->_nowMs = [this] { return now_ms; };
        listening = host->events().listen([this](const CompanionEvent& e) { events.push_back(e); });
        wait_for(host->openArchive(archive()));
    }
    std::string archive() const { return path("archive"); }
    std::string data(const std::string& id) const { return archive() + "/data/" + id; }
    std::string manifest(const std::string& id) const { return archive() + "/manifests/" + id + ".json"; }

    // A record's public manifest as it goes on the wire, and its file, with
    // their members in the order written.
    nlohmann::ordered_json status_of(const std::string& id) {
        return wait_for(host->_dispatch("status", {{"id", id}}, phone));
    }
    nlohmann::ordered_json manifest_file(const std::string& id) const {
        return nlohmann::ordered_json::parse(read_file(manifest(id)));
    }
    json call(const std::string& op, json args, const std::string& peer = {}) {
        return wait_for(host->_dispatch(op, std::move(args), peer.empty() ? phone : peer));
    }
    // "code: message" of a refusal, "generic: ..." for any other failure.
    std::string refusal(const std::string& op, json args, const std::string& peer = {}) {
        try {
            call(op, std::move(args), peer);
        } catch (const CompanionException& e) {
            return e.error + ": " + e.message;
        } catch (const std::exception& e) {
            return std::string("generic: ") + e.what();
        }
        return "answered";
    }
    json begin(const std::string& id, std::string_view content, json metadata = nullptr, const std::string& peer = {}) {
        json args = {{"id", id}, {"name", id + ".jpg"}, {"size", content.size()}, {"sha256", sha_hex(content)}};
        if (!metadata.is_null()) args["metadata"] = metadata;
        return call("uploadBegin", args, peer);
    }
    json chunk_args(const std::string& id, std::uint64_t offset, std::string_view bytes) {
        return {{"id", id}, {"offset", offset}, {"bytes", b64(bytes)}, {"sha256", sha_hex(bytes)}};
    }
    json chunk(const std::string& id, std::uint64_t offset, std::string_view bytes, const std::string& peer = {}) {
        return call("uploadChunk", chunk_args(id, offset, bytes), peer);
    }
    // A whole upload in chunks of at most 262,144 bytes, finished.
    json upload(const std::string& id, std::string_view content, json metadata = nullptr, const std::string& peer = {}) {
        begin(id, content, metadata, peer);
        for (std::size_t at = 0; at < content.size(); at += kMaxChunkBytes)
            chunk(id, at, content.substr(at, kMaxChunkBytes), peer);
        return call("uploadFinish", {{"id", id}}, peer);
    }
    // Every file below the archive folder with its content.
    std::map<std::string, std::string> tree() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(archive()))
            if (entry.is_regular_file()) files[entry.path().string().substr(archive().size())] = read_file(entry.path());
        return files;
    }
};

}  // namespace orvane::test
