// Log messages and hex dumps of both families, to the console and to the hourly files.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "console_writes.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "support/nuvix_common.h"

using velora_test::run_in_child;
using velora_test::Sandbox;

namespace {

// The day directory 20231114, the hour file 22.log and the 1700000000 in the expected prefixes all
// follow from this one value, so changing it means changing those strings too.
constexpr time_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

// UTC calendar and a clock that stands still for the length of a test.
void freeze_clock(time_t t) {
    // The 1 overwrites a TZ already set on the host, and tzset makes the C library reread it.
    // Without both, the hour in the file names would depend on where the test runs.
    setenv("TZ", "UTC", 1);
    tzset();
    // At a rate of 1e-6 a real second moves this clock by a microsecond, so a test's messages
    // carry the same second however slowly it runs.
    platform::clock::reset_for_test(1e-6, t);
}

// Dumps written to a file are framed by 31 dashes and dumps on the console by 35, so the two
// constants are not interchangeable.
const std::string kDash31(31, '-');
const std::string kDash35(35, '-');

// The values are 0, 1, 2 and so on, which makes a byte's place visible in a dump: 17 bytes end in
// 10 hex. From n = 257 on the cast would wrap back to 0.
std::vector<uint8_t> counting_bytes(int n) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(i));
    return v;
}

}  // namespace

// The level and type are read before this test makes any init call, since it is the starting state
// that is checked.
TEST(LogMessages, StartsWithAppErrorsOnConsoleAndSdkOff) {
    Sandbox sb;
    EXPECT_EQ(mlog_level(), 0u);
    EXPECT_EQ(mlog_type(), LOG_TYPE_CONSOLE);
    EXPECT_EQ(nuvix_log_level(), 0u);
    EXPECT_EQ(nuvix_log_type(), LOG_TYPE_OFF);
    freeze_clock(kNow);
    auto r = run_in_child([] {
        int a = mlog(LOG_ERROR, "first %d\n", 1);
        int b = mlog(LOG_DEBUG, "dropped\n");
        int c = nuvix_log(LOG_ERROR, "sdk is off\n");
        // The results are printed into the same captured output, so one comparison covers the
        // text, its order and the return values. The third 0 alone proves nothing, because
        // nuvix_log also returns 0 for a message it has written.
        printf("[%d %d %d]", a, b, c);
    });
    EXPECT_EQ(r.output, "IOT-ERROR-1700000000- first 1\n[1 0 0]");
    // Still empty means that not even a day directory was made for a console message or a dropped
    // one.
    EXPECT_TRUE(std::filesystem::is_empty(sb.path("/iot/log")));
}

TEST(LogMessages, FileMessageGoesToTodaysHourFile) {
    Sandbox sb;
    freeze_clock(kNow);
    mLogInit(LOG_TRACE, LOG_TYPE_FILE);
    iot_log_init(LOG_TRACE, LOG_TYPE_FILE);
    // Level 3 lies above the configured LOG_TRACE, so the message is dropped and must be absent
    // from the file read below.
    EXPECT_EQ(mlog(3, "too detailed\n"), 0);
    EXPECT_EQ(mlog(LOG_ERROR, "engine %s\n", "on"), 1);
    // The 0 here is what nuvix_log returns for a written message; only the file content shows that
    // it arrived.
    EXPECT_EQ(nuvix_log(LOG_DEBUG, "sdk %d\n", 7), 0);
    EXPECT_EQ(sb.read("/iot/log/20231114/22.log"), "IOT-ERROR-1700000000- engine on\nSDK-DEBUG-1700000000- sdk 7\n");
    // The day directory and its one hour file, nothing else.
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(sb.path("/iot/log")),
                            std::filesystem::recursive_directory_iterator{}),
              2);
}

