// The checkpoint import on any bytes: one checkpoint object, or an array of
// them imported in order into one engine, as a worker's lines would be.
// Invariants: nothing escapes or crashes; every finding is stored under its
// own id, its item names that id and its path; no two findings share a path;
// an import never removes a finding.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "ov_json/value.hpp"
#include "ov_native/engine.hpp"

namespace {

void check_findings(const ov_native::OVMacEngine& engine, std::size_t before) {
    const auto& findings = engine.scan_state.findings;
    FUZZ_CHECK(findings.size() >= before, "a finding was removed");
    std::set<std::string, std::less<>> paths;
    for (const auto& [id, finding] : findings) {
        FUZZ_CHECK(finding.id == id, id);
        const auto item_id = finding.json.find("id");
        FUZZ_CHECK(item_id != finding.json.end() && *item_id == id, id);
        const auto item_path = finding.json.find("path");
        FUZZ_CHECK(item_path != finding.json.end() && *item_path == finding.url, finding.url);
        FUZZ_CHECK(paths.insert(finding.url).second, "two findings at " + finding.url);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto parsed = ov_json::parse_value(bytes, {.max_bytes = 1 << 20});
    if (!parsed) return 0;
    // No worker is started and no tool is looked for outside the process.
    ov_native::OVMacEngine engine("/fuzz/home");
    engine.settings.worker_executable.reset();
    engine.settings.tool_folders.clear();
    engine.reset_scan("j");
    const nlohmann::json checkpoints = parsed->is_array() ? std::move(*parsed) : nlohmann::json::array({*parsed});
    for (const auto& checkpoint : checkpoints) {
        const std::size_t before = engine.scan_state.findings.size();
        (void)engine.import_checkpoint(checkpoint, "j");
        check_findings(engine, before);
    }
    return 0;
}
