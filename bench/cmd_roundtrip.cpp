// Command round trip: from the publish of a motor-lock command to the receipt of its response,
// over a real broker and velora-sim's bike (which answers at once), beside the bare broker round
// trip of a message echoed back by a loopback client; and the share of the command time spent
// waiting on the bike line. The box side is the service's own code in this process: its MQTT
// session, cloud receive queue, command handlers and bike-bus link.
// Run through bench/cmd_roundtrip.sh, which starts mosquitto and velora-sim on a fresh sandbox and
// passes VELORA_ROOT, BENCH_BROKER_PORT, BENCH_USER, BENCH_PASS (and optionally BENCH_COUNT).
#include <MQTTAsync.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "bikebus/usart_lock_handle.h"
#include "cloud/mqtt_handle.h"
#include "cloud/zirko_handle.h"
#include "cloud/zirko_handle_cmd.h"
#include "cloud/zirko_records.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "service/iot_common.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr const char* kImei = "864100040012345";
constexpr const char* kEchoIn = "bench/echo/in";
constexpr const char* kEchoOut = "bench/echo/out";
constexpr uint16_t kIdMotorLock = 0x011A;
constexpr uint8_t kBox = static_cast<uint8_t>(NodeAddress::BOX);
constexpr auto kAnswerWait = std::chrono::seconds(15);

// ---- the box side: the service's modules with timing taps ---------------------------------------

struct Taps {
    std::atomic<int64_t> handler_start_ns{0};
    std::atomic<int64_t> bike_answer_ns{0};  // first lock answer to the box after the handler started
};
Taps taps;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

int bench_imei(char* out) {
    strcpy(out, kImei);
    return static_cast<int>(strlen(kImei));
}
int mode_normal() { return static_cast<int>(CommunicationMode::NORMAL); }
int yes() { return 1; }
int done() { return 0; }
const mqtt_link_t kLink{bench_imei, mode_normal, yes, yes, done, done, done};

int timed_cmd(const char* id, const uint8_t* data, int len) {
    taps.bike_answer_ns = 0;
    taps.handler_start_ns = now_ns();
    return iot_cmd_task_handle(id, data, len);
}
const cloud_handlers_t kHandlers{post_iot_extra_message, iot_battery_task_handle, timed_cmd, iot_ota_task_handle};

void timed_bus_handler(const char* frame, int len) {
    const auto* b = reinterpret_cast<const uint8_t*>(frame);
    if (len >= static_cast<int>(kFrameOverhead) && b[kFrameDstOffset] == kBox &&
        static_cast<uint16_t>(b[kFrameIdOffset] | (b[kFrameIdOffset + 1] << 8)) == kIdMotorLock &&
        taps.bike_answer_ns.load() == 0 && taps.handler_start_ns.load() != 0)
        taps.bike_answer_ns = now_ns();
    dev_GD32_recv_handler(frame, len);
}

const iot_dev_t kTable = [] {
    iot_dev_t t{};
    t.mqtt_connect = opencpu_mqtt_connect;
    t.mqtt_post = opencpu_mqtt_post;
    t.mqtt_recv_register = opencpu_mqtt_recv_register;
    t.send_to_GD32 = write_data_to_GD;
    return t;
}();

