// velora-cloud: watch a box's records as JSON lines, or send it a command, an extra-data or battery
// query or an OTA order and print the answer.
#include <MQTTClient.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <map>
#include <string>
#include <vector>

#include "cloud/zirko_records.h"
#include "velora_cloud.h"
#include "velora_cloud_cmd.h"
#include "velora_cloud_fleet.h"
#include <filesystem>

#include "update/image_signature.h"
#include "velora_cloud_ota.h"
#include "velora_cloud_serve.h"

namespace {

using namespace std::chrono_literals;
using velora_cloud::decode_message;
using velora_cloud::json_line;

// Exit codes, listed in --help: scripts tell a refusal from a silent box by them.
constexpr int kExitDone = 0;
constexpr int kExitRefused = 2;  // the box answered: result 0, or a failed update
constexpr int kExitTimeout = 3;
constexpr int kExitUsage = 64;
constexpr int kExitNoBroker = 69;
constexpr int kDefaultCmdS = 90;      // a bike power request may take a minute
constexpr int kDefaultExtraS = 90;    // a silent part costs the box up to a minute
constexpr int kDefaultBatteryS = 300; // three silent packs take the box close to five minutes
constexpr int kDefaultOtaS = 900;
constexpr int kDefaultGapS = 2;
constexpr int kKeepAliveS = 30;
// The longest single wait in the receive loops. Stop signals, deadlines and the progress display
// are looked at between these waits, so they react within about 200 ms.
constexpr int kPollMs = 200;
constexpr auto kMoreAnswersWindow = std::chrono::seconds(kDefaultGapS);  // battery answers come one per battery
constexpr uint32_t kIoTVersion = 1;

// Empty fields mean not given. Without a CA file the connection is plain TCP, and the certificate
// and key are not used.
struct Broker {
    std::string address;  // host:port
    std::string user;
    std::string pass;
    std::string cafile;  // TLS with a verified broker when set
    std::string cert;    // client certificate and key, for brokers that ask for one
    std::string key;
};

// A variable that is set but empty counts as not set and gives the fallback.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

// "host:port" -> "tcp://host:port"; empty when malformed.
std::string broker_uri(const std::string& address) {
    const size_t colon = address.rfind(':');
    // Refuses an address without a colon, without a host before it or without a port after it.
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return {};
    const std::string port = address.substr(colon + 1);
    // The order matters: only digits, and at most five of them, reach std::stoi, so it can neither
    // throw nor overflow. 0 and anything above 65535, such as 65536, are refused.
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoi(port) == 0 ||
        std::stoi(port) > 65535)
        return {};
    return "tcp://" + address;
}

// Positive codes are the broker's own refusal of the connection; MQTTCLIENT_FAILURE means that no
// connection came about at all. Other codes get the library's text.
const char* connect_failure(int rc) {
    if (rc == 5) return "not authorised";
    if (rc == 4) return "not authorised (bad user name or password)";  // RabbitMQ's answer to a wrong password
    if (rc == MQTTCLIENT_FAILURE) return "no broker answers there";
    return MQTTClient_strerror(rc);
}

// Owns one MQTT client handle for the length of a command. connect() has to succeed before the
// other methods are used, and messages are pulled with receive() in the caller's thread, without
// callbacks.
class Client {
public:
    // The handle exists as soon as it was created, even when connecting failed, so it is destroyed
    // in both cases. A live connection gets up to one second to finish what is under way.
    ~Client() {
        if (client_) {
            if (MQTTClient_isConnected(client_)) MQTTClient_disconnect(client_, 1000);
            MQTTClient_destroy(&client_);
        }
    }

