// velora-cloud: watch a box's records as JSON lines, or send it a command, an extra-data or battery
// query or an OTA order and print the answer.
#include <MQTTClient.h>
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
#include <filesystem>

#include "update/image_signature.h"
#include "velora_cloud_ota.h"
#include "velora_cloud_serve.h"

namespace {

using namespace std::chrono_literals;
using velora_cloud::decode_message;
using velora_cloud::json_line;

constexpr int kExitUsage = 64;
constexpr int kExitNoBroker = 69;
constexpr int kExitTimeout = 3;
constexpr int kKeepAliveS = 30;
constexpr int kPollMs = 200;
constexpr auto kMoreAnswersWindow = 2s;  // battery answers come one per battery
constexpr uint32_t kIoTVersion = 1;

struct Broker {
    std::string address;  // host:port
    std::string user;
    std::string pass;
};

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

// "host:port" -> "tcp://host:port"; empty when malformed.
std::string broker_uri(const std::string& address) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return {};
    const std::string port = address.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoi(port) == 0 ||
        std::stoi(port) > 65535)
        return {};
    return "tcp://" + address;
}

const char* connect_failure(int rc) {
    if (rc == 5) return "not authorised";
    if (rc == MQTTCLIENT_FAILURE) return "no broker answers there";
    return MQTTClient_strerror(rc);
}

class Client {
public:
    ~Client() {
        if (client_) {
            if (MQTTClient_isConnected(client_)) MQTTClient_disconnect(client_, 1000);
            MQTTClient_destroy(&client_);
        }
    }

