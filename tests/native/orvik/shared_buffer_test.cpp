/*
 * Tests a buffer of records that several threads can share through copies. Pushes add at the
 * newest end and drop the oldest record beyond the bound passed with the push. Records leave
 * either all at once or from the newest end. A sequence counter rises by one for each push, and
 * also for clear and pop_all on an empty buffer, but not for a pop_latest that takes nothing.
 */
#include "orvik/shared_buffer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace talu7 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records that own heap storage, so moved-from and dropped slots show in ASan runs.
using Record = std::vector<int>;

// Pushes one single-element record per value, oldest first, so the counter starts at the number of
// values.
SharedBuffer<Record> filled(std::vector<int> values, uint64_t max_size = 10) {
    SharedBuffer<Record> buffer(max_size);
    for (int v : values) buffer.push(Record{v}, kCollectorBufferBound);
    return buffer;
}

// Reduces records to their first value for comparison. at() throws on an empty record, so a slot
// that was moved from cannot pass unnoticed.
std::vector<int> firsts(const std::vector<Record>& records) {
    std::vector<int> out;
    for (const Record& r : records) out.push_back(r.at(0));
    return out;
}

TEST(SharedBuffer, NewBufferIsEmptyAndItsFirstDrainCounts) {
    SharedBuffer<Record> buffer(10);
    EXPECT_EQ(buffer.len(), 0u);
    EXPECT_TRUE(buffer.is_empty());
    EXPECT_EQ(buffer.sequence(), 0u);
    EXPECT_EQ(buffer.peek_latest(), std::nullopt);
    EXPECT_THAT(buffer.pop_all(), IsEmpty());
    EXPECT_EQ(buffer.sequence(), 1u);
}

// One table for the operations that take records out: what they return, what
// stays, and how the counter moves (three pushes make it 3).
struct Removal {
    const char* name;
    std::function<std::vector<Record>(SharedBuffer<Record>&)> op;
    std::vector<int> returned;
    std::vector<int> left;
    uint64_t sequence_after;
};

class Removals : public ::testing::TestWithParam<Removal> {};

TEST_P(Removals, ReturnLeaveAndCount) {
    const Removal& c = GetParam();
    auto buffer = filled({1, 2, 3});
    ASSERT_EQ(buffer.sequence(), 3u);
    EXPECT_EQ(firsts(c.op(buffer)), c.returned);
    // Checked before the remaining records are read, because pop_all raises the counter itself.
    EXPECT_EQ(buffer.sequence(), c.sequence_after);
    EXPECT_EQ(firsts(buffer.pop_all()), c.left);
}

