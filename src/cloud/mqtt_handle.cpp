#include "cloud/mqtt_handle.h"

#include <MQTTAsync.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "serial/bus_frame.h"
#include "cellular/lte_handle.h"
#include "cloud/outbox.h"
#include "cloud/zirko_records.h"
#include "modem/wwan/nx_wwan.h"
#include "platform/platform.h"
#include "support/communication_mode.h"
#include "support/nuvix_common.h"
#include "support/unique_fd.h"

namespace {

constexpr int kFailedCountStart = 11;  // above kFailedCountLimit: the first healthy-link check reconnects
constexpr int kFailedCountLimit = 5;   // passes a down session waits before the next reconnect
constexpr int kRetryLimit = 4;         // reconnects before the cellular link is cycled
constexpr int kImeiMin = 10;
constexpr int kSubscribeCalls = 6;
constexpr int kConnectTimeoutS = 3;
constexpr int kRetryIntervalS = 5;
constexpr int kMaxInflight = 65535;
constexpr unsigned kAirplaneHoldS = 2;
constexpr unsigned kAirplaneSettleS = 5;
// How long a teardown lets the client send what it has queued and say goodbye. The wait is on the
// network, which the device clock does not speed up, hence the floor in host time.
constexpr auto kDisconnectWait = std::chrono::seconds(3);
constexpr auto kDisconnectWaitFloor = std::chrono::milliseconds(250);
// A certificate check needs the right time, and the box starts at 1970 until time sync sets its
// clock: before this instant (2025-01-01) a TLS session is not attempted at all.
constexpr time_t kTlsClockFloor = 1735689600;
constexpr int kTlsProbeTimeoutS = 3;

struct Subscription {
    TopicKind kind;
    const char* label;  // printed before the topic
};
constexpr std::array<Subscription, 4> kSubscriptions{{
    {TopicKind::EXTRA_DATA_REQUEST, "extra data topic"},
    {TopicKind::CMD_REQUEST, "cmd topic"},
    {TopicKind::OTA_REQUEST, "ota topic"},
    {TopicKind::BATTERY_REQUEST, "adv topic"},
}};

int default_communication_mode() { return static_cast<int>(get_communication_mode()); }

int default_wan_ipv4_valid() {
    st_nx_wwan_addr addr{};
    NX_WWAN_GetIPAddr(1, &addr);
    return addr.v4_valid == 1;
}

constexpr mqtt_link_t kDefaultLink{
    get_modem_imei,   default_communication_mode, get_lte_data_status,      default_wan_ipv4_valid,
    release_lte,      network_set_airplane_on,    network_set_airplane_off,
};

// What an acknowledgement said about one request topic of the current session.
enum class Grant : uint8_t { PENDING, GRANTED, REFUSED };

struct Session {
    MQTTAsync Mqtt_Client = nullptr;
    // Counts clients: a new one and every destroy move it on, so a callback of an earlier client,
    // or one still running after its client was destroyed, can tell and leaves the session alone.
    std::atomic<uint32_t> generation{0};
    std::array<Grant, kSubscriptions.size()> grants{};  // under mqtt_sub_mutex
    std::atomic<int> subscribing{0};                     // a connect callback is subscribing
    std::atomic<mqtt_subscribe_gate_t> subscribe_gate{nullptr};
    std::array<char, 20> Imei_Buf{};
    std::array<char, 64> IotReqTopic_Buf{};
    mqtt_conf conf{};  // the record the current client was started with; Paho keeps pointers into it
    int mqtt_onSubscribel_success = 0;
    // Plain status words shared with the Paho callbacks.
    std::atomic<int> mqtt_failed_count{kFailedCountStart};
    std::atomic<int> mqtt_retry_count{0};
    std::atomic<int> mqtt_force_redial{0};
    std::atomic<yun_recv_cb_t> mqtt_callback{nullptr};
    std::atomic<const mqtt_link_t*> link{&kDefaultLink};
    pthread_mutex_t mqtt_mutex{};
    pthread_mutex_t mqtt_sub_mutex{};
    std::atomic<bool> mutexes_created{false};
    MQTTAsync_token last_publish = 0;  // of the latest message handed to the client; under mqtt_mutex
    std::atomic<uint32_t> disconnected{0};  // generation whose disconnect has finished
    std::atomic<int> borrowers{0};          // callbacks using the client outside mqtt_mutex
    MqttTls tls;                            // the files the current client was started with
    std::atomic<bool> tls_on{false};        // s.tls.enabled, for the client library's threads
    std::atomic<uint32_t> tls_failed{0};    // generation whose TLS connect failed
    bool clock_wait_said = false;           // the wait for time sync was logged (supervision thread)
};
Session s;

// A broker change on trial, as the supervision step sees it (its thread only). Only attempts the
// broker ended count: one the supervision gave up on before it ended (a slow network, a loaded
// host) says nothing about the broker.
struct Trial {
    std::string target;        // "host:port" the attempts below went to
    int failed = 0;            // attempts to it that failed
    uint32_t last = 0;         // generation of the latest client started for it; 0: none
    bool check_online = false; // a connect was made: the next healthy pass looks at the trial
    std::string given_up;      // the change went back: said once the box is online again
};
Trial trial;
// Generation of the latest client whose connect or subscriptions failed (Paho's threads).
std::atomic<uint32_t> attempt_failed{0};

// Only for the client of the moment: a destroyed client's connect ends as a failure too.
void note_attempt_failed(uint32_t generation) {
    if (generation == s.generation) attempt_failed = generation;
}

std::string address_of(const mqtt_conf& c) { return std::string(c.hostip) + ":" + std::to_string(c.port); }

// Before every connect: one more attempt at a broker on trial, or, once as many have failed as the
// bound allows, back to the broker the box had; true when it went back.
bool trial_before_connect() {
    trial.check_online = true;
    mqtt_conf trying{}, fallback{};
    if (!get_broker_trial(&trying, &fallback)) {
        trial.target.clear();
        trial.failed = 0;
        trial.last = 0;
        return false;
    }
    const std::string target = address_of(trying);
    if (target != trial.target) {
        trial.target = target;
        trial.failed = 0;
        trial.last = 0;
    }
    if (trial.last != 0 && attempt_failed == trial.last) ++trial.failed;
    trial.last = 0;
    const int bound = get_broker_trial_connects();
    if (trial.failed < bound) return false;
    if (!revert_broker_on_trial()) return false;  // tried again at the next connect
    mlog(LOG_ERROR, "broker change to %s given up after %d failed connects: back to %s\n", target.c_str(), bound,
         address_of(fallback).c_str());
    trial.given_up = target;
    trial.target.clear();
    trial.failed = 0;
    return true;
}

// After the connect: the client whose outcome the next connect looks at.
void trial_after_connect() {
    if (!trial.target.empty() && s.Mqtt_Client) trial.last = s.generation;
}

// On the first healthy pass after a connect: a change on trial that reached its broker is kept.
void trial_online() {
    if (!trial.check_online) return;
    trial.check_online = false;
    mqtt_conf trying{};
    if (get_broker_trial(&trying, nullptr) && address_of(trying) == address_of(s.conf) && keep_broker_on_trial())
        mlog(LOG_ERROR, "broker change to %s kept: online there\n", address_of(trying).c_str());
    if (!trial.given_up.empty()) {
        mlog(LOG_ERROR, "online again on %s: the change to %s could not be used\n", address_of(s.conf).c_str(),
             trial.given_up.c_str());
        trial.given_up.clear();
    }
    trial.target.clear();
    trial.failed = 0;
    trial.last = 0;
}

const mqtt_link_t& link() { return *s.link.load(); }

class MqttLock {
public:
    MqttLock() { mqtt_lock(); }
    ~MqttLock() { mqtt_unlock(); }
    MqttLock(const MqttLock&) = delete;
    MqttLock& operator=(const MqttLock&) = delete;
};

class MqttSubLock {
public:
    MqttSubLock() { mqtt_sub_lock(); }
    ~MqttSubLock() { mqtt_sub_unlock(); }
    MqttSubLock(const MqttSubLock&) = delete;
    MqttSubLock& operator=(const MqttSubLock&) = delete;
};

int read_imei(std::array<char, 20>& out) {
    out.fill(0);
    const int n = link().get_modem_imei(out.data());
    out.back() = '\0';
    return n < 0 ? 0 : static_cast<int>(strlen(out.data()));
}

// Paho's own is-connected test, on the client of the moment.
bool client_connected() {
    MqttLock lock;
    return s.Mqtt_Client && MQTTAsync_isConnected(s.Mqtt_Client);
}

// Paho hands the callbacks a context word: the client's generation, and for a subscription the
// index of its topic in the low bits.
constexpr unsigned kTopicBits = 2;
static_assert(kSubscriptions.size() <= (1u << kTopicBits));

void* context_of(uint32_t generation, size_t topic = 0) {
    return reinterpret_cast<void*>((static_cast<uintptr_t>(generation) << kTopicBits) | topic);
}
uint32_t generation_of(void* context) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context) >> kTopicBits);
}
size_t topic_of(void* context) { return reinterpret_cast<uintptr_t>(context) & ((1u << kTopicBits) - 1); }

