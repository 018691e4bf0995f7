#pragma once
// An engine on a database in the history folder, its home the fixture's,
// and file plans of the fixture's scan in its store.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_lock.hpp"
#include "ov_ffi/move_driver.hpp"
#include "ov_ffi/move_boundary.hpp"
#include "ov_ffi/testing.hpp"
#include "ov_ffi/plan_fixture.hpp"

namespace ov_ffi::testing {

class MoveFixture : public PlanFixture {
public:
    void SetUp() override {
        runtime::testing::reset_engine_for_tests();
        std::filesystem::create_directories(history_);
        ASSERT_TRUE(ov_ffi::runtime::testing::install_engine_for_tests(db()).has_value());
        runtime::engine_slot().engine->home = home_;
        PlanFixture::SetUp();  // the scan job goes into the engine's store
    }
    void TearDown() override { runtime::testing::reset_engine_for_tests(); }

    // The engine's own store: it holds its database exclusively. The tests
    // run on one thread, so they read it without the lock.
    const ov_store::Store& store() const override { return runtime::engine_slot().engine->store; }

    std::string db() const { return history_ + "/engine.sqlite"; }

    std::vector<json> plan(const std::vector<std::string>& paths) { return planned_entries(paths); }
    std::vector<json> plan_ids(const std::vector<std::string>& ids) { return planned_ids(ids); }

    static void observe(const std::vector<std::string>& names = {"Finder"}) {
        ASSERT_TRUE(runtime::submit_running_owners(json(names)).has_value());
    }
    static bool observation_held() { return runtime::engine_slot().engine->running_owners.has_value(); }
    static ov_ffi::Outcome<void> status(const json& entry, std::string_view phase) {
        return runtime::submit_cleanup_status(entry["id"].get<std::string>(), phase);
    }
    static std::string will_move(const json& entry) {
        observe();
        auto r = status(entry, "willMove");
        return r ? "approved" : r.error();
    }
    ov_store::CleanupEntry stored(const json& entry) const {
        return store().cleanup_entry(entry["id"].get<std::string>()).value();
    }
    // The entry as the store holds it now, in plan form.
    json current(const json& entry) const { return stored(entry).to_value().value(); }
};

}  // namespace ov_ffi::testing
