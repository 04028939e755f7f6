#include "cloud/outbox.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/mqtt_handle.h"  // and dev_mqtt_post, the plain publish
#include "config/iot_config.h"
#include "platform/platform.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"

namespace {

constexpr size_t kReadMax = 16u << 20;     // a file this large is no outbox of ours
constexpr unsigned kIdleWaitMs = 1000;     // device time between looks when nothing is due
constexpr size_t kInflightMax = 16;        // stored records published and not yet acknowledged

const char* kind_name(OutboxKind k) {
    switch (k) {
        case OutboxKind::EVENT: return "event";
        case OutboxKind::TIDY: return "tidy";
        case OutboxKind::BATTERY: return "battery";
    }
    return "?";
}

struct Entry {
    OutboxRecord rec;
    bool on_disk = false;
    bool live = false;          // taken in while subscribed: not held back by the pace
    uint32_t inflight = 0;      // session generation it was published on, 0 when waiting
};

struct Outbox {
    std::mutex m;  // the entries and counters; never held across a publish or a file write
    std::condition_variable cv;
    std::deque<Entry> entries;
    uint64_t next_seq = 1;
    size_t bytes = kOutboxHeaderSize;
    bool dirty = false;
    uint64_t due_ms = 0;        // batched changes go to flash at this device time
    uint64_t next_send_ms = 0;  // the pace
    bool kicked = false;
    outbox_stats_t stats{};
    std::mutex file_m;  // one file replacement at a time, in the order of their snapshots
    uint64_t version = 0;       // of the entries, moved on by every change
    std::atomic<bool> loaded{false};
    std::atomic<bool> started{false};
    std::atomic<bool> manual{false};
    std::atomic<bool> enabled{false};  // init_outbox ran: the service keeps records
    std::once_flag load_once;
};
// Never destroyed: the detached forwarder waits on it until the process ends.
Outbox& ob = *new Outbox;

std::string path() { return platform::target_path(kOutboxPath); }

void recount() {
    ob.bytes = kOutboxHeaderSize;
    for (const Entry& e : ob.entries) ob.bytes += outbox_frame_size(e.rec);
}

void load_locked() {
    ob.entries.clear();
    ob.bytes = kOutboxHeaderSize;
    ob.dirty = false;
    std::ifstream in(path(), std::ios::binary);
    if (!in) return;
    std::vector<uint8_t> bytes;
    bytes.reserve(4096);
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        bytes.insert(bytes.end(), buf, buf + in.gcount());
        if (bytes.size() > kReadMax) break;
    }
    const OutboxDecoded d = bytes.size() > kReadMax ? OutboxDecoded{OutboxLoad::FOREIGN, {}, 0} : outbox_decode(bytes);
    if (d.result == OutboxLoad::FOREIGN) {
        // Set aside, not deleted: someone may want to look at it. The store starts empty.
        const std::string aside = platform::target_path(kOutboxSetAsidePath);
        const bool moved = rename(path().c_str(), aside.c_str()) == 0;
        mlog(LOG_ERROR, "outbox: %s is not an outbox file (%zu bytes), %s\n", kOutboxPath, bytes.size(),
             moved ? "set aside as records.bad" : "could not be set aside, ignored");
        printf("outbox: %s is not an outbox file, set aside\n", kOutboxPath);
        if (!moved) unlink(path().c_str());
        return;
    }
    if (d.result == OutboxLoad::TORN) {
        mlog(LOG_ERROR, "outbox: %zu bytes after record %zu are no record, dropped\n", d.dropped_bytes, d.records.size());
        printf("outbox: a torn tail of %zu bytes dropped\n", d.dropped_bytes);
        ob.dirty = true;
    }
    for (const OutboxRecord& r : d.records) {
        ob.entries.push_back(Entry{r, true, false, 0});
        ob.next_seq = std::max(ob.next_seq, r.seq + 1);
    }
    recount();
    printf("outbox: %zu records loaded\n", ob.entries.size());
}

void ensure_loaded() {
    std::call_once(ob.load_once, [] {
        std::lock_guard lock(ob.m);
        load_locked();
        ob.loaded = true;
    });
}