    // Connects; prints why not on stderr (never the password).
    bool connect(const Broker& b) {
        const std::string uri = broker_uri(b.address);
        if (uri.empty()) {
            fprintf(stderr, "velora-cloud: broker address '%s' is not host:port\n", b.address.c_str());
            return false;
        }
        const std::string id = "velora-cloud-" + std::to_string(getpid());
        if (MQTTClient_create(&client_, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
            MQTTCLIENT_SUCCESS) {
            fprintf(stderr, "velora-cloud: cannot create a client for %s\n", uri.c_str());
            return false;
        }
        MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
        opts.keepAliveInterval = kKeepAliveS;
        opts.cleansession = 1;
        opts.connectTimeout = 5;
        if (!b.user.empty()) opts.username = b.user.c_str();
        if (!b.pass.empty()) opts.password = b.pass.c_str();
        const int rc = MQTTClient_connect(client_, &opts);
        if (rc != MQTTCLIENT_SUCCESS) {
            fprintf(stderr, "velora-cloud: cannot connect to %s%s%s: %s\n", uri.c_str(), b.user.empty() ? "" : " as ",
                    b.user.c_str(), connect_failure(rc));
            return false;
        }
        return true;
    }

    bool subscribe(const std::string& filter) {
        const int rc = MQTTClient_subscribe(client_, filter.c_str(), 0);
        if (rc != MQTTCLIENT_SUCCESS) fprintf(stderr, "velora-cloud: subscribe to %s refused (%d)\n", filter.c_str(), rc);
        return rc == MQTTCLIENT_SUCCESS;
    }

    bool publish(const std::string& topic, const std::string& payload) {
        MQTTClient_deliveryToken token = 0;
        int rc = MQTTClient_publish(client_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, 0, &token);
        if (rc == MQTTCLIENT_SUCCESS) rc = MQTTClient_waitForCompletion(client_, token, 5000);
        if (rc != MQTTCLIENT_SUCCESS) fprintf(stderr, "velora-cloud: publish to %s failed (%d)\n", topic.c_str(), rc);
        return rc == MQTTCLIENT_SUCCESS;
    }

    // The next message within `wait`; false on time-out or a lost connection (`lost` tells which).
    bool receive(std::chrono::milliseconds wait, std::string& topic, std::string& payload, bool& lost) {
        lost = false;
        char* name = nullptr;
        int len = 0;
        MQTTClient_message* msg = nullptr;
        const int rc = MQTTClient_receive(client_, &name, &len, &msg, static_cast<unsigned long>(wait.count()));
        if (rc != MQTTCLIENT_SUCCESS && rc != MQTTCLIENT_TOPICNAME_TRUNCATED) {
            lost = !MQTTClient_isConnected(client_);
            return false;
        }
        if (!msg) return false;
        topic = len > 0 ? std::string(name, static_cast<size_t>(len)) : std::string(name);
        payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
        MQTTClient_freeMessage(&msg);
        MQTTClient_free(name);
        return true;
    }

private:
    MQTTClient client_ = nullptr;
};

void print(const nlohmann::ordered_json& j) {
    fputs((json_line(j) + "\n").c_str(), stdout);
    fflush(stdout);
}

// ---- watch ----------------------------------------------------------------------------------------

struct WatchArgs {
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
    explicit BoxClock(double scale) : scale_(scale > 0 ? scale : 1) {}
    // The box's time now; this machine's when nothing has been heard from the box.
    double now(const std::string& device) const {
        const double host = seconds();
        double t = static_cast<double>(time(nullptr));
        if (auto it = heard_.find(device); it != heard_.end())
            t = std::max(t, it->second.utc + (host - it->second.host) * scale_);
        return t;
    }
    void heard(const std::string& device, long long utc) {
        const double host = seconds();
        auto [it, fresh] = heard_.try_emplace(device, Heard{static_cast<double>(utc), host});
        if (!fresh && utc > it->second.utc + (host - it->second.host) * scale_) it->second = {static_cast<double>(utc), host};
    }

private:
    struct Heard {
        double utc;
        double host;
    };
    static double seconds() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    double scale_;
    std::map<std::string, Heard> heard_;
};

// Marks a report that arrives late (kept on the box while it was offline): "late_s" is its arrival
// against its time field.
void mark_late(nlohmann::ordered_json& j, BoxClock& clock) {
    if (!j.contains("utc") || !j["utc"].is_number() || !j.contains("device")) return;
    const std::string record = j.value("record", "");
    if (record != "tidy_data" && record != "battery_data" && record != "event") return;
    const std::string device = j["device"].get<std::string>();
    const long long utc = j["utc"].get<long long>();
    const long long late = static_cast<long long>(clock.now(device)) - utc;
    clock.heard(device, utc);
    if (late >= kLateAfterS) {
        j["late"] = true;
        j["late_s"] = late;
    }
}

double time_scale() {
    const char* v = getenv("VELORA_TIME_SCALE");
    return v ? atof(v) : 1.0;
}

int run_watch(const Broker& b, const WatchArgs& a) {
    Client c;
    if (!c.connect(b)) return kExitNoBroker;
    if (!c.subscribe(std::string(kTopicRoot) + a.device + "/#")) return kExitNoBroker;
    fprintf(stderr, "velora-cloud: watching %s%s/#\n", kTopicRoot, a.device.c_str());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(a.seconds);
    int printed = 0;
    BoxClock clock(time_scale());
    while (a.count == 0 || printed < a.count) {
        if (a.seconds > 0 && std::chrono::steady_clock::now() >= until) break;
        std::string topic, payload;
        bool lost = false;
        if (!c.receive(std::chrono::milliseconds(kPollMs), topic, payload, lost)) {
            if (lost) {
                fprintf(stderr, "velora-cloud: connection to the broker lost\n");
                return kExitNoBroker;
            }
            continue;
        }
        nlohmann::ordered_json j = decode_message(topic, payload);
        mark_late(j, clock);
        print(j);
        ++printed;
    }
    return 0;
}

// ---- requests ---------------------------------------------------------------------------------------

struct RequestArgs {
    std::string device;
    std::string id;       // default: generated
    uint32_t serial = 0;  // default: random
    bool serial_set = false;
    int seconds = 30;
    int count = 0;     // answers to wait for (several-answer requests; 0: until a gap)
    int gap_s = 0;     // seconds to wait for one more answer after the last (0: the built-in window)
};

std::string new_request_id() {
    std::random_device rd;
    std::array<char, 24> id{};
    snprintf(id.data(), id.size(), "vc%08x%04x", rd(), static_cast<unsigned>(getpid()) & 0xFFFF);
    return id.data();
}

// Publishes one request and prints the answers that come back on its response topic.
int exchange(const Broker& b, const RequestArgs& a, TopicKind request, TopicKind response,
             const std::vector<uint8_t>& record, bool several_answers, const std::function<void()>& while_waiting = {}) {
    const std::string id = a.id.empty() ? new_request_id() : a.id;
    const std::string answer_topic = make_topic(response, a.device, id);
    const std::string request_topic = make_topic(request, a.device, id);
    Client c;
    if (!c.connect(b)) return kExitNoBroker;
    if (!c.subscribe(answer_topic)) return kExitNoBroker;  // before publishing, so no answer is missed
    if (!c.publish(request_topic, record_to_hex(record))) return kExitNoBroker;
    fprintf(stderr, "velora-cloud: sent %s, waiting %d s on %s\n", request_topic.c_str(), a.seconds, answer_topic.c_str());

    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(a.seconds);
    int answers = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (while_waiting) while_waiting();
        std::string topic, payload;
        bool lost = false;
        if (!c.receive(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(kPollMs)), topic, payload, lost)) {
            if (lost) {
                fprintf(stderr, "velora-cloud: connection to the broker lost\n");
                return kExitNoBroker;
            }
            continue;
        }
        if (topic != answer_topic) continue;
        print(decode_message(topic, payload));
        ++answers;
        if (!several_answers || (a.count > 0 && answers >= a.count)) return 0;
        // With a count the whole --timeout is for all of them; otherwise a gap ends the answers.
        if (a.count == 0)
            until = std::chrono::steady_clock::now() + (a.gap_s > 0 ? std::chrono::seconds(a.gap_s) : kMoreAnswersWindow);
    }
    if (answers > 0 && (a.count == 0 || answers >= a.count)) return 0;
    if (answers > 0) {
        fprintf(stderr, "velora-cloud: %d of %d answers on %s within %d s\n", answers, a.count, answer_topic.c_str(),
                a.seconds);
        return kExitTimeout;
    }
    fprintf(stderr, "velora-cloud: no answer on %s within %d s\n", answer_topic.c_str(), a.seconds);
    return kExitTimeout;
}

