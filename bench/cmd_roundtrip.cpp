// Command round trip, seen from the cloud: the time from the publish of a request to the receipt of
// its response, for three peers behind the same broker, taken in turns so that all three see the
// same machine load:
//   echo     command 1001 to the box (the service under velora-launcher, as in the demo): the two
//            broker hops plus the box's receive, queue, handler and publish, and no bike;
//   peer     the same request, of the same size and on a topic of the same shape, to a C echo peer
//            (mosquitto_sub | mosquitto_pub -l): the two broker hops with no work;
//   lock     command 2 (motor lock, alternately on and off) to the box: the echo plus the exchange
//            with velora-sim's bike over the bike bus.
// With BENCH_UPDATE_URL (a GD32 image), a second phase orders the first box's GD32 update from that
// URL and times the echo and the peer in turns until the update is answered: the echo during an
// update against the echo without one.
// Each row gives the spread up to p99.9 and the ratios to the peer at the median and at p99.
// Run through bench/cmd_roundtrip.sh, which starts the broker, the simulator, the box and the peer
// and passes BENCH_BROKER_PORT, BENCH_USER, BENCH_PASS, BENCH_IMEI, BENCH_PEER (and BENCH_COUNT).
#include <MQTTAsync.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/zirko_records.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr uint16_t kCmdMotorLock = 2;
constexpr uint16_t kCmdEcho = 1001;
constexpr size_t kEchoBody = 2;  // the size of the lock command's body, so all three carry the same bytes
constexpr auto kAnswerWait = std::chrono::seconds(10);
constexpr auto kOnlineWait = std::chrono::seconds(90);
constexpr int kFailuresMax = 5;
constexpr const char* kPeerResponseId = "echo";  // mosquitto_pub -l publishes on one fixed topic