TEST(LogMessages, LevelFilterAndPrefixPerFamily) {
    struct Family {
        void (*init)(unsigned, int);
        int (*log)(unsigned, const char*, ...);
        std::string word;
        // What log returns for a message it wrote: 1 for mlog, 0 for nuvix_log. A dropped message
        // gives 0 in both families, so for nuvix_log only the file tells the two apart.
        int written_result;
    };
    const Family families[] = {{mLogInit, mlog, "IOT-", 1}, {iot_log_init, nuvix_log, "SDK-", 0}};
    struct Case {
        unsigned configured;
        int type;
        unsigned level;
        const char* tag;  // nullptr: dropped
    };
    // A message passes when its level is not above the configured one and the type is not off.
    // Levels 0 to 2 have a word in the prefix; 3 and 7 pass under level 7 but have none, so row 5
    // reads "IOT-1700000000- row 5". The -1 becomes the largest unsigned value and is dropped.
    const Case cases[] = {
        {2, LOG_TYPE_FILE, 0, "ERROR-"},
        {2, LOG_TYPE_FILE, 1, "DEBUG-"},
        {2, LOG_TYPE_FILE, 2, "TRACE-"},
        {2, LOG_TYPE_FILE, 3, nullptr},
        {0, LOG_TYPE_FILE, 1, nullptr},
        {7, LOG_TYPE_FILE, 3, ""},
        {7, LOG_TYPE_FILE, 7, ""},
        {2, LOG_TYPE_FILE, static_cast<unsigned>(-1), nullptr},  // unsigned compare
        {7, LOG_TYPE_OFF, 0, nullptr},
    };
    Sandbox sb;
    freeze_clock(kNow);
    for (const Family& f : families) {
        // Grows with each written row and is compared with the whole file after every row, so a
        // dropped row that still wrote something fails at that row.
        std::string expected;
        int row = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(f.word + " row " + std::to_string(row));
            f.init(c.configured, c.type);
            int result = f.log(c.level, "row %d\n", row);
            if (c.tag) {
                EXPECT_EQ(result, f.written_result);
                expected += f.word + c.tag + "1700000000- row " + std::to_string(row) + "\n";
            } else {
                EXPECT_EQ(result, 0);
            }
            EXPECT_EQ(sb.read("/iot/log/20231114/22.log"), expected);
            ++row;
        }
        // Both families write to the same hour file, and expected starts empty again for the next
        // one, so the first family's lines have to go.
        std::filesystem::remove(sb.path("/iot/log/20231114/22.log"));
    }
}

TEST(LogMessages, HourFileThatCannotBeOpenedGivesZero) {
    Sandbox sb;
    freeze_clock(kNow);
    // The directory is still empty here, which remove requires. The plain file then put in its
    // place leaves no tree in which a day directory could be made.
    std::filesystem::remove(sb.path("/iot/log"));
    sb.write("/iot/log", "a file where the log tree should be");
    mLogInit(LOG_TRACE, LOG_TYPE_FILE);
    const uint8_t byte = 0x55;
    EXPECT_EQ(mlog(LOG_ERROR, "lost\n"), 0);
    // A message or dump that could not be written returns the same 0 as one dropped by level, so
    // callers cannot tell the two apart.
    EXPECT_EQ(mlogHex(LOG_ERROR, &byte, 1), 0);
}

TEST(LogMessages, MidnightStartsANewDayDirectory) {
    Sandbox sb;
    mLogInit(LOG_TRACE, LOG_TYPE_FILE);
    // 6399 seconds after kNow: 22:13:20 plus 1:46:39 is 23:59:59, the last second of the day.
    freeze_clock(1700006399);  // 2023-11-14 23:59:59
    ASSERT_EQ(mlog(LOG_ERROR, "before\n"), 1);
    freeze_clock(1700006400);  // 2023-11-15 00:00:00
    // Moving the clock creates nothing by itself; the new day's directory appears with the first
    // message written after midnight.
    EXPECT_FALSE(sb.exists("/iot/log/20231115"));
    ASSERT_EQ(mlog(LOG_ERROR, "after\n"), 1);
    EXPECT_EQ(sb.read("/iot/log/20231114/23.log"), "IOT-ERROR-1700006399- before\n");
    EXPECT_EQ(sb.read("/iot/log/20231115/00.log"), "IOT-ERROR-1700006400- after\n");
}

TEST(LogMessages, TimeStampedConsoleMessagesIgnoreTheLogWords) {
    Sandbox sb;
    freeze_clock(kNow);
    auto r = run_in_child([] {
        // Level 0 and type off would silence mlog, yet both calls below still print. They differ
        // in the separator after the time: "- " for dmsg, ": " for display_msg.
        mLogInit(0, LOG_TYPE_OFF);
        dmsg("hello %d\n", 1);
        display_msg("sdk %s\n", "two");
    });
    EXPECT_EQ(r.output, "11/14 22:13:20.0- hello 1\n11/14 22:13:20.0: sdk two\n");
}

TEST(LogHexDump, ConsoleLayouts) {
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so each case builds its
        // own bytes and settings. Each runs in its own child, so a level set by one case does not
        // reach the next; the last case depends on that.
        void (*dump)();
        std::string expected;
    };
    // On the console four spaces follow the 8th and the 16th byte; in the file it is three. A
    // shorter line has no padding and ends after its last byte and one space.
    const std::string line16 = "00 01 02 03 04 05 06 07    08 09 0a 0b 0c 0d 0e 0f    \r\n";
    const Case cases[] = {
        {"dhex of 17 bytes",
         [] { dhex("RX", counting_bytes(17).data(), 17); },
         "\r\n-[1700000000l[----------RX------------------------\r\n" + line16 + "10 \r\n" + kDash35 + "\r\n"},
        {"display_hex of nothing",
         [] { display_hex("TX", nullptr, 0); },
         "\r\n-----------TX------------------------\r\n" + kDash35 + "\r\n"},
        {"display_hex of one full line",
         [] { display_hex("TX", counting_bytes(16).data(), 16); },
         "\r\n-----------TX------------------------\r\n" + line16 + kDash35 + "\r\n"},
        {"mlogHex on the console",
         [] {
             mLogInit(LOG_TRACE, LOG_TYPE_CONSOLE);
             const uint8_t b[] = {0xab, 0xcd, 0xef};
             mlogHex(LOG_DEBUG, b, 3);
         },
         kDash35 + "\r\nab cd ef \r\n" + kDash35 + "\r\n"},
        {"nuvix_logHex on the console",
         [] {
             // Unlike mlogHex, nuvix_logHex puts an empty line before the upper frame on the
             // console.
             iot_log_init(LOG_TRACE, LOG_TYPE_CONSOLE);
             const uint8_t b[] = {0x01};
             nuvix_logHex(LOG_DEBUG, b, 1);
         },
         "\r\n" + kDash35 + "\r\n01 \r\n" + kDash35 + "\r\n"},
        {"mlogHex above the level",
         [] {
             const uint8_t b[] = {0x01};
             mlogHex(LOG_DEBUG, b, 1);  // initial level 0
         },
         ""},
    };
    Sandbox sb;
    freeze_clock(kNow);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_in_child(c.dump).output, c.expected);
    }
}