// Records one topic's answer. The session counts as subscribed only once every topic is granted:
// a refusal stays, whatever the other topics answer after it. False for an earlier client.
bool record_grant(void* context, Grant grant) {
    MqttSubLock lock;
    if (generation_of(context) != s.generation) return false;
    s.grants[topic_of(context)] = grant;
    bool all = true;
    for (Grant g : s.grants) all = all && g == Grant::GRANTED;
    s.mqtt_onSubscribel_success = all ? 1 : 0;
    return true;
}

void onSubscribe_Success(void* context, MQTTAsync_successData*) {
    if (!record_grant(context, Grant::GRANTED)) return;
    s.mqtt_failed_count = 0;
    if (get_mqtt_subscribel() == 1) s.mqtt_force_redial = 0;
    printf("%d /%s \n", __LINE__, __func__);
}

void onSubscribe_Failure(void* context, MQTTAsync_failureData* response) {
    printf("Subscribe_failed, rc %d\n", response ? response->code : 0);
    if (!record_grant(context, Grant::REFUSED)) return;
    attempt_failed = generation_of(context);
    s.mqtt_force_redial = 1;
    s.mqtt_failed_count = 0;
}

// A callback's use of the client. Callbacks run on the client library's thread, which a teardown
// (under mqtt_mutex) waits for, so they never take mqtt_mutex: they borrow the client under
// mqtt_sub_mutex, which nobody holds across a library call, and the teardown waits for the borrow
// to end before it destroys the client. Empty once that client is gone.
class Borrowed {
public:
    explicit Borrowed(uint32_t generation) {
        MqttSubLock lock;
        if (generation != s.generation || !s.Mqtt_Client) return;
        ++s.borrowers;
        client_ = s.Mqtt_Client;
    }
    ~Borrowed() {
        if (client_) --s.borrowers;
    }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    MQTTAsync get() const { return client_; }

private:
    MQTTAsync client_ = nullptr;
};

