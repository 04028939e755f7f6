// The bike records' accessor: writers and readers on many threads, and a reader (a snapshot or a
// run under the accessor) sees each write whole, across all three records, never half of one.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bus_capture.h"

namespace {

using namespace bus_test;

// Every byte of the three records set to `v`, a byte at a time, so that a reader without the lock
// would find a mix of two writes.
void fill(BikeRecords& r, uint8_t v) {
    auto* p = reinterpret_cast<volatile uint8_t*>(&r);
    for (size_t i = 0; i < sizeof r; ++i) p[i] = v;
}

// The byte all of `r` holds, or -1 when it holds more than one.
int uniform_byte(const BikeRecords& r) {
    const auto* p = reinterpret_cast<const volatile uint8_t*>(&r);
    const uint8_t first = p[0];
    for (size_t i = 1; i < sizeof r; ++i)
        if (p[i] != first) return -1;
    return first;
}

TEST(BikeRecords, ReadersNeverSeeAHalfWrittenRecord) {
    constexpr int kWriters = 3;
    constexpr int kWritesEach = 3000;
    with_records([](BikeRecords& r) { fill(r, 0); });

    std::atomic<int> writers_left{kWriters};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kWritesEach; ++i) {
                const auto v = static_cast<uint8_t>(1 + (w * kWritesEach + i) % 255);
                with_records([v](BikeRecords& r) { fill(r, v); });
            }
            writers_left.fetch_sub(1);
        });
    }
    // Two ways of reading: the snapshot, and a check run under the accessor.
    threads.emplace_back([&] {
        while (writers_left.load() > 0) {
            if (uniform_byte(bike_records()) < 0) torn.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    threads.emplace_back([&] {
        while (writers_left.load() > 0) {
            with_records([&](BikeRecords& r) {
                if (uniform_byte(r) < 0) torn.fetch_add(1);
            });
            reads.fetch_add(1);
        }
    });
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 0);
    // The last write is what stays.
    EXPECT_GT(uniform_byte(bike_records()), 0);
}

TEST(BikeRecords, ASnapshotIsACopyThatLaterWritesLeaveAlone) {
    with_records([](BikeRecords& r) { r.motor.odometer = 1234; r.battery.soc[0] = 55; });
    const BikeRecords before = bike_records();
    with_records([](BikeRecords& r) { r.motor.odometer = 9999; r.battery.soc[0] = 7; });
    EXPECT_EQ(before.motor.odometer, 1234u);
    EXPECT_EQ(before.battery.soc[0], 55);
    const BikeRecords after = bike_records();
    EXPECT_EQ(after.motor.odometer, 9999u);
    EXPECT_EQ(after.battery.soc[0], 7);
}

// A writer may clear a record from inside the accessor (the lock is taken again by the same thread),
// and its own later writes in the same step stay.
TEST(BikeRecords, ClearingInsideTheAccessorNeitherBlocksNorLosesTheStep) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        with_records([](BikeRecords& r) {
            r.motor.odometer = 42;
            clear_mc_info_t();
            r.battery.soc[1] = 80;
        });
        done = true;
    });
    for (int i = 0; i < 500 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done.load()) << "with_records deadlocked on a clear";
    t.join();
    const BikeRecords r = bike_records();
    EXPECT_EQ(r.motor.odometer, 0xFFFFFFFFu);  // cleared to the invalid pattern
    EXPECT_EQ(r.battery.soc[1], 80);
}

}  // namespace