// A Paho client that publishes and waits for the next message on one topic.
class Client {
public:
    Client(const std::string& uri, const std::string& id) {
        MQTTAsync_create(&client_, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        MQTTAsync_setCallbacks(client_, this, nullptr, arrived, nullptr);
    }
    ~Client() { MQTTAsync_destroy(&client_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connect(const char* user, const char* pass) {
        MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
        o.keepAliveInterval = 30;
        o.cleansession = 1;
        o.username = user;
        o.password = pass;
        o.onSuccess = [](void* c, MQTTAsync_successData*) { static_cast<Client*>(c)->signal(); };
        o.context = this;
        return MQTTAsync_connect(client_, &o) == MQTTASYNC_SUCCESS && wait_signal();
    }
    bool subscribe(const std::string& filter) {
        MQTTAsync_responseOptions o = MQTTAsync_responseOptions_initializer;
        o.onSuccess = [](void* c, MQTTAsync_successData*) { static_cast<Client*>(c)->signal(); };
        o.context = this;
        return MQTTAsync_subscribe(client_, filter.c_str(), 0, &o) == MQTTASYNC_SUCCESS && wait_signal();
    }
    bool publish(const std::string& topic, const std::string& payload) {
        MQTTAsync_message m = MQTTAsync_message_initializer;
        m.payload = const_cast<char*>(payload.data());
        m.payloadlen = static_cast<int>(payload.size());
        return MQTTAsync_sendMessage(client_, topic.c_str(), &m, nullptr) == MQTTASYNC_SUCCESS;
    }
    // The payload of the next message on `topic`, older ones on it discarded; empty on time-out.
    std::string wait_message(const std::string& topic, std::chrono::milliseconds limit = kAnswerWait) {
        std::unique_lock lock(mutex_);
        std::string out;
        cond_.wait_for(lock, limit, [&] {
            for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
                if (it->first != topic) continue;
                out = it->second;
                inbox_.erase(it);
                return true;
            }
            return false;
        });
        return out;
    }

private:
    static int arrived(void* context, char* topic, int, MQTTAsync_message* m) {
        auto* self = static_cast<Client*>(context);
        std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
        // mosquitto_pub -l sends each line without its line end; be lenient all the same.
        while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r')) payload.pop_back();
        std::string t = topic;
        MQTTAsync_freeMessage(&m);
        MQTTAsync_free(topic);
        {
            std::lock_guard lock(self->mutex_);
            self->inbox_.emplace_back(std::move(t), std::move(payload));
        }
        self->cond_.notify_all();
        return 1;
    }
    void signal() {
        std::lock_guard lock(mutex_);
        signalled_ = true;
        cond_.notify_all();
    }
    bool wait_signal() {
        std::unique_lock lock(mutex_);
        const bool ok = cond_.wait_for(lock, std::chrono::seconds(10), [&] { return signalled_; });
        signalled_ = false;
        return ok;
    }

    MQTTAsync client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool signalled_ = false;
    std::vector<std::pair<std::string, std::string>> inbox_;
};

std::string request_id(uint32_t serial) {
    std::string id = "b";
    id += std::to_string(serial);
    return id;
}

std::string cmd_request(uint16_t cmd, uint32_t serial, std::array<uint8_t, kEchoBody> body) {
    std::array<uint8_t, kCmdRequestHeaderSize + kEchoBody> record{};
    pack_cmd_request({1, serial, 0, cmd, 0, body}, record);
    return record_to_hex(record);
}

// The response the box gives: the request header with the body (echo) or the 16-bit result 1 (lock).
std::string cmd_response(uint16_t cmd, uint32_t serial, std::array<uint8_t, kEchoBody> body) {
    std::array<uint8_t, kCmdResponseHeaderSize + kEchoBody> record{};
    pack_cmd_response({serial, 0, cmd, body}, record);
    return record_to_hex(record);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

const char* env_or(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

// One timed kind of request: a command to a box, or the echo request to the peer.
struct Target {
    std::string name;
    std::string imei;
    uint16_t cmd = kCmdEcho;
    bool is_peer = false;
    std::vector<double> ms;
    int failed = 0;
    std::vector<double> at;  // of each timed round, its start in wall-clock seconds

    std::string response_topic(const std::string& id) const {
        return make_topic(TopicKind::CMD_RESPONSE, imei, is_peer ? std::string(kPeerResponseId) : id);
    }
};

// One request and the wait for its response; false when none came or another one did. The box
// answers the echo with the body and the lock with the result 1; the peer sends the request back.
bool round_trip(Client& cloud, Target& t, uint32_t serial, std::array<uint8_t, kEchoBody> body, bool timed = true) {
    const std::string id = request_id(serial);
    const std::string request = cmd_request(t.cmd, serial, body);
    const std::string expected = t.is_peer ? request
                                 : t.cmd == kCmdEcho ? cmd_response(t.cmd, serial, body)
                                                     : cmd_response(t.cmd, serial, {1, 0});
    const auto t0 = Clock::now();
    cloud.publish(make_topic(TopicKind::CMD_REQUEST, t.imei, id), request);
    const std::string got = cloud.wait_message(t.response_topic(id));
    const auto t1 = Clock::now();
    if (got != expected) {
        if (timed) ++t.failed;
        return false;
    }
    if (timed) {
        t.ms.push_back(Ms(t1 - t0).count());
        t.at.push_back(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
                       std::chrono::duration<double>(t1 - t0).count());
    }
    return true;
}

// Retries an untimed echo until it is answered: a box needs some seconds to come online.
bool wait_online(Client& cloud, const Target& t, uint32_t& serial) {
    const auto until = Clock::now() + kOnlineWait;
    while (Clock::now() < until) {
        const uint32_t s = serial++;
        const std::string id = request_id(s);
        cloud.publish(make_topic(TopicKind::CMD_REQUEST, t.imei, id), cmd_request(kCmdEcho, s, {0x55, 0xAA}));
        if (!cloud.wait_message(t.response_topic(id), std::chrono::milliseconds(500)).empty()) return true;
    }
    return false;
}

constexpr uint8_t kTargetGd32 = 8;
constexpr auto kUpdateWait = std::chrono::seconds(900);

// Orders the GD32 update of `box` and times `during` (the box's echo) and `peer` in turns until the
// update is answered; the update's result byte, or -1 when it was not answered.
int time_during_update(Client& cloud, const std::string& url, Target& during, Target& peer, uint32_t& serial,
                       int rounds_max) {
    ota_request_t r;
    r.IoTVersion = 1;
    r.TargetAddress = kTargetGd32;
    r.url = url;
    std::vector<uint8_t> record(kOtaRequestHeaderSize + url.size() + 1);
    record.resize(static_cast<size_t>(pack_ota_request(r, record)));
    const std::string answer_topic = make_topic(TopicKind::OTA_RESPONSE, during.imei, "update");
    if (!cloud.subscribe(answer_topic)) return -1;
    cloud.publish(make_topic(TopicKind::OTA_REQUEST, during.imei, "update"), record_to_hex(record));
    std::string answer;
    for (int i = 0; i < rounds_max && answer.empty(); ++i) {
        for (Target* t : {&peer, &during}) {
            const uint32_t s = serial++;
            round_trip(cloud, *t, s, {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8)});
        }
        answer = cloud.wait_message(answer_topic, std::chrono::milliseconds(0));
    }
    if (answer.empty()) answer = cloud.wait_message(answer_topic, kUpdateWait);
    // The result is the tenth byte of the answer record.
    return answer.size() >= 20 ? std::stoi(answer.substr(18, 2), nullptr, 16) : -1;
}

// The tail matters as much as the median: one slow answer in a hundred is what a user notices.
void print_row(const Target& t, double peer50, double peer99) {
    const double p50 = percentile(t.ms, 0.5);
    const double p99 = percentile(t.ms, 0.99);
    printf("%-10s %5zu %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %7.2fx %7.2fx\n", t.name.c_str(), t.ms.size(),
           percentile(t.ms, 0.1), percentile(t.ms, 0.25), p50, percentile(t.ms, 0.75), percentile(t.ms, 0.9), p99,
           percentile(t.ms, 0.999), p50 / peer50, p99 / peer99);
}

void print_header() {
    printf("%-10s %5s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "", "n", "p10", "p25", "median", "p75", "p90", "p99",
           "p99.9", "/peer50", "/peer99");
}

// "name:imei,name:imei": the boxes to time.
std::vector<std::pair<std::string, std::string>> parse_boxes(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t from = 0;
    while (from < text.size()) {
        size_t comma = text.find(',', from);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(from, comma - from);
        const size_t colon = item.find(':');
        if (colon != std::string::npos) out.emplace_back(item.substr(0, colon), item.substr(colon + 1));
        from = comma + 1;
    }
    return out;
}

}  // namespace

int main() {
    const std::string uri = std::string("tcp://127.0.0.1:") + env_or("BENCH_BROKER_PORT", "1883");
    const char* user = env_or("BENCH_USER", "velora");
    const char* pass = env_or("BENCH_PASS", "velora");
    const int count = atoi(env_or("BENCH_COUNT", "300"));

    // The peer first: its row is the measure of the others.
    std::vector<Target> targets;
    targets.push_back({"peer", env_or("BENCH_PEER", "000000000000000"), kCmdEcho, true, {}, 0, {}});
    for (const auto& [name, imei] : parse_boxes(env_or("BENCH_BOXES", "box:864100040012345"))) {
        const std::string suffix = name == "box" ? "" : "@" + name;
        targets.push_back({"echo" + suffix, imei, kCmdEcho, false, {}, 0, {}});
        targets.push_back({"lock" + suffix, imei, kCmdMotorLock, false, {}, 0, {}});
    }

    Client cloud(uri, "bench-cloud");
    bool ready = cloud.connect(user, pass);
    for (const Target& t : targets)
        if (t.cmd == kCmdEcho) ready = ready && cloud.subscribe(t.response_topic("+"));
    if (!ready) {
        fprintf(stderr, "cmd_roundtrip: the cloud client could not connect to %s\n", uri.c_str());
        return 1;
    }
    uint32_t serial = 1;
    for (const Target& t : targets) {
        if (t.cmd == kCmdEcho && !wait_online(cloud, t, serial)) {
            fprintf(stderr, "cmd_roundtrip: %s does not answer\n", t.is_peer ? "the echo peer" : t.name.c_str());
            return 1;
        }
    }
    // A few untimed rounds first: connections, caches and the bikes' lock state settle.
    for (int i = 0; i < 10; ++i)
        for (Target& t : targets) round_trip(cloud, t, serial++, {static_cast<uint8_t>(i % 2), 0}, false);

    // In turns, the order rotating, so that no target always follows the same one. The lock
    // alternates between lock and unlock, so that every command moves the motor.
    const size_t n = targets.size();
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        for (size_t k = 0; k < n; ++k) {
            Target& t = targets[(static_cast<size_t>(i) + k) % n];
            const uint32_t s = serial++;
            const std::array<uint8_t, kEchoBody> body =
                t.cmd == kCmdMotorLock ? std::array<uint8_t, kEchoBody>{static_cast<uint8_t>(i % 2), 0}
                                       : std::array<uint8_t, kEchoBody>{static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8)};
            if (!round_trip(cloud, t, s, body) && ++failed > kFailuresMax) {
                fprintf(stderr, "cmd_roundtrip: more than %d requests without the expected answer\n", kFailuresMax);
                return 1;
            }
        }
    }
    for (const Target& t : targets) {
        if (t.ms.empty()) {
            fprintf(stderr, "cmd_roundtrip: no round trip of %s completed\n", t.name.c_str());
            return 1;
        }
    }

