#pragma once
// Records the finding policy hands on: the proof that a build folder is
// generated output, and the plan for clearing a cache with its own tool.
// Both are written with their keys in ascending byte order, as every JSON
// object the engine builds.

#include <string>
#include <vector>

#include <ov_core/json.hpp>
#include <ov_json/record.hpp>

#include "ov_core/policy.hpp"
#include "ov_scan/records.hpp"

namespace ov_ffi::policy_environment {

struct GeneratedProof {
    std::string root;                        // the build folder; its last component is "build"
    std::string project;                     // its parent, the Flutter project
    std::vector<ov_scan::ScanFile> parents;  // the build folder's ancestor chain
    ov_scan::FileIdentity identity;          // the build folder when the proof began
    ov_core::policy::GitGeneratedProof git_rules;

    bool operator==(const GeneratedProof&) const = default;
};

struct ToolPlan {
    ov_core::policy::ToolKind kind = ov_core::policy::ToolKind::npm;
    std::string cache;          // the cache folder itself
    std::string mutation_root;  // what running the tool may change
    std::string executable;     // canonical path of the program run
    ov_scan::FileIdentity executable_identity;

    bool operator==(const ToolPlan&) const = default;
};

}  // namespace ov_ffi::policy_environment

// Object only; declared in byte order of the keys, which is how it is written.
template <>
struct ov_json::RecordTraits<ov_ffi::policy_environment::GeneratedProof> {
    using T = ov_ffi::policy_environment::GeneratedProof;
    static constexpr std::string_view name = "struct GeneratedProof";
    static constexpr auto fields =
        std::make_tuple(field("gitRules", &T::git_rules), field("identity", &T::identity),
                        field("parents", &T::parents), field("project", &T::project), field("root", &T::root));
};

// Read from an object or from an array of the fields in their own order.
template <>
struct ov_core::json_detail::Layout<ov_ffi::policy_environment::ToolPlan> {
    using T = ov_ffi::policy_environment::ToolPlan;
    static constexpr std::string_view name = "struct ToolPlan";
    static constexpr auto fields =
        std::make_tuple(ov_json::field("kind", &T::kind), ov_json::field("cache", &T::cache),
                        ov_json::field("mutationRoot", &T::mutation_root), ov_json::field("executable", &T::executable),
                        ov_json::field("executableIdentity", &T::executable_identity));
};

template <>
struct ov_json::Codec<ov_ffi::policy_environment::ToolPlan> {
    using T = ov_ffi::policy_environment::ToolPlan;
    static void read(Reader& r, T& v) { ov_core::json_detail::ArrayOrObject<T>::read(r, v); }
    static void write(Writer& w, const T& v) {
        Writer::Scope scope(w);
        w.begin_object();
        w.key("cache");
        w.string(v.cache);
        w.key("executable");
        w.string(v.executable);
        w.key("executableIdentity");
        Codec<ov_scan::FileIdentity>::write(w, v.executable_identity);
        w.key("kind");
        Codec<ov_core::policy::ToolKind>::write(w, v.kind);
        w.key("mutationRoot");
        w.string(v.mutation_root);
        w.end_object();
    }
};
