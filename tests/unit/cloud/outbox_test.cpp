// The outbox: its file codec (torn tails, damaged and foreign files), the bound and the eviction
// order, batching, a flash that refuses writes, and forwarding through a real mosquitto with QoS 1.
#include <MQTTAsync.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cloud/mqtt_handle.h"
#include "cloud/outbox.h"
#include "cloud/outbox_file.h"
#include "cloud/zirko_records.h"
#include "cloud_world.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "service/iot_common.h"
#include "support/nuvix_common.h"

namespace {

using namespace std::chrono_literals;
using velora_test::CloudBroker;

// mosquitto_sub watches the records, and the checks read mosquitto's log.
const CloudBroker::Options kMosquitto{.kind = velora_test::BrokerKind::mosquitto};
using velora_test::eventually;
using velora_test::kTestImei;
using velora_test::Sandbox;

const std::string kTidyTopic = make_topic(TopicKind::TIDY_DATA, kTestImei);
const std::string kEvtTopic = make_topic(TopicKind::EVT_DATA, kTestImei);

// BATTERY records get the tidy topic too, because only EVENT is told apart here; a test that needs
// another topic has to build the OutboxRecord itself.
OutboxRecord rec(uint64_t seq, OutboxKind kind, std::string payload) {
    return {seq, kind, kind == OutboxKind::EVENT ? kEvtTopic : kTidyTopic, std::move(payload)};
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// ---- codec ---------------------------------------------------------------------------------------

TEST(OutboxFile, RecordsComeBackAsWritten) {
    // The numbers 1, 7, 9 have gaps, as a store has after acknowledgements, and the payloads
    // include both ends of the allowed length: empty and exactly kOutboxPayloadMax.
    const std::vector<OutboxRecord> records{rec(1, OutboxKind::EVENT, "0100AB"), rec(7, OutboxKind::TIDY, ""),
                                            rec(9, OutboxKind::BATTERY, std::string(kOutboxPayloadMax, 'F'))};
    const std::vector<uint8_t> file = outbox_encode(records);
    // Header plus frames must account for the whole file. The store's byte bound relies on the
    // same sum, so padding or a trailer added to the format would break this check.
    size_t expected = kOutboxHeaderSize;
    for (const auto& r : records) expected += outbox_frame_size(r);
    EXPECT_EQ(file.size(), expected);
    const OutboxDecoded d = outbox_decode(file);
    EXPECT_EQ(d.result, OutboxLoad::WHOLE);
    EXPECT_EQ(d.records, records);
    // An empty list still encodes to a header, and a header alone is a whole file, not a foreign
    // one.
    EXPECT_EQ(outbox_decode(outbox_encode({})).result, OutboxLoad::WHOLE);
}

// A file cut at any byte keeps exactly the records wholly before the cut.
TEST(OutboxFile, AFileCutAnywhereKeepsTheWholeRecordsBeforeTheCut) {
    const std::vector<OutboxRecord> records{rec(1, OutboxKind::EVENT, "01"), rec(2, OutboxKind::TIDY, "0406AA"),
                                            rec(3, OutboxKind::TIDY, "0407BB")};
    const std::vector<uint8_t> file = outbox_encode(records);
    // ends[k] is the offset just after the k-th record, with ends[0] the end of the header, so the
    // list has one entry more than there are records.
    std::vector<size_t> ends{kOutboxHeaderSize};
    for (const auto& r : records) ends.push_back(ends.back() + outbox_frame_size(r));
    // Cuts start after the header, since a shorter file could not be recognised as an outbox at
    // all, and stop one byte short of the full file.
    for (size_t cut = kOutboxHeaderSize; cut < file.size(); ++cut) {
        const OutboxDecoded d = outbox_decode(std::span(file).first(cut));
        // upper_bound finds the first end beyond the cut, and the entry before it is the last
        // whole record. A cut exactly at ends[1] gives index 2, so 1 record; one byte earlier it
        // gives index 1, so 0 records.
        const size_t whole = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin()) - 1;
        ASSERT_EQ(d.records.size(), whole) << cut;
        EXPECT_TRUE(std::equal(d.records.begin(), d.records.end(), records.begin())) << cut;
        // A cut exactly between two records looks the same as a shorter file that was written
        // whole, so WHOLE is the only answer the decoder can give there.
        EXPECT_EQ(d.result, cut == ends[whole] ? OutboxLoad::WHOLE : OutboxLoad::TORN) << cut;
        EXPECT_EQ(d.dropped_bytes, cut - ends[whole]) << cut;
    }
}

TEST(OutboxFile, DamagedAndForeignFilesAreToldApart) {
    const std::vector<uint8_t> good = outbox_encode(std::vector{rec(1, OutboxKind::EVENT, "01"), rec(2, OutboxKind::TIDY, "02")});
    // Offset of the second record's first byte. The cases below aim from it: second - 1 is the
    // last payload byte of the first record, second + 1 and second + 3 lie in the second record's
    // frame header.
    const size_t second = kOutboxHeaderSize + outbox_frame_size(rec(1, OutboxKind::EVENT, "01"));
    // Works on a copy, so good stays intact for the other cases. The XOR flips a single bit, which
    // changes the byte whatever it held before.
    auto flipped = [&](size_t at) {
        auto b = good;
        b[at] ^= 0x40;
        return b;
    };
    // The encoder does not object to a repeated number; it is the decoder that stops at the second
    // 4 and keeps the first.
    auto doubled = outbox_encode(std::vector{rec(4, OutboxKind::TIDY, "02"), rec(4, OutboxKind::TIDY, "02")});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        OutboxLoad result;
        size_t records;
    };
    // FOREIGN means the header was not accepted, TORN that the header was good but a later frame
    // was not. Decoding stops at the first bad frame: damage in the first record yields 0 records
    // although the second is intact, while zeros appended after two good records still yield both.
    const Case cases[] = {
        {"empty file", {}, OutboxLoad::FOREIGN, 0},
        {"another file's text", bytes_of("[IotCfg]\nMqttHost=x\n"), OutboxLoad::FOREIGN, 0},
        {"another version", [&] { auto b = good; b[4] = 2; return b; }(), OutboxLoad::FOREIGN, 0},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + kOutboxHeaderSize), OutboxLoad::WHOLE, 0},
        {"first record's payload damaged", flipped(second - 1), OutboxLoad::TORN, 0},
        {"second record's CRC damaged", flipped(second + 3), OutboxLoad::TORN, 1},
        {"second record's length damaged", flipped(second + 1), OutboxLoad::TORN, 1},
        {"a sequence number twice", doubled, OutboxLoad::TORN, 1},
        {"zeros after the records", [&] { auto b = good; b.insert(b.end(), 64, 0); return b; }(), OutboxLoad::TORN, 2},
    };
    for (const Case& c : cases) {
        const OutboxDecoded d = outbox_decode(c.bytes);
        EXPECT_EQ(d.result, c.result) << c.name;
        EXPECT_EQ(d.records.size(), c.records) << c.name;
    }
}