bool start_box() {
    if (!init_iotconfig()) return false;
    dev_opencpu_register(&kTable);
    set_mqtt_link(&kLink);
    set_cmd_imei_reader(bench_imei);
    set_cloud_handlers(&kHandlers);
    init_mqtt();
    dev_mqtt_recv_register(dev_yun_recv_handler);
    init_zirko_handle();
    init_lock_usart();
    opencpu_GD32_recv_register(timed_bus_handler);
    connect_mqtt();
    for (int i = 0; i < 100 && get_mqtt_subscribel() != 1; ++i) usleep(100'000);
    return get_mqtt_subscribel() == 1;
}

// ---- the cloud side: a Paho client that publishes and waits for one topic -----------------------

class Client {
public:
    Client(const std::string& uri, const std::string& id) {
        MQTTAsync_create(&client_, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        MQTTAsync_setCallbacks(client_, this, nullptr, arrived, nullptr);
    }
    ~Client() { MQTTAsync_destroy(&client_); }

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
    // The payload of the next message on `topic`; empty on time-out.
    std::string wait_message(const std::string& topic) {
        std::unique_lock lock(mutex_);
        std::string out;
        cond_.wait_for(lock, kAnswerWait, [&] {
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
    // Every message on `from` goes out again on `to`.
    void echo(std::string from, std::string to) {
        std::lock_guard lock(mutex_);
        echo_from_ = std::move(from);
        echo_to_ = std::move(to);
    }

private:
    static int arrived(void* context, char* topic, int, MQTTAsync_message* m) {
        auto* self = static_cast<Client*>(context);
        const std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
        std::string t = topic;
        MQTTAsync_freeMessage(&m);
        MQTTAsync_free(topic);
        std::string echo_to;
        {
            std::lock_guard lock(self->mutex_);
            if (t == self->echo_from_) echo_to = self->echo_to_;
            else self->inbox_.emplace_back(std::move(t), payload);
        }
        if (!echo_to.empty()) self->publish(echo_to, payload);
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
    std::string echo_from_, echo_to_;
};

std::string lock_request(uint32_t serial, bool lock) {
    const std::array<uint8_t, 2> body{static_cast<uint8_t>(lock ? 1 : 0), 0};
    std::array<uint8_t, kCmdRequestHeaderSize + 2> record{};
    pack_cmd_request({1, serial, 0, 2, 0, body}, record);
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

}  // namespace

int main() {
    if (!platform::environment_ready()) return 2;
    const std::string uri = std::string("tcp://127.0.0.1:") + env_or("BENCH_BROKER_PORT", "1883");
    const char* user = env_or("BENCH_USER", "velora");
    const char* pass = env_or("BENCH_PASS", "velora");
    const int count = atoi(env_or("BENCH_COUNT", "200"));

    // The service prints as it works; its lines go to a file, the figures to the real stdout.
    FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    if (!freopen(platform::target_path("/bench-service.log").c_str(), "w", stdout)) return 2;

    if (!start_box()) {
        fprintf(report, "cmd_roundtrip: the box did not come online (see %s)\n",
                platform::target_path("/bench-service.log").c_str());
        return 1;
    }
    Client cloud(uri, "bench-cloud");
    Client loopback(uri, "bench-loopback");
    const std::string response_filter = make_topic(TopicKind::CMD_RESPONSE, kImei, "+");
    if (!cloud.connect(user, pass) || !loopback.connect(user, pass) || !cloud.subscribe(response_filter) ||
        !cloud.subscribe(kEchoOut) || !loopback.subscribe(kEchoIn)) {
        fprintf(report, "cmd_roundtrip: the cloud clients could not connect to %s\n", uri.c_str());
        return 1;
    }
    loopback.echo(kEchoIn, kEchoOut);

    // Alternately lock and unlock, so that every command moves the motor.
    std::vector<double> cmd_ms, bike_ms, echo_ms;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        const std::string id = "b" + std::to_string(i);
        const auto t0 = Clock::now();
        cloud.publish(make_topic(TopicKind::CMD_REQUEST, kImei, id), lock_request(static_cast<uint32_t>(i), i % 2 == 0));
        const std::string answer = cloud.wait_message(make_topic(TopicKind::CMD_RESPONSE, kImei, id));
        const auto t1 = Clock::now();
        if (answer.size() < 4 || answer.substr(answer.size() - 4) != "0100") {
            ++failed;
            continue;
        }
        cmd_ms.push_back(Ms(t1 - t0).count());
        const int64_t start = taps.handler_start_ns, bike = taps.bike_answer_ns;
        bike_ms.push_back(bike > start ? static_cast<double>(bike - start) / 1e6 : 0);
    }
    for (int i = 0; i < count; ++i) {
        const std::string payload = "echo-" + std::to_string(i);
        const auto t0 = Clock::now();
        cloud.publish(kEchoIn, payload);
        if (cloud.wait_message(kEchoOut) != payload) continue;
        echo_ms.push_back(Ms(Clock::now() - t0).count());
    }
    if (cmd_ms.empty() || echo_ms.empty()) {
        fprintf(report, "cmd_roundtrip: no command (%d failed) or echo completed\n", failed);
        return 1;
    }

    const double cmd50 = percentile(cmd_ms, 0.5), cmd99 = percentile(cmd_ms, 0.99);
    const double echo50 = percentile(echo_ms, 0.5), echo99 = percentile(echo_ms, 0.99);
    const double bike_total = std::accumulate(bike_ms.begin(), bike_ms.end(), 0.0);
    const double cmd_total = std::accumulate(cmd_ms.begin(), cmd_ms.end(), 0.0);
    fprintf(report, "commands answered 0100:     %zu of %d\n", cmd_ms.size(), count);
    fprintf(report, "command round trip:         median %.2f ms, p99 %.2f ms\n", cmd50, cmd99);
    fprintf(report, "broker round trip (echo):   median %.2f ms, p99 %.2f ms (%zu)\n", echo50, echo99, echo_ms.size());
    fprintf(report, "ratio command / broker:     median %.1fx, p99 %.1fx\n", cmd50 / echo50, cmd99 / echo99);
    fprintf(report, "waiting on the bike line:   median %.2f ms, %.0f%% of the command time\n",
            percentile(bike_ms, 0.5), 100.0 * bike_total / cmd_total);
    fflush(report);
    fflush(stdout);
    _exit(0);  // the service's detached threads run on; nothing of theirs needs tearing down
}