// One subscribe call on the client of `generation`: its return code, or nullopt once that client
// is gone.
std::optional<int> subscribe_topic(uint32_t generation, size_t topic) {
    const Borrowed client(generation);
    if (!client.get()) return std::nullopt;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = onSubscribe_Success;
    opts.onFailure = onSubscribe_Failure;
    opts.context = context_of(generation, topic);
    const mqtt_subscribe_gate_t gate = s.subscribe_gate;
    const int refused = gate ? gate(s.IotReqTopic_Buf.data()) : 0;
    return refused != 0 ? refused : MQTTAsync_subscribe(client.get(), s.IotReqTopic_Buf.data(), 0, &opts);
}

void onConnect_Success(void* context, MQTTAsync_successData*) {
    const uint32_t generation = generation_of(context);
    {
        MqttSubLock lock;
        if (generation != s.generation) return;
        s.grants.fill(Grant::PENDING);
        s.mqtt_onSubscribel_success = 0;
    }
    ++s.subscribing;
    struct Done {
        ~Done() { --s.subscribing; }
    } done;
    bool first = true;
    for (size_t i = 0; i < kSubscriptions.size(); ++i) {
        const Subscription& sub = kSubscriptions[i];
        make_topic(sub.kind, s.Imei_Buf.data(), "+", s.IotReqTopic_Buf.data(), static_cast<int>(s.IotReqTopic_Buf.size()));
        printf(" %d /%s : %s:%s\n", __LINE__, __func__, sub.label, s.IotReqTopic_Buf.data());
        bool started = false;
        for (int call = 0; call < kSubscribeCalls && !started; ++call) {
            const std::optional<int> rc = subscribe_topic(generation, i);
            if (!rc) return;  // the client was destroyed meanwhile
            started = *rc == MQTTASYNC_SUCCESS;
            if (!started) {
                printf(first ? "subscribe Failed, return code %d\n" : "Failed to start subscribe, return code %d\n", *rc);
                platform::clock::sleep_s(1);
            }
        }
        if (!started) {
            if (generation != s.generation) return;
            attempt_failed = generation;
            s.mqtt_force_redial = 1;
            s.mqtt_failed_count = 0;
            return;
        }
        first = false;
    }
    if (generation == s.generation) s.mqtt_failed_count = 0;
}