// Each refused record breaks one limit and is otherwise valid: an empty topic, a topic or payload
// one character over its maximum, a kind the format does not know. An empty payload is not among
// them, as the round trip above shows.
TEST(OutboxFile, RecordsTheFormatCannotHoldAreRefused) {
    EXPECT_TRUE(outbox_encodable(rec(1, OutboxKind::TIDY, "04")));
    EXPECT_FALSE(outbox_encodable({1, OutboxKind::TIDY, "", "04"}));
    EXPECT_FALSE(outbox_encodable({1, OutboxKind::TIDY, std::string(kOutboxTopicMax + 1, 't'), "04"}));
    EXPECT_FALSE(outbox_encodable(rec(1, OutboxKind::TIDY, std::string(kOutboxPayloadMax + 1, '0'))));
    EXPECT_FALSE(outbox_encodable({1, static_cast<OutboxKind>(9), kTidyTopic, "04"}));
}

// ---- the store -----------------------------------------------------------------------------------

std::atomic<int> plain_posts{0};
// Stands in for the plain publish and reports success, so a test can tell a record that bypassed
// the store from one the store kept.
int count_post(const char*, const char*, int) {
    ++plain_posts;
    return 1;
}
const iot_dev_t kCountTable = [] {
    iot_dev_t t{};
    t.mqtt_post = count_post;
    return t;
}();

