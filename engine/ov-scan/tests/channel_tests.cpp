/*
 * Runs the event channel from both ends: a sender, mostly on a thread of its own, pushes events
 * while the test drains them in batches and checks their order, the waiting, and what happens once
 * one end goes away. The blocking tests poll the number of waiting senders before they take or
 * drop anything, so they rest on the channel's state and not on sleeps. A draining loop ends when
 * receiving returns false, which needs the sending end to be released first. The last test runs
 * whole scans under different queue bounds and compares what they found with an unbounded scan.
 */
#include <ov_scan/channel.hpp>
#include <ov_scan/scan.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "scan_support.hpp"

namespace ov_scan {
namespace {

using test::make_dir;
using test::TempDir;
using test::write_file;

// The number travels in the processed count, so number_of can read it back on the other side.
EventData numbered(std::uint64_t n) { return EventData{EventData::Progress{n, 0}}; }

// std::get throws for an event that is not a Progress, so this is for events made by numbered.
std::uint64_t number_of(const EventData& event) { return std::get<EventData::Progress>(event.value).processed; }

// Waits until `n` senders wait for room; false when they never do.
bool senders_wait(const EventReceiver& receiver, std::size_t n) {
    // The limit turns a sender that never blocks into a failed check instead of a test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (receiver.waiting_senders() != n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(EventChannel, ABoundedQueueHoldsBackItsSenderUntilTheReceiverTakesAndKeepsTheOrder) {
    // The bound is measured from a real item instead of written as a byte count, so it holds three
    // numbered events whatever one of them weighs.
    const std::size_t each = queued_bytes(ChannelItem(numbered(0)));
    auto [sender, receiver] = event_channel(3 * each);
    std::thread walk([sender = std::move(sender)]() mutable {
        for (std::uint64_t n = 1; n <= 10; ++n) sender.send(numbered(n));
        // Assigning an empty sender gives up this end at once. Without a released sender the
        // receiving loop below would wait for more events.
        sender = EventSender();
    });
    std::vector<std::uint64_t> taken;
    std::deque<EventData> batch;
    // Once a sender waits, events 1 to 3 are in the queue and 4 is outside, so the first batch has
    // a known size.
    ASSERT_TRUE(senders_wait(receiver, 1));
    ASSERT_TRUE(receiver.receive_all(batch));
    // three fill it; the fourth waits
    EXPECT_EQ(batch.size(), 3u);
    for (; !batch.empty(); batch.pop_front()) taken.push_back(number_of(batch.front()));
    // How many events each later batch holds depends on timing, so only the upper limit of three
    // is checked.
    while (receiver.receive_all(batch)) {
        EXPECT_LE(batch.size(), 3u);
        for (; !batch.empty(); batch.pop_front()) taken.push_back(number_of(batch.front()));
    }
    walk.join();
    EXPECT_EQ(taken, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(EventChannel, LinesLargerThanTheBoundStillEnterAnEmptyQueue) {
    // The 1000 bytes of text can never fit under a bound of 16. Unless an empty queue took them
    // anyway, the sender would wait forever.
    auto [sender, receiver] = event_channel(16);
    EncodedLines lines;
    lines.text.assign(1000, 'x');
    lines.ends.push_back(lines.text.size());
    std::thread walk([&, sender = std::move(sender)]() mutable {
        sender.send_lines(lines);
        sender = EventSender();
    });
    std::deque<ChannelItem> items;
    // The last call returns false and must leave the items taken earlier in place, since they are
    // counted after the loop.
    while (receiver.receive_all(items)) {}
    walk.join();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<EncodedLines>(items.front()).text.size(), 1000u);
}

TEST(EventChannel, AReceiverThatGoesLetsAWaitingSenderDropWhatItSends) {
    // A single byte is less than one event needs, so the first event alone fills the queue.
    auto [sender, receiver] = event_channel(1);
    std::atomic<bool> sent{false};
    std::thread walk([&, sender = std::move(sender)]() mutable {
        std::vector<EventData> group{numbered(2), numbered(3)};
        sender.send(numbered(1));
        sender.send_all(group);  // waits: the first one fills the queue
        sender.send(numbered(4));
        sent = true;
    });
    {
        // Moving the receiver into this block ends its life at the closing brace, while the sender
        // is still waiting inside send_all.
        auto gone = std::move(receiver);
        ASSERT_TRUE(senders_wait(gone, 1));
    }
    // The join returns only if losing the receiver wakes the waiting sender and the later send of
    // 4 does not wait either.
    walk.join();
    EXPECT_TRUE(sent);
}

TEST(EventChannel, WithoutABoundSendingNeverWaits) {
    auto [sender, receiver] = event_channel();
    // Sending and receiving share one thread here, so a send that waited would never be released.
    for (std::uint64_t n = 0; n < 10'000; ++n) sender.send(numbered(n));
    sender = EventSender();
    std::deque<EventData> all;
    while (receiver.receive_all(all)) {}
    EXPECT_EQ(all.size(), 10'000u);
}

// What a scan found, whatever the order its threads found it in.
std::multiset<std::string> findings_of(const std::vector<ScanEvent>& events) {
    // A multiset keeps repeats, so a file reported twice differs from a file reported once. Events
    // of other kinds, such as progress, are left out.
    std::multiset<std::string> out;
    for (const auto& e : events) {
        if (const auto* file = std::get_if<EventData::File>(&e.data.value)) out.insert("file " + file->file.path);
        else if (const auto* dir = std::get_if<EventData::Directory>(&e.data.value)) out.insert("dir " + dir->file.path);
        else if (const auto* snap = std::get_if<EventData::Snapshot>(&e.data.value)) out.insert("snap " + snap->path);
        else if (const auto* group = std::get_if<EventData::DuplicateGroup>(&e.data.value))
            out.insert("group " + group->digest + " " + std::to_string(group->members.size()));
    }
    return out;
}

TEST(EventChannel, AScanWhoseWalkWaitsForEveryEventFindsWhatAnUnboundedOneFinds) {
    TempDir dir;
    // Six folders of 150 files give the 900 files expected below. Within a folder, files 3, 43, 83
    // and 123 are all written from pattern(103, 3), which gives the scan duplicates to group.
    for (int d = 0; d < 6; ++d) {
        const std::string folder = "f" + std::to_string(d);
        make_dir(dir / folder);
        for (int f = 0; f < 150; ++f)
            write_file(dir / (folder + "/n" + std::to_string(f)), test::pattern(100 + f % 40, f % 40));
    }
    for (std::size_t threads : {1u, 8u}) {
        ScanOptions unbounded;
        unbounded.queued_event_bytes = 0;
        const auto reference = test::scan_collect(test::request_for({dir.path()}, threads), unbounded);
        ASSERT_TRUE(reference.result) << reference.result.error().text();
        // A bound of 1 is smaller than any event and makes the walk wait the most, while 4096 lets
        // some events gather.
        for (std::size_t bound : {std::size_t{1}, std::size_t{4096}}) {
            ScanOptions options;
            options.queued_event_bytes = bound;
            const auto scanned = test::scan_collect(test::request_for({dir.path()}, threads), options);
            ASSERT_TRUE(scanned.result) << scanned.result.error().text();
            EXPECT_EQ(findings_of(scanned.events), findings_of(reference.events)) << threads << " threads, " << bound;
            EXPECT_EQ(scanned.result->files, 900u);
            EXPECT_EQ(scanned.result->duplicate_groups, reference.result->duplicate_groups);
        }
    }
}

}  // namespace
}  // namespace ov_scan