    // Connects; prints why not on stderr (never the password).
    bool connect(const Broker& b) {
        std::string uri = broker_uri(b.address);
        if (!uri.empty() && !b.cafile.empty()) uri.replace(0, 3, "ssl");
        if (uri.empty()) {
            fprintf(stderr, "velora-cloud: broker address '%s' is not host:port\n", b.address.c_str());
            return false;
        }
        // A broker drops the older of two connections with the same client id. The process id
        // keeps a watch and a command on one machine apart.
        const std::string id = "velora-cloud-" + std::to_string(getpid());
        if (MQTTClient_create(&client_, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
            MQTTCLIENT_SUCCESS) {
            fprintf(stderr, "velora-cloud: cannot create a client for %s\n", uri.c_str());
            return false;
        }
        MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
        opts.keepAliveInterval = kKeepAliveS;
        // A clean session brings no subscriptions or queued messages of an earlier run, so what
        // arrives belongs to this one.
        opts.cleansession = 1;
        opts.connectTimeout = 5;
        // User name and password are left out of the connection request when empty, instead of
        // being sent as empty texts.
        if (!b.user.empty()) opts.username = b.user.c_str();
        if (!b.pass.empty()) opts.password = b.pass.c_str();
        // Declared here and not inside the condition below, because opts only points to it and it
        // must live until MQTTClient_connect returns.
        MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
        ssl.trustStore = b.cafile.c_str();
        ssl.keyStore = b.cert.empty() ? nullptr : b.cert.c_str();
        ssl.privateKey = b.key.empty() ? nullptr : b.key.c_str();
        // With server authentication on and the default trust store off, only certificates that
        // lead to the given CA file are accepted.
        ssl.enableServerCertAuth = 1;
        ssl.verify = 1;
        ssl.disableDefaultTrustStore = 1;
        // Attached only for TLS; without a CA file the settings above have no effect.
        if (!b.cafile.empty()) opts.ssl = &ssl;
        const int rc = MQTTClient_connect(client_, &opts);
        if (rc != MQTTCLIENT_SUCCESS) {
            fprintf(stderr, "velora-cloud: cannot connect to %s%s%s: %s\n", uri.c_str(), b.user.empty() ? "" : " as ",
                    b.user.c_str(), connect_failure(rc));
            fprintf(stderr, "velora-cloud: for the demo's broker, load its settings first: . <sandbox>/cloud.env "
                            "(the sandbox path the demo printed)\n");
            return false;
        }
        return true;
    }

    // Subscribes with QoS 0, so the broker delivers a record at most once and a repeated delivery
    // cannot be counted twice.
    bool subscribe(const std::string& filter) {
        const int rc = MQTTClient_subscribe(client_, filter.c_str(), 0);
        if (rc != MQTTCLIENT_SUCCESS) fprintf(stderr, "velora-cloud: subscribe to %s refused (%d)\n", filter.c_str(), rc);
        return rc == MQTTCLIENT_SUCCESS;
    }

    // Publishes with QoS 1 and waits up to five seconds for the acknowledgement. True means that
    // the broker has the message; it says nothing about the box. The message is not retained, so a
    // box that connects later does not get an old order.
    bool publish(const std::string& topic, const std::string& payload) {
        MQTTClient_deliveryToken token = 0;
        int rc = MQTTClient_publish(client_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, 0, &token);
        if (rc == MQTTCLIENT_SUCCESS) rc = MQTTClient_waitForCompletion(client_, token, 5000);
        if (rc != MQTTCLIENT_SUCCESS) fprintf(stderr, "velora-cloud: publish to %s failed (%d)\n", topic.c_str(), rc);
        return rc == MQTTCLIENT_SUCCESS;
    }

    // The next message within `wait`; false on time-out or a lost connection (`lost` tells which).
    bool receive(std::chrono::milliseconds wait, std::string& topic, std::string& payload, bool& lost,
                 bool* retained = nullptr) {
        // Cleared on every call, so a caller can read it after a plain time-out as well.
        lost = false;
        char* name = nullptr;
        int len = 0;
        MQTTClient_message* msg = nullptr;
        const int rc = MQTTClient_receive(client_, &name, &len, &msg, static_cast<unsigned long>(wait.count()));
        // The truncated code still comes with a message: it only says that the topic contains a
        // zero byte and has to be read by its length.
        if (rc != MQTTCLIENT_SUCCESS && rc != MQTTCLIENT_TOPICNAME_TRUNCATED) {
            lost = !MQTTClient_isConnected(client_);
            return false;
        }
        // A time-out is reported as success without a message, so this is the normal way out when
        // nothing arrived.
        if (!msg) return false;
        topic = len > 0 ? std::string(name, static_cast<size_t>(len)) : std::string(name);
        // The payload has no terminator and is copied by its length. Both copies must be made
        // before the library's buffers are freed below.
        payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
        if (retained) *retained = msg->retained != 0;
        MQTTClient_freeMessage(&msg);
        // The topic name is a separate allocation from the message and has its own release
        // function.
        MQTTClient_free(name);
        return true;
    }

private:
    MQTTClient client_ = nullptr;
};

using json = nlohmann::ordered_json;

enum class Format : uint8_t { JSON, CSV, GEOJSON };

// Leaves of a record as "a.b" columns, arrays as a[0].
void flatten(const json& j, const std::string& prefix, std::vector<std::pair<std::string, std::string>>& out) {
    // For example {"a":{"b":1},"c":[2,3]} becomes a.b, c[0] and c[1]. An empty object or array
    // yields no column at all.
    if (j.is_object()) {
        for (const auto& [k, v] : j.items()) flatten(v, prefix.empty() ? k : prefix + "." + k, out);
    } else if (j.is_array()) {
        for (size_t i = 0; i < j.size(); ++i) flatten(j[i], prefix + "[" + std::to_string(i) + "]", out);
    } else {
        // Null becomes an empty cell and strings lose their JSON quotes; numbers and booleans keep
        // their JSON text.
        out.emplace_back(prefix, j.is_null() ? "" : j.is_string() ? j.get<std::string>() : json_line(j));
    }
}

// Only cells with a comma, a quote or a line break are quoted, and inner quotes are doubled: a"b
// becomes "a""b".
std::string csv_cell(const std::string& v) {
    if (v.find_first_of(",\"\n\r") == std::string::npos) return v;
    std::string out = "\"";
    for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Prints records: one JSON line each (readable, or raw with --raw), CSV rows (a header line before the
// first row and again whenever the columns change), or at the end one GeoJSON FeatureCollection of the
// track of the records that carry a GNSS position.
class Output {
public:
    Output(bool raw, Format format) : raw_(raw), format_(format) {}

    // JSON and CSV are written at once. For GeoJSON the positions are only collected, and nothing
    // appears until finish().
    void print(const json& decoded) {
        const json j = raw_ ? decoded : velora_cloud::readable(decoded);
        switch (format_) {
            case Format::JSON: emit(json_line(j)); break;
            case Format::CSV: print_csv(j); break;
            case Format::GEOJSON: keep_fix(j); break;
        }
    }

    // To be called once after the last record; it does nothing for the other formats. The track
    // comes first in the collection, followed by one point per record.
    void finish() {
        if (format_ != Format::GEOJSON) return;
        json line = {{"type", "LineString"}, {"coordinates", json::array()}};
        // The line copies the coordinates before the loop below moves the points away, so the two
        // loops cannot change places.
        for (const auto& p : points_) line["coordinates"].push_back(p["geometry"]["coordinates"]);
        json track = {{"type", "Feature"}, {"geometry", line}, {"properties", {{"points", points_.size()}}}};
        json all = {{"type", "FeatureCollection"}, {"features", json::array({track})}};
        for (auto& p : points_) all["features"].push_back(std::move(p));
        emit(json_line(all));
    }

private:
    // Flushes after each line, so a program reading through a pipe gets a record when it arrives
    // and not when a buffer fills.
    static void emit(const std::string& line) {
        fputs((line + "\n").c_str(), stdout);
        fflush(stdout);
    }

    void print_csv(const json& j) {
        std::vector<std::pair<std::string, std::string>> cells;
        flatten(j, "", cells);
        std::vector<std::string> columns;
        for (const auto& c : cells) columns.push_back(c.first);
        std::string row;
        // Records of different kinds have different columns. A new header is printed only when the
        // list differs from that of the previous row, so equal records in sequence share one.
        if (columns != columns_) {
            for (const auto& c : columns) row += (row.empty() ? "" : ",") + csv_cell(c);
            emit(row);
            columns_ = std::move(columns);
            row.clear();
        }
        // The cells were collected in the same order as the column names, so both lines match
        // position by position.
        for (size_t i = 0; i < cells.size(); ++i) row += (i ? "," : "") + csv_cell(cells[i].second);
        emit(row);
    }

    void keep_fix(const json& j) {
        // Only the gnss layout carries a position; other records leave no trace in the GeoJSON
        // output.
        if (j.value("layout", "") != "gnss") return;
        json props = j;
        // The position moves into the geometry, so it is taken out of the properties, and the
        // topic is dropped as well.
        for (const char* k : {"latitude", "longitude", "topic"}) props.erase(k);
        // GeoJSON positions are longitude, latitude[, altitude].
        json coords = {j["longitude"], j["latitude"]};
        // The altitude is optional in a record, and the position then has two numbers instead of
        // three.
        if (j.contains("altitude_m")) coords.push_back(j["altitude_m"]);
        points_.push_back({{"type", "Feature"}, {"geometry", {{"type", "Point"}, {"coordinates", coords}}},
                           {"properties", props}});
    }

    bool raw_;
    Format format_;
    std::vector<std::string> columns_;
    std::vector<json> points_;
};

// watch runs until a signal: end the output (the GeoJSON document) before leaving.
volatile sig_atomic_t g_stop_signal = 0;
// Only stores the number, which is all a signal handler may safely do here. The loops look at it
// between two waits, and 0 means that no signal came.
void on_stop_signal(int sig) { g_stop_signal = sig; }

// ---- watch ----------------------------------------------------------------------------------------

struct WatchArgs {
    // "+" is the MQTT wildcard for one topic level, so the default subscription covers every
    // device.
    std::string device = "+";
    int count = 0;    // 0: no limit
    int seconds = 0;  // 0: no limit
};

// A record is late when it arrives this long after the moment its time field names.
constexpr long long kLateAfterS = 5;

// The box's clock as its records tell it: each record says the box's time was at least its time
// field when it arrived, and the box's clock has run on since, VELORA_TIME_SCALE times as fast as
// this machine's for a simulated box. A real box's clock is this machine's.
class BoxClock {
public:
    // A scale of zero or less becomes 1. That also covers a VELORA_TIME_SCALE that is no number,
    // for which atof gives 0.
    explicit BoxClock(double scale) : scale_(scale > 0 ? scale : 1) {}
    // The box's time now; this machine's when nothing has been heard from the box.
    double now(const std::string& device) const {
        // Takes the later of this machine's clock and the box's projected clock. Heard at 1000
        // with scale 10, a box stands at 1030 three host seconds later. A box whose clock runs
        // behind is therefore measured against this machine.
        const double host = seconds();
        double t = static_cast<double>(time(nullptr));
        if (auto it = heard_.find(device); it != heard_.end())
            t = std::max(t, it->second.utc + (host - it->second.host) * scale_);
        return t;
    }
    // The reference only moves forward. A record kept while the box was offline has an old time
    // field, and it must not set the clock back, or the records after it would no longer look
    // late.
    void heard(const std::string& device, long long utc) {
        const double host = seconds();
        auto [it, fresh] = heard_.try_emplace(device, Heard{static_cast<double>(utc), host});
        // With 1000 heard and scale 10, a record three host seconds later replaces the reference
        // only if its time is above 1030.
        if (!fresh && utc > it->second.utc + (host - it->second.host) * scale_) it->second = {static_cast<double>(utc), host};
    }

private:
    // One reference point: the box's time in seconds and this machine's steady clock at the same
    // moment.
    struct Heard {
        double utc;
        double host;
    };
    // The steady clock does not jump when the system time is corrected, so the time elapsed since
    // a record stays right.
    static double seconds() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    double scale_;
    std::map<std::string, Heard> heard_;
};

// Marks a report that arrives late (kept on the box while it was offline): "late_s" is its arrival
// against its time field.
void mark_late(nlohmann::ordered_json& j, BoxClock& clock) {
    // Records without a numeric time or a device cannot be judged and pass through unchanged.
    if (!j.contains("utc") || !j["utc"].is_number() || !j.contains("device")) return;
    const std::string record = j.value("record", "");
    // Answers to requests and other kinds of record are left alone; only these three are reports
    // that can be held back.
    if (record != "tidy_data" && record != "battery_data" && record != "event") return;
    const std::string device = j["device"].get<std::string>();
    const long long utc = j["utc"].get<long long>();
    // A clock at 1060 and a time field of 1000 give 60. A record ahead of the clock gives a
    // negative number and is not marked.
    const long long late = static_cast<long long>(clock.now(device)) - utc;
    clock.heard(device, utc);
    // A delay of four seconds passes as ordinary transit; from five on both fields are added.
    if (late >= kLateAfterS) {
        j["late"] = true;
        j["late_s"] = late;
    }
}

// Without the variable, as with a real box, the clock runs at normal speed.
double time_scale() {
    const char* v = getenv("VELORA_TIME_SCALE");
    return v ? atof(v) : 1.0;
}

// Prints until the count, the time limit or a signal ends it. All three lead to finish(), so a
// GeoJSON track is written out then, while a lost connection returns at once with its own exit
// code.
int run_watch(const Broker& b, const WatchArgs& a, Output& out) {
    Client c;
    if (!c.connect(b)) return kExitNoBroker;
    if (!c.subscribe(std::string(kTopicRoot) + a.device + "/#")) return kExitNoBroker;
    fprintf(stderr, "velora-cloud: watching %s%s/#\n", kTopicRoot, a.device.c_str());
    // Computed in any case, but it only counts when --seconds was given.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(a.seconds);
    int printed = 0;
    // Installed after the connection is up, so Ctrl-C during a slow connect ends the program in
    // the usual way.
    struct sigaction stop{};
    stop.sa_handler = on_stop_signal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    BoxClock clock(time_scale());
    while (a.count == 0 || printed < a.count) {
        if (a.seconds > 0 && std::chrono::steady_clock::now() >= until) break;
        if (g_stop_signal) break;
        std::string topic, payload;
        bool lost = false;
        // A plain time-out only goes round again, which gives the limit and the signal their turn.
        if (!c.receive(std::chrono::milliseconds(kPollMs), topic, payload, lost)) {
            if (lost) {
                fprintf(stderr, "velora-cloud: connection to the broker lost\n");
                return kExitNoBroker;
            }
            continue;
        }
        nlohmann::ordered_json j = decode_message(topic, payload);
        // Has to come before printing, as it adds the fields to the record.
        mark_late(j, clock);
        out.print(j);
        ++printed;
    }
    out.finish();
    // Follows the shell's convention of 128 plus the signal: 130 for SIGINT and 143 for SIGTERM.
    return g_stop_signal ? 128 + g_stop_signal : kExitDone;
}

// ---- requests ---------------------------------------------------------------------------------------

struct RequestArgs {
    std::string device;
    std::string id;       // default: generated
    uint32_t serial = 0;  // default: random
    // Tells --serial 0 from no --serial, for which a random number is drawn.
    bool serial_set = false;
    int seconds = 30;
    int count = 0;     // answers to wait for (several-answer requests; 0: until a gap)
    int gap_s = 0;     // seconds to wait for one more answer after the last (0: the built-in window)
};

// "vc", eight hex digits of chance and four of the process id make 14 characters, which fits the
// buffer and stays below the 31 allowed for a request id.
std::string new_request_id() {
    std::random_device rd;
    std::array<char, 24> id{};
    snprintf(id.data(), id.size(), "vc%08x%04x", rd(), static_cast<unsigned>(getpid()) & 0xFFFF);
    return id.data();
}

// The subscription to everything of a device also returns the requests, including the one just
// sent. Counting them would make a silent box look online. Kinds not listed count as the box's
// own.
bool sent_by_box(TopicKind kind) {
    switch (kind) {
        case TopicKind::NONE:
        case TopicKind::CMD_REQUEST:
        case TopicKind::OTA_REQUEST:
        case TopicKind::EXTRA_DATA_REQUEST:
        case TopicKind::BATTERY_REQUEST: return false;
        default: return true;
    }
}

// An answer that says the box did not do it: a command result 0, an update that failed.
bool answer_refused(const nlohmann::ordered_json& j) {
    // A record without a kind cannot be a refusal.
    const auto record = j.find("record");
    if (record == j.end()) return false;
    if (*record == "cmd_response") {
        const auto result = j.find("result");
        // Only a numeric 0 is a refusal. A missing result, or one that is not a number, is not
        // taken as one.
        return result != j.end() && result->is_number() && *result == 0;
    }
    // A missing "success" counts as success, so only an explicit false changes the exit code.
    if (*record == "ota_response") return j.value("success", true) == false;
    // Extra-data and battery answers have no refusal and end with exit code 0.
    return false;
}

// What a time-out means: a box that published nothing under this IMEI is offline or not this IMEI.
void say_timed_out(const std::string& what, const std::string& device, int seconds, int box_records,
                   const std::string& last_kind, bool some_answers) {
    // The first line says what was missed; the second tells an online box that ignored the request
    // from one that was not heard at all.
    fprintf(stderr, "velora-cloud: %s within %d s\n", what.c_str(), seconds);
    if (box_records > 0)
        fprintf(stderr, "velora-cloud: box %s is online (%d record%s seen meanwhile, the last %s) but %s\n",
                device.c_str(), box_records, box_records == 1 ? "" : "s", last_kind.c_str(),
                some_answers ? "sent no more answers" : "did not answer");
    else
        fprintf(stderr, "velora-cloud: no record at all from IMEI %s in those %d s: a silent box, or not its IMEI "
                        "(the box prints it as \"#imei-->\"; `velora-cloud watch` shows every box)\n",
                device.c_str(), seconds);
}

// Publishes one request and prints the answers that come back on its response topic. Listens to
// everything of the device, so a time-out can tell a silent box from one that ignores the request.
int await_answers(Client& c, const RequestArgs& a, const std::string& id, const std::string& answer_topic,
                  bool several_answers, Output& out, const std::function<void()>& while_waiting, bool carries_on);

// Common path of cmd, extra, battery and ota: connect, subscribe, publish, then wait in
// await_answers. The request id links request and response topic, so answers to other people's
// requests are not taken for this one.
int exchange(const Broker& b, const RequestArgs& a, TopicKind request, TopicKind response,
             const std::vector<uint8_t>& record, bool several_answers, Output& out,
             const std::function<void()>& while_waiting = {}, bool carries_on = false) {
    const std::string id = a.id.empty() ? new_request_id() : a.id;
    const std::string answer_topic = make_topic(response, a.device, id);
    const std::string request_topic = make_topic(request, a.device, id);
    Client c;
    if (!c.connect(b)) return kExitNoBroker;
    // Before publishing, so no answer is missed.
    if (!c.subscribe(std::string(kTopicRoot) + a.device + "/#")) return kExitNoBroker;
    // The record travels as hex text, the same form in which the box receives its messages.
    if (!c.publish(request_topic, record_to_hex(record))) return kExitNoBroker;
    fprintf(stderr, "velora-cloud: sent %s, waiting %d s on %s\n", request_topic.c_str(), a.seconds, answer_topic.c_str());
    return await_answers(c, a, id, answer_topic, several_answers, out, while_waiting, carries_on);
}

// Waits for the answer of an OTA order sent before (by an `ota` that was stopped, or by anyone):
// the same progress, output and exit codes as the end of `ota`.
int follow_ota(const Broker& b, const RequestArgs& a, const std::string& id, Output& out,
               const std::function<void()>& while_waiting) {
    // The id must be that of the order sent earlier, since the response topic is built from it.
    const std::string answer_topic = make_topic(TopicKind::OTA_RESPONSE, a.device, id);
    Client c;
    if (!c.connect(b)) return kExitNoBroker;
    // An answer that was published before this point is not delivered, unless the broker retained
    // it. Following makes sense only while the order is still running.
    if (!c.subscribe(std::string(kTopicRoot) + a.device + "/#")) return kExitNoBroker;
    fprintf(stderr, "velora-cloud: following order %s, waiting %d s on %s\n", id.c_str(), a.seconds,
            answer_topic.c_str());
    return await_answers(c, a, id, answer_topic, false, out, while_waiting, true);
}

int await_answers(Client& c, const RequestArgs& a, const std::string& id, const std::string& answer_topic,
                  bool several_answers, Output& out, const std::function<void()>& while_waiting, bool carries_on) {
    // An update goes on on the box whatever this tool does: Ctrl-C says how to see its answer later.
    if (carries_on) {
        // Only an OTA order installs handlers. Other requests keep the default, so Ctrl-C simply
        // ends the tool.
        struct sigaction stop{};
        stop.sa_handler = on_stop_signal;
        sigaction(SIGINT, &stop, nullptr);
        sigaction(SIGTERM, &stop, nullptr);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(a.seconds);
    int answers = 0, box_records = 0;
    bool refused = false;
    std::string last_kind;
    for (;;) {
        // Worked out anew each turn, because the deadline may have been moved by an answer.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (g_stop_signal) {
            fprintf(stderr,
                    "velora-cloud: stopped waiting; the box carries on with the update and answers on %s\n"
                    "velora-cloud: wait for its answer again with: velora-cloud ota --follow %s --device %s\n"
                    "velora-cloud: or follow it with: velora-cloud watch --device %s   (the answer is the "
                    "\"ota_response\" with \"id\":\"%s\")\n",
                    answer_topic.c_str(), id.c_str(), a.device.c_str(), a.device.c_str(), id.c_str());
            // The order stays in force on the box; only the waiting has ended, so the exit code
            // names the signal.
            return 128 + g_stop_signal;
        }
        // Runs once per turn, so at least about every 200 ms and after each message. It has to be
        // short, as nothing is received meanwhile.
        if (while_waiting) while_waiting();
        std::string topic, payload;
        bool lost = false, retained = false;
        // Waits no longer than the time left, so the last turn does not run past the deadline.
        if (!c.receive(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(kPollMs)), topic, payload, lost,
                       &retained)) {
            if (lost) {
                fprintf(stderr, "velora-cloud: connection to the broker lost\n");
                return kExitNoBroker;
            }
            continue;
        }
        if (topic != answer_topic) {
            const auto parsed = parse_topic(topic);
            // A retained message may have been published long ago and does not show that the box
            // is online now. Requests are skipped for the reason given at sent_by_box.
            if (!retained && parsed && sent_by_box(parsed->kind)) {
                ++box_records;
                last_kind = decode_message(topic, payload).value("record", "record");
            }
            continue;
        }
        const nlohmann::ordered_json answer = decode_message(topic, payload);
        out.print(answer);
        // One refusal is enough: a later good answer does not clear it, and the exit code is then
        // 2.
        refused = refused || answer_refused(answer);
        ++answers;
        // A request with a single answer ends with the first. Battery requests go on to the count,
        // or to the gap if there is none.
        if (!several_answers || (a.count > 0 && answers >= a.count)) break;
        // With a count the whole --timeout is for all of them; otherwise a gap ends the answers.
        if (a.count == 0)
            until = std::chrono::steady_clock::now() + (a.gap_s > 0 ? std::chrono::seconds(a.gap_s) : kMoreAnswersWindow);
    }
    // Without a count, running into the gap after at least one answer is the normal end. With a
    // count of 3 and only 2 answers, this is skipped and reported as a time-out.
    if (answers > 0 && (a.count == 0 || answers >= a.count)) {
        if (!refused) return kExitDone;
        fprintf(stderr, "velora-cloud: the box answered, and refused or failed (exit %d)\n", kExitRefused);
        return kExitRefused;
    }
    // Reached only with a count that was not met; those answers have been printed already.
    if (answers > 0) {
        say_timed_out(std::to_string(answers) + " of " + std::to_string(a.count) + " answers on " + answer_topic, a.device,
                      a.seconds, box_records, last_kind, true);
        return kExitTimeout;
    }
    say_timed_out("no answer on " + answer_topic, a.device, a.seconds, box_records, last_kind, false);
    return kExitTimeout;
}

// Without --serial every call gives a new number, so call it once per request and keep the value.
uint32_t serial_of(const RequestArgs& a) {
    if (a.serial_set) return a.serial;
    std::random_device rd;
    return rd();
}

// Extra-data and battery requests consist of this header alone.
std::vector<uint8_t> header_record(const RequestArgs& a) {
    std::vector<uint8_t> out(kRequestHeaderSize);
    pack_request_header({kIoTVersion, serial_of(a)}, out);
    return out;
}

// ---- fleet ----------------------------------------------------------------------------------------

struct FleetArgs {
    int seconds = 35;  // a tidy record from every box online, at the default interval
    bool ask = false;  // an extra-data request to each box seen: its firmware versions
    bool json = false;
};

// Listens for the whole period and prints the table at the end. Each box stands on one line,
// whatever number of records it sent.
int run_fleet(const Broker& b, const FleetArgs& a) {
    Client c;
    if (!c.connect(b)) return kExitNoBroker;
    if (!c.subscribe(std::string(kTopicRoot) + "+/#")) return kExitNoBroker;
    fprintf(stderr, "velora-cloud: listening %d s to every box on %s+/#%s\n", a.seconds, kTopicRoot,
            a.ask ? ", asking each for its versions" : "");
    struct sigaction stop{};
    stop.sa_handler = on_stop_signal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    velora_cloud::FleetTable table;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(a.seconds);
    std::random_device rd;
    // A signal only ends the listening early; the boxes heard so far are still printed.
    while (!g_stop_signal && std::chrono::steady_clock::now() < until) {
        std::string topic, payload;
        bool lost = false;
        if (!c.receive(std::chrono::milliseconds(kPollMs), topic, payload, lost)) {
            if (lost) {
                fprintf(stderr, "velora-cloud: connection to the broker lost\n");
                return kExitNoBroker;
            }
            continue;
        }
        const nlohmann::ordered_json j = decode_message(topic, payload);
        // take() must stand first. It files every record in the table, and with the operands
        // swapped the table would stay empty without --ask-versions.
        if (!table.take(j, static_cast<long long>(time(nullptr))) || !a.ask) continue;
        const std::string device = j["device"].get<std::string>();
        std::vector<uint8_t> record(kRequestHeaderSize);
        pack_request_header({kIoTVersion, rd()}, record);
        // The result is not checked: publish() prints a failure itself, and one box without
        // versions should not end the list. The answers come in through the same subscription.
        c.publish(make_topic(TopicKind::EXTRA_DATA_REQUEST, device, new_request_id()), record_to_hex(record));
    }
    // Taken once, so all lines measure "last seen" against the same moment.
    const long long now = static_cast<long long>(time(nullptr));
    for (const std::string& device : table.devices()) {
        const std::string line = a.json ? json_line(table.summary(device, now)) : table.line(device, now);
        fputs((line + "\n").c_str(), stdout);
    }
    fflush(stdout);
    // No box at all counts as a time-out, so a script can tell it from an empty line of output.
    if (table.devices().empty()) {
        fprintf(stderr, "velora-cloud: no box sent anything in %d s\n", a.seconds);
        return kExitTimeout;
    }
    return kExitDone;
}

// ---- serve ---------------------------------------------------------------------------------------

// The page gets the records `watch` prints and sends the commands `cmd` sends.
int run_serve(const Broker& b, int port, const std::string& web_dir) {
    Client c;
    if (!c.connect(b)) return kExitNoBroker;
    if (!c.subscribe(std::string(kTopicRoot) + "+/#")) return kExitNoBroker;
    BoxClock clock(time_scale());
    velora_cloud::ServeLink link;
    // An empty result means either a time-out or a lost connection; `lost`, set by receive(),
    // tells which.
    link.next = [&](std::chrono::milliseconds wait, bool& lost) -> std::optional<nlohmann::ordered_json> {
        std::string topic, payload;
        if (!c.receive(wait, topic, payload, lost)) return std::nullopt;
        nlohmann::ordered_json j = decode_message(topic, payload);
        mark_late(j, clock);
        return j;
    };
    // Returns the request id, by which the page can recognise the response, or nothing with the
    // reason in `error`. It does not wait: the response arrives through next() like any other
    // record.
    link.send_cmd = [&](const std::string& device, const std::vector<std::string>& words,
                        std::string& error) -> std::optional<std::string> {
        // The empty second argument stands for --body, which the page does not offer.
        const auto request = velora_cloud::build_cmd_request(words, "", error);
        if (!request) return std::nullopt;
        // Sized for the fixed header and the body that was just built.
        std::vector<uint8_t> record(kCmdRequestHeaderSize + request->body.size());
        std::random_device rd;
        pack_cmd_request({kIoTVersion, rd(), 0, request->cmd_id, 0, request->body}, record);
        const std::string id = new_request_id();
        if (!c.publish(make_topic(TopicKind::CMD_REQUEST, device, id), record_to_hex(record))) {
            error = "the broker did not take the request";
            return std::nullopt;
        }
        return id;
    };
    return velora_cloud::run_serve(port, web_dir, link);
}

// Shared by the four request commands. The options keep references to `a`, so it must outlive the
// parsing.
void add_request_options(CLI::App* sub, RequestArgs& a, int default_seconds, bool device_required = true) {
    // Set before --timeout is declared, because capture_default_str() copies the value shown in
    // the help at that moment.
    a.seconds = default_seconds;
    sub->add_option("--device", a.device, device_required ? "IMEI of the box" : "IMEI of the box (not for --check)")
        ->envname("VELORA_DEVICE")
        ->required(device_required)
        ->check([](const std::string& v) {
        // These three characters separate topic levels or act as wildcards, so they would change
        // the topic instead of naming a box. An empty text tells CLI11 that the value is good.
        return v.empty() || v.find_first_of("/+#") != std::string::npos ? "not an IMEI: " + v : std::string();
    });
    sub->add_option("--id", a.id, "request id (default: generated)")->check([](const std::string& v) {
        // The box's limit on the length is applied here, before anything is sent.
        if (v.empty() || v.size() > static_cast<size_t>(kRequestIdMax)) return std::string("a request id has 1 to 31 characters");
        if (v.find_first_of("/+#") != std::string::npos) return std::string("a request id has no '/', '+' or '#'");
        return std::string();
    });
    // A function instead of a plain variable, so that serial_set is recorded together with the
    // value.
    sub->add_option_function<uint32_t>("--serial", [&a](const uint32_t& v) {
        a.serial = v;
        a.serial_set = true;
    }, "RequestSerial echoed in the answer (default: random)");
    sub->add_option("--timeout", a.seconds, "seconds to wait for the answer")->capture_default_str()->check(CLI::PositiveNumber);
}

// The model byte of an OTA order, by the part's model name or as a number.
struct ModelName {
    std::string_view name;
    uint8_t target;
    uint8_t byte;
};
// The display has no name for byte 2. It can still be given as a number.
constexpr std::array<ModelName, 5> kModelNames{{
    {"rm18", 1, 0}, {"rm72", 1, 1}, {"hx65", 3, 0}, {"hx61", 3, 1}, {"hx52", 3, 3}}};

std::optional<uint8_t> model_byte(const std::string& text, uint8_t target, std::string& error) {
    std::string lower = text;
    // tolower needs a value in the range of unsigned char; a negative char would be undefined.
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const ModelName& m : kModelNames) {
        if (m.name != lower) continue;
        // A known name for the wrong part gets its own message instead of the general one: hx61
        // with the motor target is reported as a display model.
        if (m.target == target) return m.byte;
        error = "--model " + text + " is a " + (m.target == 1 ? "motor" : "display") + " model";
        return std::nullopt;
    }
    // At most three digits reach std::stoi, so it cannot overflow. 255 is taken and 256 refused.
    if (!text.empty() && text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos &&
        std::stoi(text) <= 255)
        return static_cast<uint8_t>(std::stoi(text));
    error = "--model takes rm18, rm72, hx52, hx61, hx65 or a number 0-255, not '" + text + "'";
    return std::nullopt;
}

// The numbers are filled in from the constants, so the help cannot drift away from the exit codes
// and time-outs in use.
std::string exit_codes_help() {
    char text[2048];
    snprintf(text, sizeof text,
             "Exit codes:\n"
             "  %-3d answered and done (watch: --count or --seconds reached; ota --check: the box would take the file)\n"
             "  %-3d answered, and refused or failed: a command's \"result\":0, an update's \"success\":false\n"
             "      (ota --check: the box would refuse the file, and why is printed)\n"
             "  %-3d no answer (or fewer than --count) within --timeout; says whether the box sent anything meanwhile\n"
             "  %-3d usage: an unknown command, a bad option or value\n"
             "  %-3d no broker, refused credentials or a lost connection (the demo's: . <sandbox>/cloud.env)\n"
             "  130, 143 watch ended by SIGINT, SIGTERM\n"
             "Default time-outs: cmd %d s, extra %d s, battery %d s (and %d s for each next pack), ota %d s.\n"
             "Records print readable: units in the names (odometer_m, range_km, pack_voltage_mv, voltage_mv,\n"
             "current_ma, temperature_c, capacity_10mah), the bike status bits by name, a value the box never\n"
             "received (all 0xFF) as null. --raw prints the fields as the box sends them.",
             kExitDone, kExitRefused, kExitTimeout, kExitUsage, kExitNoBroker, kDefaultCmdS, kDefaultExtraS,
             kDefaultBatteryS, kDefaultGapS, kDefaultOtaS);
    return text;
}

}  // namespace