// Store tests without a broker. Every start runs in the same order: settings loaded, clock reset,
// log opened, post table registered, manual mode set, then init_outbox. After that the store's
// timed work moves on when the test calls outbox_step, which makes the write counts predictable.
class Outbox : public ::testing::Test {
protected:
    // 4096 is the smallest bound used here, small enough that a few dozen records overflow it; the
    // setter refuses 4095.
    void SetUp() override { start("[IotCfg]\nOutboxMaxBytes=4096\n"); }
    void start(const std::string& ini) {
        sb_.write("/iot/conf/iot.ini", ini);
        ASSERT_EQ(iniFileLoad(kSettingsPath), 1);
        platform::clock::reset_for_test(1, 1700000000);
        mLogInit(LOG_DEBUG, LOG_TYPE_FILE);
        dev_opencpu_register(&kCountTable);
        outbox_manual_for_test();
        init_outbox();
    }
    // The records on flash, as the next start would load them.
    std::vector<OutboxRecord> on_flash() const {
        // No file means an empty store, since an emptied store removes its file. Anything that
        // does exist must decode WHOLE, so each call also checks that the last write was complete.
        if (!sb_.exists(kOutboxPath)) return {};
        const OutboxDecoded d = outbox_decode(bytes_of(sb_.read(kOutboxPath)));
        EXPECT_EQ(d.result, OutboxLoad::WHOLE);
        return d.records;
    }
    // Walks the directory instead of naming a file, so the checks do not depend on how the log is
    // split or named. The order of the files is unspecified, so search for single lines, not for a
    // sequence.
    std::string log_text() const {
        std::string all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(sb_.path("/iot/log")))
            if (e.is_regular_file()) all += velora_test::read_file(e.path().string());
        return all;
    }
    Sandbox sb_;
};

// The number sits in characters 5 to 12 as hex, so tidy_payload(10) begins 04070000000A. The fixed
// length gives all tidy records the same frame size, which the eviction arithmetic needs.
std::string tidy_payload(int i) {
    char buf[96];
    snprintf(buf, sizeof buf, "0407%08X%072d", i, 0);  // an 84-character record text
    return buf;
}
// 22 characters: 4 + 8 + 6 + 4. event_payload(101) is 0100000000650100000000. The leading 0100
// keeps events distinct from tidy payloads with the same number.
std::string event_payload(int i) {
    char buf[32];
    snprintf(buf, sizeof buf, "0100%08X010000%04X", i, 0);
    return buf;
}
// The final false posts the record as not live; the drain tests pass true for an event taken in
// while online.
int post_tidy(int i) {
    const std::string p = tidy_payload(i);
    return outbox_post(OutboxKind::TIDY, kTidyTopic.c_str(), p.c_str(), static_cast<int>(p.size()), false);
}
int post_event(int i) {
    const std::string p = event_payload(i);
    return outbox_post(OutboxKind::EVENT, kEvtTopic.c_str(), p.c_str(), static_cast<int>(p.size()), false);
}

TEST_F(Outbox, AnEventIsOnFlashBeforeItsPostReturnsAndTidyRecordsAreBatched) {
    platform::clock::reset_for_test(100, 1700000000);  // the batch's 60 s in 0.6 s
    for (int i = 0; i < 5; ++i) ASSERT_EQ(post_tidy(i), 1);
    outbox_step();
    EXPECT_EQ(get_outbox_stats().writes, 0u) << "tidy records wait for the batch";
    EXPECT_TRUE(on_flash().empty());
    // An event cannot wait for the batch, so its post writes the whole store: the five waiting
    // tidy records and the event, 6 records in a single write.
    ASSERT_EQ(post_event(1), 1);
    EXPECT_EQ(get_outbox_stats().writes, 1u);
    EXPECT_EQ(on_flash().size(), 6u) << "the event's write takes the batch with it";
    for (int i = 5; i < 10; ++i) ASSERT_EQ(post_tidy(i), 1);
    outbox_step();
    EXPECT_EQ(get_outbox_stats().writes, 1u) << "not due yet";
    // Manual mode has no background step, so the condition itself calls outbox_step until the
    // batch falls due. The 5 s are wall time, well over the 0.6 s the sped-up clock needs.
    EXPECT_TRUE(eventually([] {
        outbox_step();
        return get_outbox_stats().writes == 2;
    }, 5s));
    EXPECT_EQ(on_flash().size(), 11u);
    // The store accepted every record, so none may have gone to the plain publish as well, or it
    // would be sent twice.
    EXPECT_EQ(plain_posts, 0);
}

