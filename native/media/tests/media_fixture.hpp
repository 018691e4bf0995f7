#pragma once
// What the compression tests share: a private folder, clips from the
// system's ffmpeg, byte patches of a file's boxes, tools folders (the real
// tools, or scripts that record their arguments) and an event recorder.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <platform/media/testing.hpp>

#include "ov_media/media_engine.hpp"
#include "test_support/temp_dir.hpp"

namespace media_test {

namespace stdfs = std::filesystem;
namespace pc = platform::channel;
namespace pmt = platform::media::testing;

class Folder : public test_support::TempDir {
public:
    Folder() : TempDir("ov-compress") {}
    std::string at(const std::string& name) const { return *this / name; }
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::string& path, const std::string& bytes, unsigned mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

inline void clip(const std::string& path, const pmt::Clip& spec) {
    const auto error = pmt::make_clip(path, spec);
    ASSERT_TRUE(error.empty()) << error;
}

inline void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
}

// The offset of the first box of this type (its size field), or npos.
inline std::size_t find_box(const std::string& bytes, const std::string& type, std::size_t from = 0) {
    const auto at = bytes.find(type, from);
    return at == std::string::npos || at < 4 ? std::string::npos : at - 4;
}

// Appends a "free" box so the file grows to exactly `size` bytes.
inline void pad_to(const std::string& path, std::uint64_t size) {
    std::string bytes = read_file(path);
    ASSERT_GE(size, bytes.size() + 8);
    const auto extra = static_cast<std::uint32_t>(size - bytes.size());
    std::string box(extra, '\0');
    put32(box, 0, extra);
    box.replace(4, 4, "free");
    write_file(path, bytes + box);
}

// A tools folder holding `ffmpeg` and `ffprobe`: links to the system's, or
// the given shell scripts.
inline std::string real_tools(const Folder& folder, bool with_probe = true) {
    const std::string tools = folder.at("tools");
    stdfs::create_directories(tools);
    stdfs::create_symlink("/usr/bin/ffmpeg", tools + "/ffmpeg");
    if (with_probe) stdfs::create_symlink("/usr/bin/ffprobe", tools + "/ffprobe");
    return tools;
}

inline std::string script_tools(const Folder& folder, const std::string& ffmpeg, const std::string& ffprobe) {
    const std::string tools = folder.at("tools");
    stdfs::create_directories(tools);
    write_file(tools + "/ffmpeg", "#!/bin/sh\n" + ffmpeg, 0755);
    write_file(tools + "/ffprobe", "#!/bin/sh\n" + ffprobe, 0755);
    return tools;
}

inline ov_media::MediaEngineOptions options(std::optional<std::string> tools, std::string home) {
    ov_media::MediaEngineOptions out;
    out.resource_directory = std::move(tools);
    out.home = std::move(home);
    return out;
}

// Every event an engine sent, in order; `on_event` may act on each (on the
// sending thread).
struct Events {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<pc::Map> all;
    std::function<void(const pc::Map&)> on_event;

    ov_media::OrvaneMediaEngine::Emit emitter() {
        return [this](pc::Map event) {
            if (on_event) on_event(event);
            const std::lock_guard guard(lock);
            all.push_back(std::move(event));
            arrived.notify_all();
        };
    }
    static bool final_event(const pc::Map& event) {
        const auto* type = event.find("type")->get_string();
        return *type != "progress";
    }
    // Waits for `count` final events.
    std::vector<pc::Map> finals(std::size_t count = 1, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock guard(lock);
        std::vector<pc::Map> out;
        arrived.wait_for(guard, timeout, [&] {
            out.clear();
            for (const auto& e : all)
                if (final_event(e)) out.push_back(e);
            return out.size() >= count;
        });
        return out;
    }
    std::vector<pc::Map> snapshot() {
        const std::lock_guard guard(lock);
        return all;
    }
};

inline std::string text(const pc::Map& event, const char* key) {
    const auto* value = event.find(key);
    if (value == nullptr || value->get_string() == nullptr) return "<none>";
    return *value->get_string();
}
inline std::int64_t number(const pc::Map& event, const char* key) {
    const auto* value = event.find(key);
    return value != nullptr && value->get_int() ? *value->get_int() : -1;
}

// Waits until the engine's registry is empty (the last event came first).
inline bool idle(const ov_media::OrvaneMediaEngine& engine) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a busy machine
    while (engine.running_jobs() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(folder, ec)) out.push_back(entry.path().filename().string());
    return out;
}

}  // namespace media_test
