#pragma once
// An engine on a temporary home folder for the scanner tests: it records
// every event, sees no running owner, and its clock moves a second per
// reading so that no progress event is held back.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <ov_native/engine.hpp>

#include "files.hpp"
#include "test_support/temp_dir.hpp"

namespace ov_native::testing {

struct ScanFixture {
    test_support::TempDir dir;
    std::string home = dir / "home";
    OVMacEngine engine{home};
    std::vector<nlohmann::json> events;
    OVMacEngine::Clock::time_point now{};

    ScanFixture() {
        std::filesystem::create_directories(home);
        engine.settings.owners_provider = [] { return TextSet{}; };
        engine.settings.clock = [this] { return now += std::chrono::seconds(1); };
        engine.settings.emitter = [this](const nlohmann::json& e) { events.push_back(e); };
        engine.settings.application_folders = {dir / "Applications"};
        engine.settings.tool_folders = {dir / "tools"};
        engine.reset_scan("job");
    }

    // The items of the finding events, in order.
    std::vector<nlohmann::json> items() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : events)
            if (e["type"] == "finding") out.push_back(e["item"]);
        return out;
    }
    std::vector<nlohmann::json> progress() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : events)
            if (e["type"] == "progress") out.push_back(e);
        return out;
    }
    // The last emitted item of each path.
    std::map<std::string, nlohmann::json> by_path() const {
        std::map<std::string, nlohmann::json> out;
        for (const auto& item : items()) out[item["path"].get<std::string>()] = item;
        return out;
    }
};

// A file of `size` bytes: `fill` repeated, with `tail` written over its end.
inline void write_sized(const std::string& path, std::size_t size, char fill = 'x', const std::string& tail = {}) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string data(size, fill);
    if (!tail.empty() && tail.size() <= size) data.replace(size - tail.size(), tail.size(), tail);
    std::ofstream(path, std::ios::binary) << data;
}

// Bytes this process has read through read(2) and its kind so far.
inline std::uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

}  // namespace ov_native::testing