TEST_F(Outbox, WhenFullTheOldestTidyRecordsGoFirstAndEventsLast) {
    // 4096 bytes: the header, and records of 16 + topic + payload bytes each.
    const size_t tidy_size = outbox_frame_size(rec(0, OutboxKind::TIDY, tidy_payload(0)));
    const size_t event_size = outbox_frame_size(rec(0, OutboxKind::EVENT, event_payload(0)));
    ASSERT_EQ(post_event(100), 1);
    // A tidy frame takes more than 100 bytes with its topic, so 40 of them cannot fit into 4096
    // and eviction has to start within this loop.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(post_tidy(i), 1);
    ASSERT_EQ(post_event(101), 1);
    const outbox_stats_t s = get_outbox_stats();
    EXPECT_LE(s.bytes, 4096u);
    // Room for tidy records once the header and both events are paid for, rounded down because a
    // record is kept whole or not at all. If 20 fitted, 20 of the 40 would be evicted and 22
    // records remain.
    const size_t fit_tidy = (4096 - kOutboxHeaderSize - 2 * event_size) / tidy_size;
    EXPECT_EQ(s.records, fit_tidy + 2);
    EXPECT_EQ(s.evicted, 40 - fit_tidy);
    // Brings flash level with memory before the comparison, whatever the last eviction or batched
    // post left unwritten.
    outbox_flush();
    const std::vector<OutboxRecord> kept = on_flash();
    ASSERT_EQ(kept.size(), fit_tidy + 2);
    EXPECT_EQ(kept.front().payload, event_payload(100)) << "the oldest event outlives newer tidy records";
    EXPECT_EQ(kept.back().payload, event_payload(101));
    // Positions 0 and the last are the events, so the loop skips both. With 20 tidy records kept,
    // kept[1] must be number 20 and kept[20] number 39: the survivors are the newest, still in
    // posting order.
    for (size_t i = 1; i + 1 < kept.size(); ++i)  // the newest tidy records, in order
        EXPECT_EQ(kept[i].payload, tidy_payload(static_cast<int>(40 - fit_tidy + i - 1))) << i;
    EXPECT_NE(log_text().find("oldest tidy record"), std::string::npos);

    // With only events left, the oldest event goes.
    const int events = static_cast<int>((4096 - kOutboxHeaderSize) / event_size) + 3;
    // If n events fit, n + 3 new ones and the two earlier ones make 5 too many. The tidy records
    // go first, then events 100, 101 and the oldest of the new ones.
    for (int i = 0; i < events; ++i) ASSERT_EQ(post_event(200 + i), 1);
    const std::vector<OutboxRecord> events_kept = on_flash();
    for (const auto& r : events_kept) EXPECT_EQ(r.kind, OutboxKind::EVENT);
    EXPECT_EQ(events_kept.back().payload, event_payload(200 + events - 1));
    EXPECT_NE(log_text().find("oldest event record"), std::string::npos);
    EXPECT_LE(get_outbox_stats().bytes, 4096u);
}

TEST_F(Outbox, WithTheSettingOffTidyRecordsAreNotKept) {
    ASSERT_EQ(set_outbox_reports(0), 1);
    EXPECT_FALSE(outbox_keeps_reports());
    // The return value is left unchecked, as what matters is where the record went: not into the
    // store, but once to the plain publish.
    post_tidy(1);
    EXPECT_EQ(get_outbox_stats().records, 0u);
    EXPECT_EQ(plain_posts, 1) << "the plain publish, which drops it with its line";
    ASSERT_EQ(post_event(1), 1);
    EXPECT_EQ(get_outbox_stats().records, 1u) << "events are kept whatever the setting";
}

TEST(OutboxSettings, DefaultsAndRefusals) {
    Sandbox sb;
    sb.write("/iot/conf/iot.ini", "[IotCfg]\n");
    ASSERT_EQ(iniFileLoad(kSettingsPath), 1);
    EXPECT_EQ(get_outbox_reports(), 1);
    EXPECT_EQ(get_outbox_max_bytes(), 512 * 1024);
    EXPECT_EQ(get_outbox_drain_rate(), 5);
    // result is what the setter returns, 1 for accepted and 0 for refused; reads is what the
    // getter gives afterwards, so a refusal must leave the earlier value in place.
    struct Case {
        int (*set)(int);
        int (*get)();
        int value;
        int result;
        int reads;
    };
    // The rows share one set of settings and run in order. A refused value has to come before the
    // accepted one, or its read-back would no longer be the default. The switch accepts 7 but
    // reads back 1.
    const Case cases[] = {
        {set_outbox_reports, get_outbox_reports, 0, 1, 0},   {set_outbox_reports, get_outbox_reports, 7, 1, 1},
        {set_outbox_max_bytes, get_outbox_max_bytes, 4095, 0, 512 * 1024},
        {set_outbox_max_bytes, get_outbox_max_bytes, 65536, 1, 65536},
        {set_outbox_drain_rate, get_outbox_drain_rate, 0, 0, 5}, {set_outbox_drain_rate, get_outbox_drain_rate, 101, 0, 5},
        {set_outbox_drain_rate, get_outbox_drain_rate, 20, 1, 20},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.set(c.value), c.result) << c.value;
        EXPECT_EQ(c.get(), c.reads) << c.value;
    }
}