// Writes the entries as they stand; false when the flash refused. Records not yet on flash that
// a refused write leaves there are dropped with a line each: the store keeps what flash keeps.
bool flush_now() {
    std::lock_guard file_lock(ob.file_m);
    std::vector<OutboxRecord> snapshot;
    uint64_t version;
    {
        std::lock_guard lock(ob.m);
        if (!ob.dirty) return true;
        snapshot.reserve(ob.entries.size());
        for (const Entry& e : ob.entries) snapshot.push_back(e.rec);
        version = ob.version;
        ob.dirty = false;
        ob.due_ms = 0;
    }
    bool ok;
    size_t written = 0;
    if (snapshot.empty()) {
        ok = unlink(path().c_str()) == 0 || errno == ENOENT;
    } else {
        iot_mkdirs(kOutboxDir);
        const std::vector<uint8_t> bytes = outbox_encode(snapshot);
        ok = write_buf2file(kOutboxPath, bytes.data(), static_cast<int>(bytes.size())) == 1;
        written = bytes.size();
    }
    std::lock_guard lock(ob.m);
    if (ok) {
        ++ob.stats.writes;
        ob.stats.bytes_written += written;
        // What the snapshot held is on flash now; a change made meanwhile is still to be written.
        const uint64_t newest = snapshot.empty() ? 0 : snapshot.back().seq;
        for (Entry& e : ob.entries)
            if (e.rec.seq <= newest) e.on_disk = true;
        if (ob.version != version) ob.dirty = true;
        return true;
    }
    for (auto it = ob.entries.begin(); it != ob.entries.end();) {
        if (it->on_disk) {
            ++it;
            continue;
        }
        mlog(LOG_ERROR, "outbox: flash write failed, %s record %llu dropped\n", kind_name(it->rec.kind),
             static_cast<unsigned long long>(it->rec.seq));
        printf("outbox: flash write failed, %s record dropped\n", kind_name(it->rec.kind));
        ++ob.stats.dropped;
        it = ob.entries.erase(it);
    }
    recount();
    ob.dirty = true;  // the removals still to be written
    ob.due_ms = platform::clock::monotonic_ms() + kOutboxBatchS * 1000ull;
    return false;
}

// Makes room for `need` bytes under the bound: tidy and battery records first, oldest first, then
// events. Records out for delivery stay (their acknowledgement is on its way). Caller holds ob.m.
bool make_room(size_t need, size_t bound) {
    for (bool events : {false, true}) {
        while (ob.bytes + need > bound) {
            auto it = std::find_if(ob.entries.begin(), ob.entries.end(), [&](const Entry& e) {
                return e.inflight == 0 && (e.rec.kind == OutboxKind::EVENT) == events;
            });
            if (it == ob.entries.end()) break;
            ++ob.stats.evicted;
            mlog(LOG_ERROR, "outbox: full (%zu of %zu bytes), oldest %s record %llu evicted, %llu so far\n", ob.bytes,
                 bound, kind_name(it->rec.kind), static_cast<unsigned long long>(it->rec.seq),
                 static_cast<unsigned long long>(ob.stats.evicted));
            printf("outbox: full, oldest %s record evicted (%llu so far)\n", kind_name(it->rec.kind),
                   static_cast<unsigned long long>(ob.stats.evicted));
            ob.bytes -= outbox_frame_size(it->rec);
            ob.entries.erase(it);
            ob.dirty = true;
            ++ob.version;
        }
    }
    return ob.bytes + need <= bound;
}

// Takes a record in; 0 when it cannot be kept. With `now`, on flash before this returns.
uint64_t store(OutboxKind kind, const char* topic, const char* payload, int len, bool live, bool now) {
    ensure_loaded();
    OutboxRecord rec{0, kind, topic, std::string(payload, static_cast<size_t>(len))};
    const size_t bound = static_cast<size_t>(std::max(get_outbox_max_bytes(), 0));
    uint64_t seq;
    {
        std::lock_guard lock(ob.m);
        rec.seq = ob.next_seq;
        if (!outbox_encodable(rec) || !make_room(outbox_frame_size(rec), bound)) {
            ++ob.stats.dropped;
            mlog(LOG_ERROR, "outbox: %s record of %d bytes does not fit, dropped\n", kind_name(kind), len);
            return 0;
        }
        seq = ob.next_seq++;
        ob.bytes += outbox_frame_size(rec);
        ob.entries.push_back(Entry{std::move(rec), false, live, 0});
        ++ob.stats.stored;
        ob.dirty = true;
        ++ob.version;
        if (ob.due_ms == 0) ob.due_ms = platform::clock::monotonic_ms() + kOutboxBatchS * 1000ull;
    }
    if (now && !flush_now()) return 0;
    {
        std::lock_guard lock(ob.m);
        ob.kicked = true;
    }
    ob.cv.notify_all();
    return seq;
}

// The next record to publish: events before tidy and battery records, each kind oldest first.
// Caller holds ob.m.
Entry* next_to_send(uint64_t now_ms) {
    Entry* best = nullptr;
    for (Entry& e : ob.entries) {
        if (e.inflight != 0) continue;
        if (e.rec.kind == OutboxKind::EVENT) {
            best = &e;
            break;
        }
        if (!best) best = &e;
    }
    if (!best) return nullptr;
    const bool live_event = best->rec.kind == OutboxKind::EVENT && best->live;
    if (!live_event && now_ms < ob.next_send_ms) return nullptr;
    return best;
}