void onConnect_Failure(void* context, MQTTAsync_failureData*) {
    printf(" %d /%s \n", __LINE__, __func__);
    note_attempt_failed(generation_of(context));
    if (s.tls_on && generation_of(context) == s.generation) s.tls_failed = generation_of(context);
    s.mqtt_failed_count = 0;
    s.mqtt_force_redial = 1;
    set_mqtt_subscribel_status(0);
}

void MQTT_Connect_Lost(void* context, char*) {
    printf(" %d /%s \n", __LINE__, __func__);
    note_attempt_failed(generation_of(context));
    s.mqtt_force_redial = 1;
    s.mqtt_failed_count = 0;
    set_mqtt_subscribel_status(0);
}

int MQTT_Message_Arrivd(void*, char* topicName, int, MQTTAsync_message* message) {
    if (!message) {
        printf("%d/%s : message is NULL\n", __LINE__, __func__);
        return 0;
    }
    if (!message->payload) {
        printf("%d/%s : message payload is NULL\n", __LINE__, __func__);
        return 0;
    }
    s.mqtt_failed_count = 0;
    if (yun_recv_cb_t cb = s.mqtt_callback.load()) cb(topicName, message->payload, message->payloadlen);
    // Printed once the message is queued: the console write is off the command's path.
    printf("%d/%s : msg len:%d\n", __LINE__, __func__, message->payloadlen);
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    return 1;
}

void onSend(void*, MQTTAsync_successData*) {}

// Hands one QoS 0 message to the client; call with mqtt_mutex held.
int send_message(const char* topic, const void* payload, int len) {
    if (!s.Mqtt_Client) {
        console_printf(" ## Mqtt_Client == NULL \r");
        return 0;
    }
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<void*>(payload);
    msg.payloadlen = len;
    msg.qos = 0;
    msg.retained = 0;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = onSend;
    const int rc = MQTTAsync_sendMessage(s.Mqtt_Client, topic, &msg, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        console_printf("Failed to start sendMessage, return code %d\n", rc);
        return 0;
    }
    s.last_publish = opts.token;
    console_printf(" ##send Message successed ");
    return 1;
}