TEST(OutboxLoad, ADamagedFileIsSetAsideWithALineAndTheStoreGoesOn) {
    Sandbox sb;
    sb.write("/iot/conf/iot.ini", "[IotCfg]\n");
    ASSERT_EQ(iniFileLoad(kSettingsPath), 1);
    // The log has to be open before init_outbox, because the line about the foreign file is
    // written while loading.
    mLogInit(LOG_DEBUG, LOG_TYPE_FILE);
    const std::string foreign = "PK\x03\x04 not ours at all";
    sb.write(kOutboxPath, foreign);
    dev_opencpu_register(&kCountTable);
    outbox_manual_for_test();
    init_outbox();
    EXPECT_EQ(get_outbox_stats().records, 0u);
    // The bytes move unchanged to the set-aside path, so nothing is destroyed, and the normal path
    // is free for the new store that the event below creates.
    EXPECT_EQ(sb.read(kOutboxSetAsidePath), foreign);
    std::string log;
    for (const auto& e : std::filesystem::recursive_directory_iterator(sb.path("/iot/log")))
        if (e.is_regular_file()) log += velora_test::read_file(e.path().string());
    EXPECT_NE(log.find("is not an outbox file"), std::string::npos) << log;
    ASSERT_EQ(post_event(1), 1);
    EXPECT_EQ(outbox_decode(bytes_of(sb.read(kOutboxPath))).records.size(), 1u);
}

TEST(OutboxLoad, ATornTailIsDroppedAndTheRecordsBeforeItKept) {
    Sandbox sb;
    sb.write("/iot/conf/iot.ini", "[IotCfg]\n");
    ASSERT_EQ(iniFileLoad(kSettingsPath), 1);
    std::vector<uint8_t> file = outbox_encode(std::vector{rec(3, OutboxKind::EVENT, event_payload(3)),
                                                          rec(4, OutboxKind::TIDY, tidy_payload(4))});
    // Five bytes less cuts into the 84-character payload of record 4, so its frame is incomplete
    // while record 3 stays whole.
    file.resize(file.size() - 5);
    sb.write(kOutboxPath, std::string(file.begin(), file.end()));
    outbox_manual_for_test();
    init_outbox();
    EXPECT_EQ(get_outbox_stats().records, 1u);
    ASSERT_EQ(post_event(5), 1);  // the next write leaves a whole file
    const OutboxDecoded d = outbox_decode(bytes_of(sb.read(kOutboxPath)));
    EXPECT_EQ(d.result, OutboxLoad::WHOLE);
    ASSERT_EQ(d.records.size(), 2u);
    EXPECT_EQ(d.records[0].seq, 3u);
    // Record 4 was torn and never loaded, so the highest number known is 3 and the new event takes
    // 4 again. Its payload is that of event 5, not the lost tidy record.
    EXPECT_EQ(d.records[1].seq, 4u) << "numbers go on after the highest loaded";
}