void step() {
    const uint64_t now_ms = platform::clock::monotonic_ms();
    bool flush = false;
    {
        std::lock_guard lock(ob.m);
        flush = ob.dirty && ob.due_ms != 0 && now_ms >= ob.due_ms;
    }
    if (flush) flush_now();
    if (get_mqtt_subscribel() != 1) return;
    const uint32_t session = mqtt_session_generation();
    for (;;) {
        OutboxRecord rec;
        {
            std::lock_guard lock(ob.m);
            size_t inflight = 0;
            for (Entry& e : ob.entries) {
                if (e.inflight != 0 && e.inflight != session) e.inflight = 0;  // that session is gone
                inflight += e.inflight != 0;
            }
            if (inflight >= kInflightMax) return;
            Entry* e = next_to_send(now_ms);
            if (!e) return;
            e->inflight = session;
            rec = e->rec;
            const int rate = std::max(get_outbox_drain_rate(), 1);
            if (!(rec.kind == OutboxKind::EVENT && e->live)) ob.next_send_ms = now_ms + 1000u / static_cast<unsigned>(rate);
            ++ob.stats.sent;
        }
        if (mqtt_post_stored(rec.topic.c_str(), rec.payload.data(), static_cast<int>(rec.payload.size()), rec.seq,
                             session) != 1) {
            outbox_refused(rec.seq);
            return;
        }
    }
}

void forwarder() {
    for (;;) {
        step();
        std::unique_lock lock(ob.m);
        const uint64_t now_ms = platform::clock::monotonic_ms();
        uint64_t wait_ms = kIdleWaitMs;
        if (ob.next_send_ms > now_ms) wait_ms = std::min<uint64_t>(wait_ms, ob.next_send_ms - now_ms);
        if (ob.due_ms > now_ms) wait_ms = std::min<uint64_t>(wait_ms, ob.due_ms - now_ms);
        ob.cv.wait_for(lock, platform::clock::host_duration(std::chrono::milliseconds(std::max<uint64_t>(wait_ms, 1))),
                       [] { return ob.kicked; });
        ob.kicked = false;
    }
}

}  // namespace

int init_outbox() {
    ensure_loaded();
    ob.enabled = true;
    if (!ob.manual && !ob.started.exchange(true)) start_detached_service_thread("outbox", forwarder);
    return 1;
}

bool outbox_keeps_reports() { return ob.enabled && get_outbox_reports() == 1 && platform::clock::now() > kOutboxClockSetAfter; }

int outbox_post(OutboxKind kind, const char* topic, const char* payload, int len, bool online) {
    if (!topic || !payload || len < 0) return 0;
    if (!ob.enabled) return dev_mqtt_post(topic, payload, len);
    const bool subscribed = get_mqtt_subscribel() == 1;
    if (kind == OutboxKind::EVENT) {
        if (store(kind, topic, payload, len, subscribed, true) != 0) {
            if (!subscribed) printf("opencpu_mqtt_post:---> save_offline_mqtt_data: event kept in the outbox \r");
            return 1;
        }
        return dev_mqtt_post(topic, payload, len);  // not kept: the plain publish, or the drop line
    }
    if (online || !outbox_keeps_reports()) return dev_mqtt_post(topic, payload, len);
    if (store(kind, topic, payload, len, false, false) == 0) return 0;
    printf("opencpu_mqtt_post:---> save_offline_mqtt_data: %s record kept in the outbox \r", kind_name(kind));
    return 1;
}

void outbox_acked(uint64_t seq) {
    std::lock_guard lock(ob.m);
    auto it = std::find_if(ob.entries.begin(), ob.entries.end(), [&](const Entry& e) { return e.rec.seq == seq; });
    if (it == ob.entries.end()) return;
    ob.bytes -= outbox_frame_size(it->rec);
    ob.entries.erase(it);
    ++ob.stats.acked;
    ob.dirty = true;
    ++ob.version;
    // An emptied store is written at once: nothing is left to send twice after a cut.
    ob.due_ms = ob.entries.empty() ? 1 : (ob.due_ms ? ob.due_ms : platform::clock::monotonic_ms() + kOutboxBatchS * 1000ull);
    ob.kicked = true;
    ob.cv.notify_all();
}

void outbox_refused(uint64_t seq) {
    std::lock_guard lock(ob.m);
    for (Entry& e : ob.entries)
        if (e.rec.seq == seq) e.inflight = 0;
}

outbox_stats_t get_outbox_stats() {
    ensure_loaded();
    std::lock_guard lock(ob.m);
    outbox_stats_t s = ob.stats;
    s.records = ob.entries.size();
    s.bytes = ob.bytes;
    return s;
}

void outbox_step() {
    ensure_loaded();
    step();
}

void outbox_flush() {
    ensure_loaded();
    flush_now();
}

void outbox_reload_for_test() {
    ensure_loaded();
    std::lock_guard lock(ob.m);
    load_locked();
}

void outbox_manual_for_test() { ob.manual = true; }