// The broker's acknowledgement of a stored record; the context is its sequence number.
void onStored_Acked(void* context, MQTTAsync_successData*) {
    outbox_acked(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
}
void onStored_Failed(void* context, MQTTAsync_failureData*) {
    outbox_refused(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
}

// The session of a TLS box waits for a clock time sync has set; said once per wait.
bool tls_clock_ready() {
    if (!get_mqtt_tls().enabled) return true;
    const time_t now = platform::clock::now();
    if (now >= kTlsClockFloor) {
        s.clock_wait_said = false;
        return true;
    }
    if (!s.clock_wait_said)
        mlog(LOG_ERROR, "TLS: waiting for time sync before connecting (the clock reads %lld)\n",
             static_cast<long long>(now));
    s.clock_wait_said = true;
    return false;
}

std::string refusal_of(long verify) {
    switch (verify) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "unknown CA";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "name mismatch";
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "not yet valid";
    default:
        return "certificate refused";
    }
}

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* c) const { SSL_free(c); }
};
struct AddrFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Why a TLS connect to the broker failed: the client library says only that it did, so the
// handshake is made once more here with the same files, and OpenSSL's verdict named. Empty when
// the handshake passes (the broker refused the session itself).
std::string tls_refusal(const mqtt_conf& c, const MqttTls& t) {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), t.ca.c_str(), nullptr) != 1) return "CA file unreadable";
    if (!t.cert.empty() && (SSL_CTX_use_certificate_chain_file(ctx.get(), t.cert.c_str()) != 1 ||
                            SSL_CTX_use_PrivateKey_file(ctx.get(), t.key.c_str(), SSL_FILETYPE_PEM) != 1))
        return "client certificate or key unreadable";
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(c.port);
    if (getaddrinfo(c.hostip, port.c_str(), &hints, &found) != 0 || !found) return "host not found";
    const std::unique_ptr<addrinfo, AddrFree> addrs(found);
    UniqueFd sock{socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.get() < 0) return "no socket";
    const timeval tv{kTlsProbeTimeoutS, 0};
    setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(sock.get(), found->ai_addr, found->ai_addrlen) != 0) return "broker unreachable";
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl) return "no TLS session";
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // Judged by the box's own clock, as the box itself judges.
    X509_VERIFY_PARAM_set_time(param, platform::clock::now());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, c.hostip) != 1) {
        SSL_set1_host(ssl.get(), c.hostip);
        SSL_set_tlsext_host_name(ssl.get(), c.hostip);
    }
    SSL_set_fd(ssl.get(), sock.get());
    const int rc = SSL_connect(ssl.get());
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) return refusal_of(verify) + " (" + X509_verify_cert_error_string(verify) + ")";
    if (rc == 1) {
        // TLS 1.3 tells of a refused client certificate only on the first read.
        char byte = 0;
        if (SSL_read(ssl.get(), &byte, 1) > 0 || SSL_get_error(ssl.get(), 0) != SSL_ERROR_SSL) return "";
    }
    const unsigned long e = ERR_peek_last_error();
    const char* why = e ? ERR_reason_error_string(e) : nullptr;
    return std::string("handshake failed (") + (why ? why : "connection closed") + ")";
}

// Says why the TLS connect of the client of the moment failed, when it did.
void tell_tls_refusal() {
    if (!s.tls.enabled || s.tls_failed != s.generation || s.generation == 0) return;
    s.tls_failed = 0;
    const std::string why = tls_refusal(s.conf, s.tls);
    if (why.empty())
        mlog(LOG_ERROR, "TLS: %s verified; the broker refused the session\n", address_of(s.conf).c_str());
    else
        mlog(LOG_ERROR, "TLS: %s refused: %s; no plain fallback\n", address_of(s.conf).c_str(), why.c_str());
}

}  // namespace

uint32_t mqtt_session_generation() { return s.generation; }