// A flash that refuses writes (the file size limit stands in for a full disk: the write fails the
// same way): the record is dropped with a line, the event still goes to the plain publish, and the
// store goes on once the flash takes writes again.
TEST(OutboxLoad, AFlashThatRefusesWritesDropsTheRecordWithALine) {
    Sandbox sb;
    sb.write("/iot/conf/iot.ini", "[IotCfg]\n");
    // The size limit and the signal setting apply to a whole process, so they are confined to a
    // child. Its exit code tells which step failed, from 2 to 7.
    const velora_test::ChildResult r = velora_test::run_in_child([&] {
        // Shadows the system call inside this child. The real _exit does not flush stdio, and the
        // console log lines the parent searches for would be lost.
        auto _exit = [](int code) {
            fflush(nullptr);
            ::_exit(code);
        };
        if (iniFileLoad(kSettingsPath) != 1) _exit(2);
        mLogInit(LOG_DEBUG, LOG_TYPE_CONSOLE);
        dev_opencpu_register(&kCountTable);
        outbox_manual_for_test();
        init_outbox();
        // By default SIGXFSZ kills the process when a write passes the limit; ignored, the write
        // fails with an error the store can handle.
        signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit drops to 64 bytes, less than one tidy frame. The hard limit stays
        // unlimited so that the soft one can be raised again below.
        const rlimit small{64, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(3);
        for (int i = 0; i < 3; ++i) post_tidy(i);
        if (post_event(1) != 1) _exit(4);  // handed to the plain publish instead
        if (plain_posts != 1) _exit(5);
        const outbox_stats_t s = get_outbox_stats();
        // The event forces the write, and its failure costs the three waiting tidy records too: 3
        // + 1 = 4 dropped, none left in memory. Of these only the event reached the plain publish.
        if (s.records != 0 || s.dropped != 4) _exit(6);
        const rlimit big{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &big);
        if (post_event(2) != 1 || get_outbox_stats().records != 1) _exit(7);
        fflush(nullptr);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_NE(r.output.find("flash write failed, event record"), std::string::npos) << r.output;
    EXPECT_EQ(outbox_decode(bytes_of(sb.read(kOutboxPath))).records.size(), 1u);
}

// ---- forwarding through a real broker -----------------------------------------------------------

int fake_imei(char* out) {
    // The caller's buffer must hold kTestImei and its terminator; the returned length does not
    // count the terminator.
    strcpy(out, kTestImei);
    return static_cast<int>(strlen(kTestImei));
}
int fake_mode() { return 0; }
int fake_one() { return 1; }
int fake_zero() { return 0; }
// Filled by position, and fake_mode, fake_one and fake_zero share one signature, so the compiler
// would not notice a swap.
constexpr mqtt_link_t kLink{fake_imei, fake_mode, fake_one, fake_one, fake_one, fake_zero, fake_zero};
const iot_dev_t kSessionTable = [] {
    iot_dev_t t{};
    t.mqtt_connect = opencpu_mqtt_connect;
    t.mqtt_post = opencpu_mqtt_post;
    t.mqtt_recv_register = opencpu_mqtt_recv_register;
    return t;
}();

// Drain tests run the real MQTT client against a local broker. start or an explicit emplace must
// create broker_ before watch, and watch must run before seen, since both dereference their
// optional without a check.
class OutboxDrain : public ::testing::Test {
protected:
    void start(int rate) {
        // Keeps a broker that already exists. The restart test creates it first, so that one
        // broker and its watcher span both runs of the box.
        if (!broker_) broker_.emplace(sb_.root() + "/broker", kMosquitto);
        ASSERT_TRUE(broker_->ready());
        sb_.write("/iot/conf/iot.ini", broker_->settings() + "OutboxDrainRate=" + std::to_string(rate) + "\n");
        ASSERT_EQ(iniFileLoad(kSettingsPath), 1);
        platform::clock::reset_for_test(1, 1700000000);
        set_mqtt_link(&kLink);
        dev_opencpu_register(&kSessionTable);
        init_mqtt();
        outbox_manual_for_test();
        init_outbox();
    }
    void watch() {
        // The -v option prints the topic before each payload, which the pattern in seen needs; the
        // two wildcards cover tidy and event topics alike.
        watcher_.emplace(std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()),
                                                  "-u", broker_->user(), "-P", broker_->pass(), "-v", "-t",
                                                  "zq/ebike/devices/+/+/data/"});
        ASSERT_TRUE(broker_->wait_log("u'velora'", 5s));
    }
    bool online() {
        // Up to 8 attempts of at most 2 s waiting each, so about 16 s in the worst case. An
        // existing connection returns at once.
        for (int i = 0; i < 8 && get_mqtt_connected() != 1; ++i) {
            check_mqtt_connected();
            eventually([] { return get_mqtt_connected() == 1; }, 2s);
        }
        return get_mqtt_connected() == 1;
    }
    bool drain(std::chrono::milliseconds timeout) {
        // Records leave the store on acknowledgement, not on sending, so reaching 0 means the
        // broker has confirmed them all.
        return eventually([] {
            outbox_step();
            return get_outbox_stats().records == 0;
        }, timeout);
    }
    bool on_flash_holds(const std::string& payload) const {
        if (!sb_.exists(kOutboxPath)) return false;
        for (const auto& r : outbox_decode(bytes_of(sb_.read(kOutboxPath))).records)
            if (r.payload == payload) return true;
        return false;
    }
    // The payloads the watcher saw, in order.
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        // The regex iterators point into this string, so it must be a named local; iterating over
        // the temporary from output() would leave them dangling.
        const std::string text = watcher_->output();
        static const std::regex line(R"(zq/ebike/devices/\d+/(tidy|evt)/data/ (\w+))");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[2]);
        return out;
    }
    // Members are destroyed in reverse order: the watcher first, then the broker, and the sandbox
    // last, because the broker's directory lies inside it.
    Sandbox sb_;
    std::optional<CloudBroker> broker_;
    std::optional<velora_test::Process> watcher_;
};