    const double peer50 = percentile(targets.front().ms, 0.5);
    const double peer99 = percentile(targets.front().ms, 0.99);
    printf("round trip in ms, %d rounds in turns (requests of %zu hex characters)\n", count,
           cmd_request(kCmdEcho, 0, {}).size());
    print_header();
    for (const Target& t : targets) print_row(t, peer50, peer99);
    for (const Target& t : targets)
        if (!t.is_peer && t.cmd == kCmdEcho)
            printf("%s / peer at the median: %.2fx, at p99: %.2fx\n", t.name.c_str(), percentile(t.ms, 0.5) / peer50,
                   percentile(t.ms, 0.99) / peer99);
    if (failed) printf("(%d requests without the expected answer)\n", failed);
    // BENCH_SLOWEST=N: each target's N slowest rounds with their start (wall clock, UTC), to lay
    // beside the box's console and the broker's log.
    if (const int slowest = atoi(env_or("BENCH_SLOWEST", "0")); slowest > 0) {
        for (const Target& t : targets) {
            std::vector<size_t> order(t.ms.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return t.ms[a] > t.ms[b]; });
            printf("%s slowest:", t.name.c_str());
            for (size_t k = 0; k < order.size() && k < static_cast<size_t>(slowest); ++k) {
                const double at = t.at[order[k]];
                const time_t whole = static_cast<time_t>(at);
                tm u{};
                gmtime_r(&whole, &u);
                printf(" %.1f ms at %02d:%02d:%02d.%03d;", t.ms[order[k]], u.tm_hour, u.tm_min, u.tm_sec,
                       static_cast<int>((at - static_cast<double>(whole)) * 1000));
            }
            printf("\n");
        }
    }

    const char* update_url = getenv("BENCH_UPDATE_URL");
    if (!update_url || !*update_url) return 0;
    Target& echo = targets[1];
    Target during{echo.name + "+gd32", echo.imei, kCmdEcho, false, {}, 0, {}};
    Target peer_during{"peer+gd32", targets.front().imei, kCmdEcho, true, {}, 0, {}};
    const auto t0 = Clock::now();
    const int result = time_during_update(cloud, update_url, during, peer_during, serial, count);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    printf("GD32 update from %s: result %d after %.1f s\n", update_url, result, seconds);
    if (during.ms.empty() || peer_during.ms.empty()) {
        fprintf(stderr, "cmd_roundtrip: no echo completed during the update\n");
        return 1;
    }
    const double peer_during50 = percentile(peer_during.ms, 0.5);
    const double peer_during99 = percentile(peer_during.ms, 0.99);
    print_header();
    print_row(peer_during, peer_during50, peer_during99);
    print_row(during, peer_during50, peer_during99);
    printf("%s median during the update / without: %.2fx (/peer %.2fx against %.2fx)%s\n", echo.name.c_str(),
           percentile(during.ms, 0.5) / percentile(echo.ms, 0.5), percentile(during.ms, 0.5) / peer_during50,
           percentile(echo.ms, 0.5) / peer50, during.failed ? " (echoes without answer during it)" : "");
    return result == 1 ? 0 : 1;
}