int mqtt_post_stored(const char* topic, const char* payload, int len, uint64_t seq, uint32_t session) {
    if (get_mqtt_subscribel() == 0) return 0;
    MqttLock lock;
    if (!s.Mqtt_Client || s.generation != session) return 0;
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<char*>(payload);
    msg.payloadlen = len;
    msg.qos = 1;
    msg.retained = 0;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = onStored_Acked;  // for QoS 1: the PUBACK
    opts.onFailure = onStored_Failed;
    opts.context = reinterpret_cast<void*>(static_cast<uintptr_t>(seq));
    const int rc = MQTTAsync_sendMessage(s.Mqtt_Client, topic, &msg, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        printf("Failed to start sendMessage, return code %d\n", rc);
        return 0;
    }
    s.last_publish = opts.token;
    printf(" ##send stored message %llu (QoS 1) ", static_cast<unsigned long long>(seq));
    return 1;
}

int mqtt_wait_last_publish(unsigned milliseconds) {
    MqttLock lock;
    if (!s.Mqtt_Client) return 0;
    const auto host_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        platform::clock::host_duration(std::chrono::milliseconds(milliseconds)));
    return MQTTAsync_waitForCompletion(s.Mqtt_Client, s.last_publish, static_cast<unsigned long>(host_ms.count())) ==
                   MQTTASYNC_SUCCESS
               ? 1
               : 0;
}

// ---- locks and flags -----------------------------------------------------------------------------

int init_mqtt() {
    if (!s.mutexes_created) {
        pthread_mutex_init(&s.mqtt_mutex, nullptr);
        pthread_mutex_init(&s.mqtt_sub_mutex, nullptr);
        s.mutexes_created = true;
    }
    return 0;
}

void mqtt_lock() {
    if (s.mutexes_created) pthread_mutex_lock(&s.mqtt_mutex);
}
void mqtt_unlock() {
    if (s.mutexes_created) pthread_mutex_unlock(&s.mqtt_mutex);
}
void mqtt_sub_lock() {
    if (s.mutexes_created) pthread_mutex_lock(&s.mqtt_sub_mutex);
}
void mqtt_sub_unlock() {
    if (s.mutexes_created) pthread_mutex_unlock(&s.mqtt_sub_mutex);
}

int get_mqtt_subscribel() {
    MqttSubLock lock;
    return s.mqtt_onSubscribel_success;
}

void set_mqtt_subscribel_status(int status) {
    MqttSubLock lock;
    s.mqtt_onSubscribel_success = status;
}

// ---- session -------------------------------------------------------------------------------------