TEST_F(OutboxDrain, StoredRecordsGoOutOnceEventsFirstEachKindOldestFirstAndLeaveOnTheAcknowledgement) {
    start(100);
    watch();
    std::vector<std::string> tidy, events;
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(post_tidy(i), 1);
        tidy.push_back(tidy_payload(i));
        // True for i = 2 and 7, so two events sit between the twelve tidy records and the order
        // expected below differs from the order of posting.
        if (i % 5 == 2) {
            ASSERT_EQ(post_event(i), 1);
            events.push_back(event_payload(i));
        }
    }
    outbox_step();  // offline: nothing goes
    EXPECT_EQ(get_outbox_stats().sent, 0u);
    ASSERT_TRUE(online());
    ASSERT_TRUE(drain(10s));
    std::vector<std::string> expected = events;
    expected.insert(expected.end(), tidy.begin(), tidy.end());
    EXPECT_TRUE(eventually([&] { return seen().size() >= expected.size(); }, 5s));
    // Comparing the full list checks order and duplicates together: both events, then tidy 0 to
    // 11, 14 payloads in all.
    EXPECT_EQ(seen(), expected);
    const outbox_stats_t s = get_outbox_stats();
    EXPECT_EQ(s.acked, expected.size());
    EXPECT_EQ(s.sent, expected.size());
    EXPECT_FALSE(sb_.exists(kOutboxPath)) << "an emptied store is written at once";
    EXPECT_NE(broker_->log().find("q1"), std::string::npos) << "published with QoS 1";
}

// An event taken in while online goes out at once, past stored tidy records, and stays on flash
// until the broker has it.
TEST_F(OutboxDrain, ALiveEventGoesOutBeforeTheStoredTidyRecords) {
    start(1);
    watch();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(post_tidy(i), 1);
    ASSERT_TRUE(online());
    outbox_step();  // one tidy record, then the pace holds the rest for a second
    ASSERT_EQ(outbox_post(OutboxKind::EVENT, kEvtTopic.c_str(), event_payload(9).c_str(),
                          static_cast<int>(event_payload(9).size()), true), 1);
    EXPECT_TRUE(on_flash_holds(event_payload(9))) << "the event is on flash before it is sent";
    outbox_step();
    EXPECT_TRUE(eventually([&] { return seen().size() >= 2; }, 5s));
    ASSERT_GE(seen().size(), 2u);
    EXPECT_EQ(seen()[0], tidy_payload(0));
    EXPECT_EQ(seen()[1], event_payload(9));
    ASSERT_TRUE(drain(15s));
    // Five tidy records and one event, so the event that jumped the queue was not sent again with
    // the stored rest.
    EXPECT_EQ(seen().size(), 6u);
}

