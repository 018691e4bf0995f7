#pragma once
// Plain value records of the file engine. Paths are bytes; a file URL is its
// path text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_native/error.hpp"

namespace ov_native {

// One file-system object as lstat describes it (a link is described, never
// followed). Linux link counts pass 65,535, so `links` is 64-bit: cutting it
// would make different identities equal.
struct OVIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint16_t mode = 0;
    std::uint64_t links = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t nanos = 0;
    std::int64_t changed = 0;
    std::int64_t change_nanos = 0;

    // Fails with an OVInspectionIssue "Cannot inspect <name>: <system text>",
    // kind permission for EACCES and EPERM, failed otherwise.
    static Result<OVIdentity> read(const std::string& path);

    friend bool operator==(const OVIdentity&, const OVIdentity&) = default;
};

struct OVSnapshot {
    OVIdentity root;
    std::string fingerprint;
    std::int64_t bytes = 0;
    std::int64_t count = 0;

    friend bool operator==(const OVSnapshot&, const OVSnapshot&) = default;
};

// Clearing a cache through the tool that owns it.
struct OVToolPlan {
    std::string kind;        // "npm", "pip" or "uv"
    std::string executable;  // the resolved program
    std::string cache;       // the cache folder
    OVIdentity executable_identity;

    // The program's arguments (never the program itself); empty for an
    // unknown kind.
    std::vector<std::string> arguments() const;
};

struct OVAccessLocation {
    std::string id;
    std::string title;
    std::string path;
    std::string kind;  // "known", "projects", "personal", "recovery", "analysis", "selected"
    bool advanced = false;

    // {"id", "title", "path", "kind", "advanced"}; fails when a text is not UTF-8.
    std::expected<nlohmann::json, std::string> json() const;

    friend bool operator==(const OVAccessLocation&, const OVAccessLocation&) = default;
};

}  // namespace ov_native