uint32_t serial_of(const RequestArgs& a) {
    if (a.serial_set) return a.serial;
    std::random_device rd;
    return rd();
}

std::vector<uint8_t> header_record(const RequestArgs& a) {
    std::vector<uint8_t> out(kRequestHeaderSize);
    pack_request_header({kIoTVersion, serial_of(a)}, out);
    return out;
}

// ---- serve ---------------------------------------------------------------------------------------

// The page gets the records `watch` prints and sends the commands `cmd` sends.
int run_serve(const Broker& b, int port, const std::string& web_dir) {
    Client c;
    if (!c.connect(b)) return kExitNoBroker;
    if (!c.subscribe(std::string(kTopicRoot) + "+/#")) return kExitNoBroker;
    BoxClock clock(time_scale());
    velora_cloud::ServeLink link;
    link.next = [&](std::chrono::milliseconds wait, bool& lost) -> std::optional<nlohmann::ordered_json> {
        std::string topic, payload;
        if (!c.receive(wait, topic, payload, lost)) return std::nullopt;
        nlohmann::ordered_json j = decode_message(topic, payload);
        mark_late(j, clock);
        return j;
    };
    link.send_cmd = [&](const std::string& device, const std::vector<std::string>& words,
                        std::string& error) -> std::optional<std::string> {
        const auto request = velora_cloud::build_cmd_request(words, "", error);
        if (!request) return std::nullopt;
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

void add_request_options(CLI::App* sub, RequestArgs& a, int default_seconds) {
    a.seconds = default_seconds;
    sub->add_option("--device", a.device, "IMEI of the box")
        ->envname("VELORA_DEVICE")
        ->required()
        ->check([](const std::string& v) {
        return v.empty() || v.find_first_of("/+#") != std::string::npos ? "not an IMEI: " + v : std::string();
    });
    sub->add_option("--id", a.id, "request id (default: generated)")->check([](const std::string& v) {
        if (v.empty() || v.size() > static_cast<size_t>(kRequestIdMax)) return std::string("a request id has 1 to 31 characters");
        if (v.find_first_of("/+#") != std::string::npos) return std::string("a request id has no '/', '+' or '#'");
        return std::string();
    });
    sub->add_option_function<uint32_t>("--serial", [&a](const uint32_t& v) {
        a.serial = v;
        a.serial_set = true;
    }, "RequestSerial echoed in the answer (default: random)");
    sub->add_option("--timeout", a.seconds, "seconds to wait for the answer")->check(CLI::PositiveNumber);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"velora-cloud: the cloud side of the box's MQTT link"};
    app.require_subcommand(1);
    app.fallthrough();  // broker options may also follow the subcommand
    Broker broker{env_or("VELORA_BROKER", "127.0.0.1:1883"), env_or("VELORA_USER", ""), env_or("VELORA_PASS", "")};
    app.add_option("--broker", broker.address, "broker host:port (env VELORA_BROKER)");
    app.add_option("--user", broker.user, "broker user name (env VELORA_USER)");
    app.add_option("--pass", broker.pass, "broker password (env VELORA_PASS)");

    WatchArgs watch;
    CLI::App* w = app.add_subcommand("watch", "print every record of one box or all boxes as JSON lines");
    w->add_option("--device", watch.device, "IMEI of the box (default: every box)");
    w->add_option("--count", watch.count, "stop after this many records")->check(CLI::NonNegativeNumber);
    w->add_option("--seconds", watch.seconds, "stop after this many seconds")->check(CLI::NonNegativeNumber);

    int serve_port = 8080;
    std::string web_dir = env_or("VELORA_WEB_DIR", VELORA_WEB_DIR);
    CLI::App* serve = app.add_subcommand("serve", "a live page of the boxes on http://127.0.0.1:PORT/");
    serve->add_option("--port", serve_port, "loopback port (0: any free one)")->check(CLI::Range(0, 65535));
    serve->add_option("--web", web_dir, "folder of the page's files (env VELORA_WEB_DIR)");

    RequestArgs cmd_args;
    std::vector<std::string> cmd_words;
    std::string body_hex;
    uint8_t target = 0;
    CLI::App* cmd = app.add_subcommand("cmd", "send a command request and print its response");
    add_request_options(cmd, cmd_args, 90);  // a bike power request may take a minute
    cmd->add_option("command", cmd_words, "a command name and its argument, or a cmd_id (CmdId) with --body")
        ->required();
    cmd->footer("Commands:\n" + velora_cloud::cmd_names_help());
    cmd->add_option("--body", body_hex, "command body as hex text, e.g. 3C00")->check([](const std::string& v) {
        return velora_cloud::unhex(v) ? std::string() : "--body is not an even number of hex digits: " + v;
    });
    cmd->add_option("--target", target, "TargetAddress byte (default 0)");

    RequestArgs extra_args;
    CLI::App* extra = app.add_subcommand("extra", "send an extra-data request and print its response");
    add_request_options(extra, extra_args, 90);  // a silent part costs the box up to a minute

    RequestArgs battery_args;
    CLI::App* battery = app.add_subcommand("battery", "send a battery request and print every battery's response");
    add_request_options(battery, battery_args, 300);  // three silent packs take the box close to five minutes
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
    add_request_options(ota, ota_args, 900);
    ota->add_option("--target", ota_target_text, "motor (1), display (3), box (6), ble (7) or gd32 (8)")
        ->required()
        ->check([](const std::string& v) {
            return velora_cloud::parse_ota_target(v) ? std::string() : "unknown OTA target: " + v;
        });
    std::string ota_file, www_dir = env_or("VELORA_WWW_DIR", ""), www_url = env_or("VELORA_WWW_URL", "");
    std::string sim_root = env_or("VELORA_SIM_ROOT", "");
    CLI::Option* url_option = ota->add_option("--url", url, "download URL of the image")->check([](const std::string& v) {
        return v.size() > static_cast<size_t>(kOtaUrlMax) ? std::string("the URL has more than 255 characters")
                                                          : std::string();
    });
    ota->add_option_function<uint16_t>("--model", [&model](const uint16_t& v) { model = static_cast<uint8_t>(v); },
                                       "model byte of motor and display images (default 0)")
        ->check(CLI::Range(0, 255));
    CLI::Option* file_option = ota->add_option("--file", ota_file, "a local image: placed in the served folder and ordered by its URL")
        ->excludes(url_option);
    ota->add_option("--www", www_dir, "folder the image server serves (env VELORA_WWW_DIR)");
    ota->add_option("--www-url", www_url, "URL of that folder, http://host:port (env VELORA_WWW_URL)");
    std::string sign_key;
    ota->add_option("--sign", sign_key, "sign the --file with this Ed25519 private key (PEM); the signature is served beside it as NAME.sig")
        ->needs(file_option);
    ota->add_option("--sim-root", sim_root, "sandbox of a running velora-sim: show its update progress (env VELORA_SIM_ROOT)");

    std::string private_key, public_key;
    CLI::App* keygen = app.add_subcommand("keygen", "make an Ed25519 key pair for signed box updates");
    keygen->add_option("--private", private_key, "private key file to create (PEM, mode 0600)")->required();
    keygen->add_option("--public", public_key, "public key file to create (PEM): provision it as iot/conf/ota_pubkey.pem")
        ->required();

    CLI11_PARSE(app, argc, argv);

    if (*keygen) {
        std::string error;
        if (!velora_cloud::make_signing_keys(private_key, public_key, error)) {
            fprintf(stderr, "velora-cloud: %s\n", error.c_str());
            return kExitUsage;
        }
        fprintf(stderr, "velora-cloud: made %s and %s\n", private_key.c_str(), public_key.c_str());
        return 0;
    }

    if (*w) return run_watch(broker, watch);
    if (*serve) return run_serve(broker, serve_port, web_dir);
    if (*cmd) {
        std::string error;
        const auto request = velora_cloud::build_cmd_request(cmd_words, body_hex, error);
        if (!request) {
            fprintf(stderr, "velora-cloud: %s\n", error.c_str());
            return kExitUsage;
        }
        std::vector<uint8_t> record(kCmdRequestHeaderSize + request->body.size());
        pack_cmd_request({kIoTVersion, serial_of(cmd_args), target, request->cmd_id, 0, request->body}, record);
        return exchange(broker, cmd_args, TopicKind::CMD_REQUEST, TopicKind::CMD_RESPONSE, record, false);
    }
    if (*extra)
        return exchange(broker, extra_args, TopicKind::EXTRA_DATA_REQUEST, TopicKind::EXTRA_DATA_RESPONSE,
                        header_record(extra_args), false);
    if (*battery)
        return exchange(broker, battery_args, TopicKind::BATTERY_REQUEST, TopicKind::BATTERY_RESPONSE,
                        header_record(battery_args), true);
    if (*ota) {
        ota_request_t r;
        r.IoTVersion = kIoTVersion;
        const uint32_t serial = serial_of(ota_args);
        for (size_t i = 0; i < r.request_bytes.size(); ++i) r.request_bytes[i] = static_cast<uint8_t>(serial >> (8 * i));
        r.TargetAddress = *velora_cloud::parse_ota_target(ota_target_text);
        if (!ota_file.empty()) {
            std::string error;
            const auto placed = velora_cloud::place_ota_file(ota_file, www_dir, www_url, error);
            if (!placed) {
                fprintf(stderr, "velora-cloud: %s\n", error.c_str());
                return kExitUsage;
            }
            url = *placed;
            fprintf(stderr, "velora-cloud: %s served as %s\n", ota_file.c_str(), url.c_str());
            if (!sign_key.empty()) {
                const std::string sig = (std::filesystem::path(www_dir) / std::filesystem::path(ota_file).filename()).string() +
                                        kSignatureSuffix;
                if (!velora_cloud::sign_ota_file(ota_file, sign_key, sig, error)) {
                    fprintf(stderr, "velora-cloud: %s\n", error.c_str());
                    return kExitUsage;
                }
                fprintf(stderr, "velora-cloud: signature served as %s%s\n", url.c_str(), kSignatureSuffix);
            }
        }
        if (url.empty() || url.size() > static_cast<size_t>(kOtaUrlMax)) {
            fprintf(stderr, "velora-cloud: ota needs --url or --file, and a URL of at most 255 characters\n");
            return kExitUsage;
        }
        r.url = url;
        if (ota_target_has_model(r.TargetAddress)) {
            r.model = model.value_or(0);
        } else if (model) {
            fprintf(stderr, "velora-cloud: --model applies to the motor and display targets only\n");
            return kExitUsage;
        }
        std::vector<uint8_t> record(kOtaRequestHeaderSize + url.size() + 1);
        record.resize(static_cast<size_t>(pack_ota_request(r, record)));
        velora_cloud::ProgressReporter progress(sim_root, r.TargetAddress);
        return exchange(broker, ota_args, TopicKind::OTA_REQUEST, TopicKind::OTA_RESPONSE, record, false,
                        [&progress] { progress.poll(); });
    }
    return kExitUsage;
}
