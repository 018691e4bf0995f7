#pragma once
// A temporary home with the three tool caches, fake npm, python3 and uv
// programs that record how they were run, and a completed scan whose tool
// findings were recorded from the disk as it is now.
//
// The fakes read what to do from a file, so a test changes their behaviour
// without changing their identity: "remove" (the cache), "empty" (keep only
// folders), "leave", "fail" (remove, exit 3), "signal", "sleep", "hold" (exit
// while a child keeps the output open). Each run records its pid, argv and
// environment, then appends a line to `runs`.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_base/paths.hpp"
#include "ov_ffi/policy_environment.hpp"
#include "test_support/temp_dir.hpp"
#include "ov_ffi/tool_cleanup.hpp"
#include "ov_json/tree.hpp"
#include "ov_scan/identity.hpp"
#include "ov_scan/snapshot.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"

namespace ov_ffi::testing {

using ov_core::policy::ToolKind;

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Set-up failures throw: the fixture also serves the benchmarks.
inline void require(bool held, const std::string& what) {
    if (!held) throw std::runtime_error("tool home set-up failed: " + what);
}

inline nlohmann::json identity_value(const std::string& path) {
    auto identity = ov_scan::read_identity(path);
    require(identity.has_value(), path);
    return ov_json::to_value(*identity).value();
}

class ToolHome {
public:
    explicit ToolHome(const std::string& dir) : dir_(dir) {
        namespace fs = std::filesystem;
        fs::create_directories(history);
        fs::create_directories(bin);
        for (ToolKind kind : {ToolKind::npm, ToolKind::pip, ToolKind::uv}) {
            fs::create_directories(cache(kind) + "/sub");
            std::ofstream(cache(kind) + "/sub/blob") << "cached bytes";
            std::ofstream(cache(kind) + "/index") << "index";
            write_program(kind);
            candidates[static_cast<std::size_t>(kind)] = {program(kind)};
        }
    }

    std::string cache(ToolKind kind) const {
        switch (kind) {
            case ToolKind::npm: return home + "/.npm/_cacache";
            case ToolKind::pip: return home + "/Library/Caches/pip";
            case ToolKind::uv: return home + "/Library/Caches/uv";
        }
        return {};
    }
    std::string mutation_root(ToolKind kind) const { return kind == ToolKind::npm ? home + "/.npm" : cache(kind); }
    std::string program(ToolKind kind) const {
        switch (kind) {
            case ToolKind::npm: return bin + "/npm";
            case ToolKind::pip: return bin + "/python3";
            case ToolKind::uv: return bin + "/uv";
        }
        return {};
    }

    void set_mode(const std::string& mode) const { std::ofstream(dir_ + "/mode") << mode; }
    int runs() const {
        std::ifstream in(dir_ + "/runs");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    // The process group of the last run (its leader's pid).
    int group() const { return std::stoi(slurp(dir_ + "/pid")); }
    std::vector<std::string> argv() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_ + "/argv");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<std::string> environment() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_ + "/env");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The stored finding of a tool cache, recorded from the disk now.
    nlohmann::json finding(ToolKind kind, const std::string& id) const {
        const std::string path = cache(kind);
        nlohmann::json parents = nlohmann::json::array();
        for (auto p = ov_base::paths::lexical_parent(path); p; p = ov_base::paths::lexical_parent(*p))
            parents.insert(parents.begin(),
                           nlohmann::json{{"path", std::string(*p)}, {"identity", identity_value(std::string(*p))}});
        auto snap = ov_scan::snapshot_path_with_policy(path, ov_scan::Cancellation{}, home, history, {});
        require(snap.has_value(), "snapshot of " + path);
        nlohmann::json snapshot = ov_json::to_value(*snap).value();
        snapshot["root"].erase("flags");
        const policy_environment::ToolPlan plan{kind, path, mutation_root(kind), program(kind),
                                                *ov_scan::read_identity(program(kind))};
        return nlohmann::json{{"id", id},
                              {"path", path},
                              {"title", "Tool cache"},
                              {"category", "Developer caches"},
                              {"reason", "regenerable"},
                              {"tier", "recommended"},
                              {"action", "tool"},
                              {"bytes", snap->bytes},
                              {"bytesKnown", true},
                              {"parents", parents},
                              {"identity", identity_value(path)},
                              {"snapshot", snapshot},
                              {"toolPlan", ov_json::to_value(plan).value()}};
    }

    // A scan job with the given findings, ended with `status`.
    static void add_scan(const ov_store::Store& store, const std::string& job_id,
                         const std::vector<nlohmann::json>& findings,
                         ov_store::JobStatus status = ov_store::JobStatus::Completed) {
        require(store.create_job(job_id, "filesystem").has_value(), "scan job");
        require(store.transition_job(job_id, ov_store::JobStatus::Running, false).has_value(), "scan start");
        std::vector<ov_store::FindingWrite> writes;
        for (const auto& f : findings) writes.emplace_back(f["id"].get<std::string>(), f);
        require(store.record_batch(job_id, {{"type", "findings"}}, writes, std::nullopt).has_value(), "findings");
        if (status != ov_store::JobStatus::Running)
            require(store.transition_job(job_id, status, false).has_value(), "scan end");
    }

    const std::string dir_;
    const std::string home = dir_ + "/home";
    const std::string history = home + "/Library/Application Support/Orvane/History";
    const std::string bin = dir_ + "/bin";
    policy_environment::ToolCandidates candidates;

private:
    void write_program(ToolKind kind) const {
        const std::string path = program(kind);
        std::ofstream out(path);
        out << "#!/bin/sh\n"
            << "D='" << dir_ << "'\n"
            << "C='" << cache(kind) << "'\n"
            // `runs` is the sign a test waits for, so everything else is in
            // place before it; `pid` appears whole or not at all.
            << "echo $$ > \"$D/pid.new\"; mv -f \"$D/pid.new\" \"$D/pid\"\n"
            << "printf '%s\\n' \"$@\" > \"$D/argv\"\n"
            << "env > \"$D/env\"\n"
            << "echo run >> \"$D/runs\"\n"
            << "case \"$(cat \"$D/mode\" 2>/dev/null)\" in\n"
            << "  remove) rm -rf \"$C\" ;;\n"
            << "  empty) find \"$C\" -type f -exec rm -f {} + ;;\n"
            << "  fail) rm -rf \"$C\"; exit 3 ;;\n"
            << "  signal) kill -9 $$ ;;\n"
            << "  sleep) sleep 30 ;;\n"
            << "  hold) sleep 30 & exit 0 ;;\n"
            << "esac\n"
            << "exit 0\n";
        out.close();
        ::chmod(path.c_str(), 0755);
    }
};

}  // namespace ov_ffi::testing
