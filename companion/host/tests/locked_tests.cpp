// The host's per-key chains.

#include "companion_fixture.hpp"
#include "companion_host/host.hpp"

namespace orvane::test {
namespace {

using platform::ui::Completer;
using platform::ui::Task;

// Notes its start before waiting at the gate and its end after it, so overlapping steps would show
// in the trace. The result is the trace's length at that moment and so gives the step's place in
// the order.
Task<int> gated_step(std::vector<std::string>* trace, std::string name, Completer<> gate, bool fail) {
    trace->push_back(name + " start");
    co_await gate;
    trace->push_back(name + " end");
    if (fail) throw CompanionException("conflict", "failed on purpose");
    co_return static_cast<int>(trace->size());
}

class Locked : public CompanionFixture {
protected:
    CompanionHost host{secrets};
    std::vector<std::string> trace;

    Task<int> chain(const std::string& key, const std::string& name, Completer<> gate, bool fail = false) {
        // The step is created inside the callback, so nothing is traced until _locked runs it.
        return host._locked<int>(key, [this, name, gate, fail] { return gated_step(&trace, name, gate, fail); });
    }
};

TEST_F(Locked, CallsUnderOneKeyRunInCallOrderEvenWhenTheFirstFails) {
    Completer<> a, b, c;
    auto first = chain("t1", "a", a, true);
    auto second = chain("t1", "b", b);
    auto third = chain("t1", "c", c);
    tarnwell::qt_test::drain_events();
    EXPECT_EQ(trace, std::vector<std::string>{"a start"});
    // Three calls share one map entry.
    EXPECT_EQ(host._locks.count("t1"), 1u);

    // released out of order: each still waits for the one before it
    c.complete();
    b.complete();
    tarnwell::qt_test::drain_events();
    EXPECT_EQ(trace, std::vector<std::string>{"a start"});
    a.complete();
    // The failure reaches only its own caller; the next step still runs.
    EXPECT_EQ(failure_of<CompanionException>(std::move(first)), "CompanionException(conflict): failed on purpose");
    // The end of b is the fourth entry in the trace, that of c the sixth.
    EXPECT_EQ(wait_for(std::move(second)), 4);
    EXPECT_EQ(wait_for(std::move(third)), 6);
    EXPECT_EQ(trace, (std::vector<std::string>{"a start", "a end", "b start", "b end", "c start", "c end"}));
    // the idle key leaves the map
    EXPECT_TRUE(host._locks.empty());
}

TEST_F(Locked, OtherKeysDoNotWait) {
    Completer<> blocked, free;
    auto stuck = chain("job-1", "stuck", blocked);
    free.complete();
    // Three entries: the start of the stuck step, then the start and end of this one, which
    // finishes while job-1 is still blocked.
    EXPECT_EQ(wait_for(chain("job-2", "free", free)), 3);
    EXPECT_EQ(trace, (std::vector<std::string>{"stuck start", "free start", "free end"}));
    EXPECT_EQ(host._locks.count("job-1"), 1u);
    // A finished key is dropped while another is still in use.
    EXPECT_EQ(host._locks.count("job-2"), 0u);
    blocked.complete();
    wait_for(std::move(stuck));
    EXPECT_TRUE(host._locks.empty());
}

}  // namespace
}  // namespace orvane::test