// Declares all options first, parses once, then runs the one command that was given. Checks that
// concern a single option are attached to it; those that depend on several follow in the branch of
// the command.
int main(int argc, char** argv) {
    CLI::App app{"velora-cloud: the cloud side of the box's MQTT link"};
    app.require_subcommand(1);
    app.fallthrough();  // broker options may also follow the subcommand
    // The environment is read before parsing, so an option on the command line replaces its value.
    Broker broker{env_or("VELORA_BROKER", "127.0.0.1:1883"), env_or("VELORA_USER", ""), env_or("VELORA_PASS", ""),
                  env_or("VELORA_CAFILE", ""), env_or("VELORA_CERT", ""), env_or("VELORA_KEY", "")};
    app.add_option("--broker", broker.address, "broker host:port (env VELORA_BROKER)");
    app.add_option("--user", broker.user, "broker user name (env VELORA_USER)");
    app.add_option("--pass", broker.pass, "broker password (env VELORA_PASS)");
    app.add_option("--cafile", broker.cafile, "CA file: TLS to a verified broker (env VELORA_CAFILE)");
    app.add_option("--cert", broker.cert, "client certificate for TLS (env VELORA_CERT)");
    app.add_option("--key", broker.key, "client key for TLS (env VELORA_KEY)");
    bool raw = false;
    // Affects what is printed, not what is sent or how an answer is judged.
    app.add_flag("--raw", raw, "print the decoded fields as the box sends them (no units, no nulls)");
    app.footer(exit_codes_help());

    WatchArgs watch;
    CLI::App* w = app.add_subcommand("watch", "print every record of one box or all boxes as JSON lines");
    w->add_option("--device", watch.device, "IMEI of the box (default: every box)");
    w->add_option("--count", watch.count, "stop after this many records")->check(CLI::NonNegativeNumber);
    w->add_option("--seconds", watch.seconds, "stop after this many seconds")->check(CLI::NonNegativeNumber);
    // Declared for watch only; the other commands print JSON whatever is set here.
    Format format = Format::JSON;
    w->add_option("--format", format, "json (a line per record), csv, or geojson (the track of the GNSS records, "
                                      "printed when watch ends)")
        ->transform(CLI::CheckedTransformer(std::map<std::string, Format>(
            {{"json", Format::JSON}, {"csv", Format::CSV}, {"geojson", Format::GEOJSON}})));

    FleetArgs fleet;
    CLI::App* fl = app.add_subcommand("fleet", "one line per box heard: last seen, link, battery, position, firmware");
    fl->add_option("--seconds", fleet.seconds, "listen this many seconds, then print (default 35: a tidy record of "
                                               "every box online)")
        ->check(CLI::PositiveNumber);
    fl->add_flag("--ask-versions", fleet.ask, "send each box heard an extra-data request: its firmware versions");
    fl->add_flag("--json", fleet.json, "one JSON object a box instead of a line of text");

    int serve_port = 8080;
    // The macro is the folder set when the tool was built; the environment variable of the same
    // name replaces it at run time.
    std::string web_dir = env_or("VELORA_WEB_DIR", VELORA_WEB_DIR);
    CLI::App* serve = app.add_subcommand("serve", "a live page of the boxes on http://127.0.0.1:PORT/");
    serve->add_option("--port", serve_port, "loopback port (0: any free one)")->check(CLI::Range(0, 65535));
    serve->add_option("--web", web_dir, "folder of the page's files (env VELORA_WEB_DIR)");

    RequestArgs cmd_args;
    std::vector<std::string> cmd_words;
    std::string body_hex;
    uint8_t target = 0;
    CLI::App* cmd = app.add_subcommand("cmd", "send a command request and print its response");
    add_request_options(cmd, cmd_args, kDefaultCmdS);
    cmd->add_option("command", cmd_words, "a command name and its argument, or a cmd_id (CmdId) with --body")
        ->required();
    cmd->footer("Commands:\n" + velora_cloud::cmd_names_help());
    // Only the form is checked here. Whether a body goes with the command is decided in
    // build_cmd_request.
    cmd->add_option("--body", body_hex, "command body as hex text, e.g. 3C00")->check([](const std::string& v) {
        return velora_cloud::unhex(v) ? std::string() : "--body is not an even number of hex digits: " + v;
    });
    cmd->add_option("--target", target, "TargetAddress byte (default 0)");

    RequestArgs extra_args;
    CLI::App* extra = app.add_subcommand("extra", "send an extra-data request and print its response");
    add_request_options(extra, extra_args, kDefaultExtraS);

    RequestArgs battery_args;
    CLI::App* battery = app.add_subcommand("battery", "send a battery request and print every battery's response");
    add_request_options(battery, battery_args, kDefaultBatteryS);
    battery->add_option("--count", battery_args.count, "answers to wait for, one per battery (default: until a gap)")
        ->check(CLI::Range(1, 3));
    battery->add_option("--gap", battery_args.gap_s,
                        "seconds to wait for the next battery's answer after one came (default 2); a silent pack "
                        "costs the box 96 s")
        ->check(CLI::PositiveNumber);

    RequestArgs ota_args;
    std::string ota_target_text, url;
    std::optional<uint8_t> model;
    CLI::App* ota = app.add_subcommand("ota", "order a firmware update and print its response");
    // The device is not required here because --check works without a box. The branches that do
    // need one test for it themselves.
    add_request_options(ota, ota_args, kDefaultOtaS, false);
    ota->add_option("--target", ota_target_text, "motor (1), display (3), box (6), ble (7) or gd32 (8)")
        ->check([](const std::string& v) {
            return velora_cloud::parse_ota_target(v) ? std::string() : "unknown OTA target: " + v;
        });
    std::string ota_file, www_dir = env_or("VELORA_WWW_DIR", ""), www_url = env_or("VELORA_WWW_URL", "");
    std::string sim_root = env_or("VELORA_SIM_ROOT", "");
    // Covers --url only. The URL made from --file does not pass through here, so the length is
    // tested again before the order is packed.
    CLI::Option* url_option = ota->add_option("--url", url, "download URL of the image")->check([](const std::string& v) {
        return v.size() > static_cast<size_t>(kOtaUrlMax) ? std::string("the URL has more than 255 characters")
                                                          : std::string();
    });
    std::string model_text;
    ota->add_option("--model", model_text,
                    "the part's model: motor rm18 (0, the default, and every byte but 1) or rm72 (1); display hx65 "
                    "(0, the default, and every byte but 1 and 3), hx61 (1: the box does not flash it and answers 0) "
                    "or hx52 (3); or the model byte 0-255");
    std::string check_file, follow_id;
    CLI::Option* check_option =
        ota->add_option("--check", check_file,
                        "send nothing: run the box's own rules on FILE for --target (and --model) and say whether the "
                        "box would take it, and why not (exit 0 or 2)");
    CLI::Option* follow_option =
        ota->add_option("--follow", follow_id,
                        "send nothing: wait for the progress and answer of the order with this id (the one a stopped "
                        "ota printed)")
            ->excludes(check_option)
            ->check([](const std::string& v) {
                if (v.empty() || v.size() > static_cast<size_t>(kRequestIdMax))
                    return std::string("a request id has 1 to 31 characters");
                return v.find_first_of("/+#") == std::string::npos ? std::string() : "a request id has no '/', '+' or '#'";
            });
    CLI::Option* file_option = ota->add_option("--file", ota_file, "a local image: placed in the served folder and ordered by its URL")
        ->excludes(url_option);
    // --check, --follow, --url and --file are four separate ways to use the command; CLI11 refuses
    // any two of them together.
    check_option->excludes(url_option)->excludes(file_option);
    follow_option->excludes(url_option)->excludes(file_option);
    ota->footer(velora_cloud::ota_check_help());
    ota->add_option("--www", www_dir, "folder the image server serves (env VELORA_WWW_DIR)");
    ota->add_option("--www-url", www_url, "URL of that folder, http://host:port (env VELORA_WWW_URL)");
    std::string sign_key;
    // A signature is made for a local file that is placed in the served folder, so --sign without
    // --file is refused.
    ota->add_option("--sign", sign_key, "sign the --file with this Ed25519 private key (PEM); the signature is served beside it as NAME.sig")
        ->needs(file_option);
    ota->add_option("--sim-root", sim_root, "sandbox of a running velora-sim: show its update progress (env VELORA_SIM_ROOT)");

    std::string private_key, public_key;
    CLI::App* keygen = app.add_subcommand("keygen", "make an Ed25519 key pair for signed box updates");
    keygen->add_option("--private", private_key, "private key file to create (PEM, mode 0600)")->required();
    keygen->add_option("--public", public_key, "public key file to create (PEM): provision it as iot/conf/ota_pubkey.pem")
        ->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        // A request for the help also arrives as an exception, with code 0. All real errors become
        // 64, whatever number CLI11 gives them.
        return rc == 0 ? kExitDone : kExitUsage;
    }

    // Handled first, as it needs neither a broker nor an output format.
    if (*keygen) {
        std::string error;
        if (!velora_cloud::make_signing_keys(private_key, public_key, error)) {
            fprintf(stderr, "velora-cloud: %s\n", error.c_str());
            return kExitUsage;
        }
        fprintf(stderr, "velora-cloud: made %s and %s\n", private_key.c_str(), public_key.c_str());
        return 0;
    }

    // With JSON fixed for the other commands, their records are printed at once and need no
    // finish().
    Output out(raw, *w ? format : Format::JSON);
    if (*w) return run_watch(broker, watch, out);
    if (*serve) return run_serve(broker, serve_port, web_dir);
    if (*fl) return run_fleet(broker, fleet);
    if (*cmd) {
        std::string error;
        // Turns the words, or a number with --body, into a command id and body. Nothing is sent
        // when this fails.
        const auto request = velora_cloud::build_cmd_request(cmd_words, body_hex, error);
        if (!request) {
            fprintf(stderr, "velora-cloud: %s\n", error.c_str());
            return kExitUsage;
        }
        std::vector<uint8_t> record(kCmdRequestHeaderSize + request->body.size());
        // The serial is drawn here once and goes only into this record; the answer is found by its
        // topic.
        pack_cmd_request({kIoTVersion, serial_of(cmd_args), target, request->cmd_id, 0, request->body}, record);
        return exchange(broker, cmd_args, TopicKind::CMD_REQUEST, TopicKind::CMD_RESPONSE, record, false, out);
    }
    if (*extra)
        return exchange(broker, extra_args, TopicKind::EXTRA_DATA_REQUEST, TopicKind::EXTRA_DATA_RESPONSE,
                        header_record(extra_args), false, out);
    if (*battery)
        return exchange(broker, battery_args, TopicKind::BATTERY_REQUEST, TopicKind::BATTERY_RESPONSE,
                        header_record(battery_args), true, out);
    if (*ota) {
        // --follow needs no target; the progress shows only with one.
        if (!follow_id.empty() && ota_target_text.empty()) {
            // The device test is repeated in this branch because it returns before the general one
            // below.
            if (ota_args.device.empty()) {
                fprintf(stderr, "velora-cloud: ota --follow needs --device (or VELORA_DEVICE)\n");
                return kExitUsage;
            }
            return follow_ota(broker, ota_args, follow_id, out, {});
        }
        if (ota_target_text.empty()) {
            fprintf(stderr, "velora-cloud: ota needs --target\n");
            return kExitUsage;
        }
        // The validator of --target let only known targets through, so the result has a value
        // here.
        const uint8_t ota_target = *velora_cloud::parse_ota_target(ota_target_text);
        if (!model_text.empty()) {
            std::string error;
            model = model_byte(model_text, ota_target, error);
            if (!model) {
                fprintf(stderr, "velora-cloud: %s\n", error.c_str());
                return kExitUsage;
            }
        }
        // The model byte exists only in orders for these parts, so an explicit --model for another
        // target is an error and is not quietly dropped.
        if (model && !ota_target_has_model(ota_target)) {
            fprintf(stderr, "velora-cloud: --model applies to the motor and display targets only\n");
            return kExitUsage;
        }
        // Comes before the device test and the connection, as checking a file needs neither.
        if (!check_file.empty()) {
            const auto accepted = velora_cloud::check_ota_file(check_file, ota_target, model.value_or(0));
            // No value means that the check could not be made, which is different from a refusal
            // and ends with the usage code.
            if (!accepted) return kExitUsage;
            return *accepted ? kExitDone : kExitRefused;
        }
        if (ota_args.device.empty()) {
            fprintf(stderr, "velora-cloud: --device is required (or VELORA_DEVICE)\n");
            return kExitUsage;
        }
        if (!follow_id.empty()) {
            // With a target the progress can be shown. The reporter lives until follow_ota
            // returns, so the lambda may hold a reference to it.
            velora_cloud::ProgressReporter progress(sim_root, ota_target);
            return follow_ota(broker, ota_args, follow_id, out, [&progress] { progress.poll(); });
        }
        ota_request_t r;
        r.IoTVersion = kIoTVersion;
        const uint32_t serial = serial_of(ota_args);
        // Low byte first: 0x12345678 is stored as 78 56 34 12.
        for (size_t i = 0; i < r.request_bytes.size(); ++i) r.request_bytes[i] = static_cast<uint8_t>(serial >> (8 * i));
        r.TargetAddress = *velora_cloud::parse_ota_target(ota_target_text);
        if (!ota_file.empty()) {
            std::string error;
            // The file is put in the served folder before the order goes out, because the box
            // fetches it as soon as it gets the order.
            const auto placed = velora_cloud::place_ota_file(ota_file, www_dir, www_url, error);
            if (!placed) {
                fprintf(stderr, "velora-cloud: %s\n", error.c_str());
                return kExitUsage;
            }
            url = *placed;
            fprintf(stderr, "velora-cloud: %s served as %s\n", ota_file.c_str(), url.c_str());
            if (!sign_key.empty()) {
                // The signature takes the image's file name in the served folder plus the suffix,
                // so its URL is the image's URL with the same suffix.
                const std::string sig = (std::filesystem::path(www_dir) / std::filesystem::path(ota_file).filename()).string() +
                                        kSignatureSuffix;
                // A failed signature ends the command before anything is sent, so no order goes
                // out for an image that was meant to be signed.
                if (!velora_cloud::sign_ota_file(ota_file, sign_key, sig, error)) {
                    fprintf(stderr, "velora-cloud: %s\n", error.c_str());
                    return kExitUsage;
                }
                fprintf(stderr, "velora-cloud: signature served as %s%s\n", url.c_str(), kSignatureSuffix);
            }
        }
        // Catches a missing URL and one from --file that is too long.
        if (url.empty() || url.size() > static_cast<size_t>(kOtaUrlMax)) {
            fprintf(stderr, "velora-cloud: ota needs --url or --file, and a URL of at most 255 characters\n");
            return kExitUsage;
        }
        r.url = url;
        // Orders for the motor and display carry a model byte in any case, 0 by default; for other
        // targets it stays unset.
        if (ota_target_has_model(r.TargetAddress)) r.model = model.value_or(0);
        // The extra byte leaves room for the model. The record is then cut to the length the
        // packer reports, so an order without one has no stray byte at its end.
        std::vector<uint8_t> record(kOtaRequestHeaderSize + url.size() + 1);
        record.resize(static_cast<size_t>(pack_ota_request(r, record)));
        velora_cloud::ProgressReporter progress(sim_root, r.TargetAddress);
        // The last argument marks an order that goes on without this tool, so Ctrl-C prints how to
        // follow it.
        return exchange(broker, ota_args, TopicKind::OTA_REQUEST, TopicKind::OTA_RESPONSE, record, false, out,
                        [&progress] { progress.poll(); }, true);
    }
    // Not reached in normal use, as the parser insists on a subcommand and each one returns above.
    return kExitUsage;
}