// Records come back oldest first: pop_latest(2) on 1, 2, 3 returns 2, 3 and leaves 1. A count
// beyond the length takes everything, and a count of 0 leaves the counter at 3.
INSTANTIATE_TEST_SUITE_P(
    SharedBuffer, Removals,
    ::testing::Values(
        Removal{"pop_all", [](auto& b) { return b.pop_all(); }, {1, 2, 3}, {}, 4},
        Removal{"pop_latest_two", [](auto& b) { return b.pop_latest(2); }, {2, 3}, {1}, 4},
        Removal{"pop_latest_zero", [](auto& b) { return b.pop_latest(0); }, {}, {1, 2, 3}, 3},
        Removal{"pop_latest_beyond_length",
                [](auto& b) { return b.pop_latest(std::numeric_limits<uint64_t>::max()); },
                {1, 2, 3},
                {},
                4},
        Removal{"clear",
                [](auto& b) {
                    b.clear();
                    // clear returns nothing, so an empty list takes its place to fit the table.
                    return std::vector<Record>{};
                },
                {},
                {},
                4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SharedBuffer, ClearAndPopAllOfAnEmptyBufferStillCount) {
    SharedBuffer<Record> buffer(0);
    buffer.clear();
    buffer.pop_all();
    EXPECT_EQ(buffer.pop_latest(5), std::vector<Record>{});
    // One for clear and one for pop_all; the pop_latest in between found nothing and did not
    // count.
    EXPECT_EQ(buffer.sequence(), 2u);
}

TEST(SharedBuffer, PeekCopiesTheNewestAndChangesNothing) {
    auto buffer = filled({1, 2});
    auto peeked = buffer.peek_latest();
    ASSERT_TRUE(peeked.has_value());
    peeked->at(0) = 99;  // the stored record is not affected
    EXPECT_THAT(buffer.peek_latest().value(), ElementsAre(2));
    EXPECT_EQ(buffer.len(), 2u);
    EXPECT_EQ(buffer.sequence(), 2u);
}

TEST(SharedBuffer, TheBoundDropsTheOldestWhileTheCounterKeepsRising) {
    SharedBuffer<Record> buffer(10);  // room for 10, still keeps 1000
    // One push more than the bound of 1000, so record 1 is dropped and 2 becomes the oldest.
    for (int i = 1; i <= 1001; ++i) buffer.push(Record{i}, kCollectorBufferBound);
    EXPECT_EQ(buffer.len(), 1000u);
    EXPECT_EQ(buffer.sequence(), 1001u);
    auto all = buffer.pop_all();
    EXPECT_EQ(all.front().at(0), 2);
    EXPECT_EQ(all.back().at(0), 1001);
}

TEST(SharedBuffer, OrderSurvivesWrapAroundAndPartialPops) {
    // A small bound makes the ring wrap many times; pops from the newest end
    // in between leave gaps that later pushes fill.
    SharedBuffer<Record> buffer(3);
    // A plain vector that follows the same rules as the buffer and gives the expected contents.
    std::vector<int> model;
    int next = 0;
    for (int round = 0; round < 50; ++round) {
        // Rounds push 1, 2, 3 and 4 records in turn, so a round of four overflows the bound of 3
        // by itself.
        for (int i = 0; i < 1 + round % 4; ++i) {
            buffer.push(Record{next}, 3);
            model.push_back(next++);
            if (model.size() > 3) model.erase(model.begin());
        }
        if (round % 3 == 0) {
            auto popped = buffer.pop_latest(1);
            // The model cannot be empty here, since each round pushes at least one record first.
            ASSERT_EQ(firsts(popped), std::vector<int>{model.back()});
            model.pop_back();
        }
        ASSERT_EQ(buffer.peek_latest().has_value(), !model.empty());
        ASSERT_EQ(buffer.len(), model.size());
    }
    EXPECT_EQ(firsts(buffer.pop_all()), model);
}

TEST(SharedBuffer, RoomIsReservedUpToTheBoundOnly) {
    EXPECT_EQ(SharedBuffer<Record>(0).capacity(), 0u);
    EXPECT_EQ(SharedBuffer<Record>(10).capacity(), 10u);
    // A huge max_size asks for no more room than the bound can ever use.
    EXPECT_EQ(SharedBuffer<Record>(std::numeric_limits<uint64_t>::max()).capacity(),
              kCollectorBufferBound);
    SharedBuffer<Record> full(kCollectorBufferBound);
    // Three times the bound: the ring reuses its slots once it is full.
    for (int i = 0; i < 3000; ++i) full.push(Record{i}, kCollectorBufferBound);
    EXPECT_EQ(full.capacity(), kCollectorBufferBound);  // never grew
    SharedBuffer<Record> none(0);
    none.push(Record{1}, kCollectorBufferBound);  // max_size 0 still takes records
    EXPECT_EQ(none.len(), 1u);
}

TEST(SharedBuffer, CopiesShareContentsAndCounter) {
    SharedBuffer<Record> owner(10);
    SharedBuffer<Record> collector = owner;
    collector.push(Record{7}, kCollectorBufferBound);
    EXPECT_EQ(owner.sequence(), 1u);
    EXPECT_EQ(firsts(owner.pop_all()), std::vector<int>{7});
    // The owner's pop_all emptied the copy as well.
    EXPECT_TRUE(collector.is_empty());
}

TEST(SharedBuffer, ConcurrentPushersAndDrainerLoseNothingBelowTheBound) {
    SharedBuffer<Record> buffer(1000);
    constexpr int kPerThread = 5000;
    std::vector<std::thread> pushers;
    for (int t = 0; t < 3; ++t) {
        pushers.emplace_back([&buffer, t] {
            // 15000 records in all stay far below this bound, so none may be dropped, although
            // room for only 1000 was reserved.
            for (int i = 0; i < kPerThread; ++i) buffer.push(Record{t, i}, 1'000'000);
        });
    }
    std::vector<Record> drained;
    std::atomic<bool> done{false};
    std::thread drainer([&] {
        while (!done.load()) {
            for (auto& r : buffer.pop_all()) drained.push_back(std::move(r));
        }
    });
    for (auto& t : pushers) t.join();
    // Set only after all pushers have ended, so the drainer runs alongside them to the end.
    done = true;
    drainer.join();
    // Collects what arrived after the drainer's last pass.
    for (auto& r : buffer.pop_all()) drained.push_back(std::move(r));
    ASSERT_EQ(drained.size(), 3u * kPerThread);
    // Each pusher's records come out in its own order.
    std::vector<int> last(3, -1);
    for (const Record& r : drained) {
        // Each index must be exactly one above the previous one of its thread, starting at 0,
        // which shows up lost, repeated and reordered records alike.
        EXPECT_EQ(r.at(1), last[r.at(0)] + 1);
        last[r.at(0)] = r.at(1);
    }
    // 15000 pushes plus at least the last pop_all. The number of the drainer's passes varies, so
    // only a lower limit can be given.
    EXPECT_GE(buffer.sequence(), 3u * kPerThread + 1);
}

}  // namespace
}  // namespace talu7