// The broker goes away in the middle of a drain: what it acknowledged has left the store, the rest
// goes out after the reconnect, and the store ends empty.
TEST_F(OutboxDrain, ABrokerLostMidDrainResumesWhereItStopped) {
    start(10);
    constexpr int kRecords = 40;
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(post_tidy(i), 1);
    // Puts all 40 records on flash before the first one goes out, instead of leaving them to the
    // batch.
    outbox_flush();
    ASSERT_TRUE(online());
    ASSERT_TRUE(eventually([] {
        outbox_step();
        return get_outbox_stats().acked >= 10;
    }, 10s));
    broker_->stop();
    // Taken after the stop, when no further acknowledgement can come in, so stored and
    // acknowledged records must add up to 40.
    const outbox_stats_t at_stop = get_outbox_stats();
    ASSERT_GT(at_stop.records, 0u);
    EXPECT_EQ(at_stop.records, kRecords - at_stop.acked);
    // Steps without a broker must neither lose a record nor count one as acknowledged.
    for (int i = 0; i < 20; ++i) outbox_step();
    ASSERT_TRUE(broker_->start());
    // This watcher starts after the restart, so what it sees was sent after the stop.
    watch();
    ASSERT_TRUE(online());
    ASSERT_TRUE(drain(20s));
    const outbox_stats_t end = get_outbox_stats();
    EXPECT_EQ(end.acked, static_cast<uint64_t>(kRecords));
    // Every record not acknowledged before the stop reached the broker after it.
    EXPECT_TRUE(eventually([&] { return seen().size() >= at_stop.records; }, 5s));
    // Tidy records go out oldest first, so the unacknowledged ones are the last at_stop.records.
    // With 12 acknowledged, 28 remain and the loop checks numbers 12 to 39.
    const std::vector<std::string> after = seen();
    for (int i = kRecords - static_cast<int>(at_stop.records); i < kRecords; ++i)
        EXPECT_NE(std::find(after.begin(), after.end(), tidy_payload(i)), after.end()) << i;
}

// The box killed in the middle of a drain: the store it leaves loads, holds every record the broker
// had not acknowledged, none twice, and the next start sends them; at most the acknowledgements of
// the last batch are lost, so those records arrive a second time, none is missing.
TEST_F(OutboxDrain, ABoxKilledMidDrainSendsTheRestAfterItsRestart) {
    constexpr int kRecords = 40;
    broker_.emplace(sb_.root() + "/broker", kMosquitto);
    ASSERT_TRUE(broker_->ready());
    watch();
    sb_.write("/iot/conf/iot.ini", broker_->settings() + "OutboxDrainRate=10\n");
    const velora_test::ChildResult child = velora_test::run_in_child([&] {
        if (iniFileLoad(kSettingsPath) != 1) _exit(200);
        platform::clock::reset_for_test(1, 1700000000);
        set_mqtt_link(&kLink);
        dev_opencpu_register(&kSessionTable);
        init_mqtt();
        outbox_manual_for_test();
        init_outbox();
        for (int i = 0; i < kRecords; ++i)
            if (post_tidy(i) != 1) _exit(201);
        // All 40 records must be on flash before the drain, or the kill could lose records that
        // were never written.
        outbox_flush();
        if (!online()) _exit(202);
        if (!eventually([] {
                outbox_step();
                return get_outbox_stats().acked >= 15;
            }, 10s))
            _exit(203);
        const int acked = static_cast<int>(get_outbox_stats().acked);
        fflush(nullptr);
        // The count travels as the exit status, which holds 8 bits. It stays well below the
        // failure codes from 200 up, and the check against kRecords in the parent rejects those.
        _exit(acked);  // no flush of the removals: the power goes here
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << child.output;
    const int acked = WEXITSTATUS(child.status);
    ASSERT_GE(acked, 15) << child.output;
    ASSERT_LT(acked, kRecords) << child.output;

    // The next start of the box.
    start(10);
    const outbox_stats_t loaded = get_outbox_stats();
    EXPECT_GE(loaded.records, static_cast<size_t>(kRecords - acked)) << "every unacknowledged record is still there";
    EXPECT_LE(loaded.records, static_cast<size_t>(kRecords));
    ASSERT_TRUE(online());
    ASSERT_TRUE(drain(20s));
    EXPECT_TRUE(eventually([&] { return seen().size() >= static_cast<size_t>(kRecords); }, 5s));
    const std::vector<std::string> all = seen();
    // Counts records acknowledged before the kill whose removal had not reached flash; the
    // restarted box sends them again.
    int twice = 0;
    for (int i = 0; i < kRecords; ++i) {
        const auto n = std::count(all.begin(), all.end(), tidy_payload(i));
        EXPECT_GE(n, 1) << "record " << i << " is lost";
        EXPECT_LE(n, 2) << "record " << i;
        twice += n == 2;
    }
    EXPECT_LE(twice, acked) << "only records acknowledged before the kill come twice";
    // With 16 acknowledged and 6 of those removals on flash, 34 records load and 10 arrive twice:
    // 40 - 16 + 10 = 34.
    EXPECT_EQ(static_cast<int>(loaded.records), kRecords - acked + twice);
}

}  // namespace