TEST(LogHexDump, FileLayout) {
    Sandbox sb;
    freeze_clock(kNow);
    mLogInit(LOG_TRACE, LOG_TYPE_FILE);
    iot_log_init(LOG_TRACE, LOG_TYPE_FILE);
    const auto bytes = counting_bytes(20);
    const uint8_t two[] = {0xaa, 0xbb};
    EXPECT_EQ(mlogHex(LOG_TRACE, bytes.data(), 20), 1);
    EXPECT_EQ(mlogHex(3, bytes.data(), 20), 0);
    // The 0 is nuvix_logHex's result for a written dump; its "aa bb" is expected in the file
    // below.
    EXPECT_EQ(nuvix_logHex(LOG_ERROR, two, 2), 0);
    // Dumps carry no time prefix, and both families append to one file. The 20 bytes split into a
    // full line of 16 and a rest of 4, 10 to 13 hex, and each dump brings its own two frames.
    EXPECT_EQ(sb.read("/iot/log/20231114/22.log"),
              kDash31 + "\r\n" +
                  "00 01 02 03 04 05 06 07   08 09 0a 0b 0c 0d 0e 0f   \r\n"
                  "10 11 12 13 \r\n" +
                  kDash31 + "\r\n" + kDash31 + "\r\naa bb \r\n" + kDash31 + "\r\n");
}

// A batch holds one thread's console lines (prints, messages, dumps) and writes them in one call
// when the outermost batch closes; a pause writes what is held and lets lines out as they come.
TEST(LogMessages, ConsoleBatchesWriteTheirLinesOnceInOrder) {
    Sandbox sb;
    freeze_clock(kNow);
    mLogInit(LOG_DEBUG, LOG_TYPE_CONSOLE);
    const uint8_t bytes[] = {0x01, 0xAB};
    using Writes = std::vector<std::string>;
    struct Case {
        const char* name;
        void (*run)();
        Writes writes;
    };
    const std::string dump = kDash35 + "\r\n01 ab \r\n" + kDash35 + "\r\n";
    // Lambdas without captures cannot use a local variable but can name a static one. It points
    // into bytes, which outlives the runs below.
    static const uint8_t* b = bytes;
    const std::vector<Case> cases = {
        {"one batch", [] {
             // The batch closes when the lambda returns, so all four calls must arrive as a single
             // write, including the last text, which has no line end.
             const ConsoleBatch batch;
             console_printf("a %d\r\n", 1);
             mlog(LOG_DEBUG, "b\n");
             mlogHex(LOG_DEBUG, b, 2);
             console_printf("c");
         },
         {"a 1\r\nIOT-DEBUG-1700000000- b\n" + dump + "c"}},
        {"nested batches write at the outermost close", [] {
             // The inner batch closes after "y" but must not write, because the outer one is still
             // open; "z" then joins the same write.
             const ConsoleBatch outer;
             console_printf("x\n");
             { const ConsoleBatch inner; console_printf("y\n"); }
             console_printf("z\n");
         },
         {"x\ny\nz\n"}},
        {"a pause writes what is held, then lines as they come", [] {
             const ConsoleBatch batch;
             console_printf("held\n");
             {
                 const ConsolePause pause;
                 console_printf("now 1\n");
                 console_printf("now 2\n");
             }
             console_printf("after\n");
         },
         {"held\n", "now 1\n", "now 2\n", "after\n"}},
        {"no batch: line by line", [] {
             console_printf("p\n");
             console_printf("q\n");
         },
         {"p\n", "q\n"}},
    };
    for (const Case& c : cases) {
        // Declared outside the block so that the comparison runs after the console capture has
        // ended and a failure message is not captured itself.
        Writes writes;
        {
            velora_test::ConsoleWrites console;  // gtest prints to the console too
            c.run();
            // Taken after run has returned, when the batches of the case have closed and written
            // what they held.
            writes = console.take_all();
        }
        EXPECT_EQ(writes, c.writes) << c.name;
    }
}