int opencpu_mqtt_connect(const mqtt_conf* conf) {
    s.Mqtt_Client = nullptr;  // the caller has destroyed the previous client
    if (!conf) return -1;

    std::array<char, 20> client_id{};
    if (read_imei(client_id) < kImeiMin) return -1;
    if (read_imei(s.Imei_Buf) < kImeiMin) {
        mlog(LOG_ERROR, " %d /%s  get imei failed:\n", __LINE__, __func__);
        return -1;
    }

    if (!tls_clock_ready()) return -1;
    s.tls = get_mqtt_tls();
    s.tls_on = s.tls.enabled;
    if (!s.tls.refused.empty()) {
        mlog(LOG_ERROR, "TLS: not connecting to %s:%d: %s\n", conf->hostip, conf->port, s.tls.refused.c_str());
        return -1;
    }
    s.conf = *conf;
    uint32_t generation;
    {
        MqttSubLock lock;
        generation = ++s.generation;
    }
    std::array<char, 128> uri{};
    snprintf(uri.data(), uri.size(), "%s://%s:%d", s.tls.enabled ? "ssl" : "tcp", s.conf.hostip, s.conf.port);
    MQTTAsync client = nullptr;
    int rc = MQTTAsync_create(&client, uri.data(), client_id.data(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        printf("Failed to create client, return code %d\n", rc);
        return -1;
    }
    {
        MqttSubLock lock;
        s.Mqtt_Client = client;
    }
    printf("#imei--> %s\n", client_id.data());
    printf("#service--> %s\n", uri.data());

    MQTTAsync_setCallbacks(client, context_of(generation), MQTT_Connect_Lost, MQTT_Message_Arrivd, nullptr);

    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    opts.keepAliveInterval = s.conf.keepalive;
    opts.cleansession = 1;
    opts.connectTimeout = kConnectTimeoutS;
    opts.retryInterval = kRetryIntervalS;
    opts.username = s.conf.user_name;
    opts.password = s.conf.user_pass;
    opts.will = nullptr;
    // Paho copies these at the connect call; the strings live in s.tls meanwhile.
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    ssl.trustStore = s.tls.ca.c_str();
    ssl.keyStore = s.tls.cert.empty() ? nullptr : s.tls.cert.c_str();
    ssl.privateKey = s.tls.key.empty() ? nullptr : s.tls.key.c_str();
    ssl.enableServerCertAuth = 1;  // the chain, to the provisioned CA only
    ssl.verify = 1;                // and the host name
    ssl.disableDefaultTrustStore = 1;
    opts.ssl = s.tls.enabled ? &ssl : nullptr;
    opts.automaticReconnect = 0;
    opts.maxInflight = kMaxInflight;
    opts.MQTTVersion = MQTTVERSION_DEFAULT;
    opts.serverURIcount = 0;  // the one URI of the client
    opts.onSuccess = onConnect_Success;
    opts.onFailure = onConnect_Failure;
    opts.context = context_of(generation);

    rc = MQTTAsync_connect(client, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        printf("Failed to start connect, return code %d\n", rc);
        return -1;
    }
    printf("mqtt_conf->user_name: %s\r\n", s.conf.user_name);
    printf("ClientID_Buf: %s\r\n", client_id.data());
    printf("MqttService_Buf: %s\r\n", uri.data());
    return 0;
}

int connect_mqtt() {
    MqttLock lock;
    mqtt_conf conf{};
    if (!get_mqttinfo(&conf)) {
        printf("%s get_mqttinfo_failed\n", __func__);
        return 0;
    }
    dev_mqtt_connect(&conf);
    return 0;
}

namespace {

void onDisconnect_Done(void* context) { s.disconnected = generation_of(context); }
void onDisconnect_Success(void* context, MQTTAsync_successData*) { onDisconnect_Done(context); }
void onDisconnect_Failure(void* context, MQTTAsync_failureData*) { onDisconnect_Done(context); }

// Destroying a connected client drops the messages it still has queued without freeing them, so a
// live session is first disconnected, which sends them in order; a stalled peer gets a bounded wait.
// Call with mqtt_mutex held.
void disconnect_client(MQTTAsync client, uint32_t generation) {
    if (!MQTTAsync_isConnected(client)) return;
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    opts.timeout = 0;  // a stored record not yet acknowledged stays in the outbox and goes again
    opts.onSuccess = onDisconnect_Success;
    opts.onFailure = onDisconnect_Failure;
    opts.context = context_of(generation);
    if (MQTTAsync_disconnect(client, &opts) != MQTTASYNC_SUCCESS) return;
    const auto wait = std::max<std::chrono::nanoseconds>(platform::clock::host_duration(kDisconnectWait),
                                                         kDisconnectWaitFloor);
    const auto give_up = std::chrono::steady_clock::now() + wait;
    while (s.disconnected != generation && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

namespace {
// The LTE supervision frees the session before it re-dials.
const bool kSessionReleaseInstalled = (lte_release_session.install(free_mqtt), true);
}  // namespace

void free_mqtt() {
    MqttLock lock;
    MQTTAsync client;
    uint32_t generation;
    {
        // First: a callback still subscribing borrows nothing from here on.
        MqttSubLock sub;
        generation = s.generation++;
        client = s.Mqtt_Client;
        s.Mqtt_Client = nullptr;
        s.mqtt_onSubscribel_success = 0;
    }
    // A borrow is one subscribe call, which waits on nothing of ours.
    while (s.borrowers > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (client) {
        disconnect_client(client, generation);
        MQTTAsync_destroy(&client);
    }
}

int opencpu_mqtt_recv_register(yun_recv_cb_t cb) {
    s.mqtt_callback = cb;
    return 0;
}

int opencpu_mqtt_post(const char* topic, const char* payload, int len) {
    if (get_mqtt_subscribel() == 0) {
        console_printf("opencpu_mqtt_post:---> save_offline_mqtt_data \r");
        return 0;
    }
    MqttLock lock;
    return send_message(topic, payload, len);
}

int opencpu_mqtt_pub(const char* data, int len) {
    dhex("--->>> mqtt send --->>>", data, len);
    if (get_mqtt_subscribel() == 0) {
        printf(" ## mqtt_onSubscribel_success == 0 ");
        return 0;
    }
    MqttLock lock;
    std::array<char, 64> topic{};
    snprintf(topic.data(), topic.size(), "%s/%s", kIotRespTopic, s.Imei_Buf.data());
    return send_message(topic.data(), data, len);
}

int get_mqtt_connected() {
    return client_connected() && get_mqtt_subscribel() == 1;
}

int get_iot_online_status() {
    if (!link().wan_ipv4_valid()) {
        printf("WanIP_Failed \r");
        return 0;
    }
    if (get_mqtt_connected() == 1) return 1;
    if (get_mqtt_subscribel() == 1) {
        free_mqtt();
        printf("mqtt sub failed \r");
    }
    printf("MQTT Connected Failed \r");
    return 0;
}

int check_mqtt_connected() {
    const mqtt_link_t& l = link();
    if (l.get_communication_mode() == static_cast<int>(CommunicationMode::FACTORY)) return -1;
    if (l.get_lte_data_status() != 1) {
        s.mqtt_failed_count = kFailedCountStart;
        return -1;
    }
    if (client_connected() && get_mqtt_subscribel() == 1) {
        s.mqtt_failed_count = 0;
        s.mqtt_retry_count = 0;
        trial_online();
        return 0;
    }
    printf("mqtt_failed_count:%d, mqtt_retry_count:%d, sub:%d \r\n", s.mqtt_failed_count.load(),
           s.mqtt_retry_count.load(), get_mqtt_subscribel());
    if (s.mqtt_force_redial == 1) {
        s.mqtt_force_redial = 0;
        s.mqtt_failed_count = kFailedCountStart;
    }
    if (get_mqtt_subscribel() == 1) {  // the connection went without a callback yet
        s.mqtt_failed_count = kFailedCountStart;
        set_mqtt_subscribel_status(0);
    }
    if (s.mqtt_failed_count <= kFailedCountLimit) {
        ++s.mqtt_failed_count;
        return -1;
    }
    tell_tls_refusal();
    // Waiting for the clock is no failed connect: the cellular link is not cycled for it.
    if (!tls_clock_ready()) return -1;
    free_mqtt();
    // The broker the box goes back to has not failed yet: the cellular link is not cycled for the
    // connects the new one had.
    if (trial_before_connect()) s.mqtt_retry_count = 0;
    connect_mqtt();
    trial_after_connect();
    s.mqtt_failed_count = 0;
    if (++s.mqtt_retry_count <= kRetryLimit) return -1;

    printf(" mqtt_failed_count:%d.release lte\n", 0);
    l.release_lte();
    l.network_set_airplane_on();
    platform::clock::sleep_s(kAirplaneHoldS);
    l.network_set_airplane_off();
    platform::clock::sleep_s(kAirplaneSettleS);
    s.mqtt_retry_count = 0;
    return -1;
}

// ---- seams ---------------------------------------------------------------------------------------

void set_mqtt_link(const mqtt_link_t* l) { s.link = l ? l : &kDefaultLink; }

void set_mqtt_subscribe_gate(mqtt_subscribe_gate_t gate) { s.subscribe_gate = gate; }

mqtt_counters_t get_mqtt_counters() {
    return {s.mqtt_failed_count.load(), s.mqtt_retry_count.load(), s.mqtt_force_redial.load(), s.subscribing.load()};
}
