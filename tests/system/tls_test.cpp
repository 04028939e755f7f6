// The box's broker session over TLS: a throw-away CA and certificates made with openssl at test
// time, a real mosquitto with a TLS listener beside the plain one (the cloud tool commands the box
// over the plain one), the simulator and the real service under velora-launcher.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "ble_world.h"
#include "cellular_world.h"
#include "sandbox.h"
#include "world.h"

using namespace velora_test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "tlsbox";
constexpr const char* kPass = "s3cret-tls-pass";

bool openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv).status == 0;
}

// A CA of its own, and certificates it signs, in `dir`.
struct Pki {
    std::string dir;

    bool make_ca(const std::string& name) {
        return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                        file(name + ".key"), "-out", file(name + ".pem"), "-subj", "/CN=" + name, "-days", "30"});
    }
    // `days` below 0 makes one that has expired; `san` names the hosts it is for.
    bool make_cert(const std::string& name, const std::string& ca, const std::string& san, int days = 30) {
        write_file(file(name + ".ext"), san.empty() ? "basicConstraints=CA:FALSE\n" : "subjectAltName=" + san + "\n");
        return openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                        file(name + ".key"), "-out", file(name + ".csr"), "-subj", "/CN=" + name}) &&
               openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file(ca + ".pem"), "-CAkey", file(ca + ".key"),
                        "-CAcreateserial", "-days", std::to_string(days), "-extfile", file(name + ".ext"), "-out",
                        file(name + ".pem")});
    }
    std::string file(const std::string& name) const { return dir + "/" + name; }
};

// mosquitto with a plain listener and a TLS one, one account; the TLS listener asks for a client
// certificate of the device CA when `require_client_cert`.
class TlsBroker {
public:
    TlsBroker(const std::string& dir, const Pki& pki, const std::string& server, bool require_client_cert)
        : plain_(free_port()), tls_(free_port()) {
        const std::string passwd_file = dir + "/mosquitto.passwd";
        if (run_program({"mosquitto_passwd", "-c", "-b", passwd_file, kUser, kPass}).status != 0) return;
        std::string text = "per_listener_settings false\nallow_anonymous false\npassword_file " + passwd_file +
                           "\npersistence false\nlog_dest stdout\n";
        if (const passwd* me = getpwuid(geteuid())) text += std::string("user ") + me->pw_name + "\n";
        text += "listener " + std::to_string(plain_) + " 127.0.0.1\n";
        text += "listener " + std::to_string(tls_) + " 127.0.0.1\n" + "cafile " + pki.file("device_ca.pem") +
                "\ncertfile " + pki.file(server + ".pem") + "\nkeyfile " + pki.file(server + ".key") +
                "\nrequire_certificate " + (require_client_cert ? "true" : "false") + "\n";
        write_file(dir + "/mosquitto.conf", text);
        const std::string program = fs::exists("/usr/sbin/mosquitto") ? "/usr/sbin/mosquitto" : "mosquitto";
        process_.emplace(std::vector<std::string>{program, "-c", dir + "/mosquitto.conf"},
                         Process::Options{{}, {}, dir + "/mosquitto.log"});
        ready_ = wait_for_port(plain_, 5s) && wait_for_port(tls_, 5s);
    }
    bool ready() const { return ready_; }
    int plain_port() const { return plain_; }
    int tls_port() const { return tls_; }

private:
    int plain_;
    int tls_;
    bool ready_ = false;
    std::optional<Process> process_;
};

// What the box is given under /iot/conf.
struct Provision {
    bool ca = true;
    bool client_cert = false;
    fs::perms key_perms = fs::perms::owner_read | fs::perms::owner_write;
};

struct TlsWorld {
    TlsWorld(const std::string& server, bool require_client_cert) {
        fs::create_directories(pki.dir);
        ready = pki.make_ca("ca") && pki.make_ca("other_ca") && pki.make_ca("device_ca") &&
                pki.make_cert("server", "ca", "IP:127.0.0.1,DNS:localhost") &&
                pki.make_cert("expired", "ca", "IP:127.0.0.1,DNS:localhost", -1) &&
                pki.make_cert("other_name", "ca", "DNS:broker.elsewhere.test") &&
                pki.make_cert("stranger", "other_ca", "IP:127.0.0.1,DNS:localhost") &&
                pki.make_cert("device", "device_ca", "");
        if (!ready) return;
        fs::create_directories(box.path("/broker"));
        broker.emplace(box.path("/broker"), pki, server, require_client_cert);
        ready = broker->ready();
        if (!ready) return;
        sim.emplace(std::vector<std::string>{build_file("velora-sim"), "run", "--root", box.root(), "--broker-port",
                                             std::to_string(broker->tls_port()), "--user", kUser, "--pass", kPass,
                                             "--lib", build_file("libVelora.so")},
                    Process::Options{{}, {}, box.path("/sim.out")});
        ready = sim->wait_for("sim: ready", 10s);
    }

    void provision(const Provision& p) {
        if (p.ca) fs::copy_file(pki.file("ca.pem"), box.path("/iot/conf/mqtt_ca.pem"));
        if (p.client_cert) {
            fs::copy_file(pki.file("device.pem"), box.path("/iot/conf/mqtt_client.pem"));
            fs::copy_file(pki.file("device.key"), box.path("/iot/conf/mqtt_client.key"));
            fs::permissions(box.path("/iot/conf/mqtt_client.key"), p.key_perms);
        }
    }

    void start(std::vector<std::pair<std::string, std::string>> env = {}) {
        launcher.emplace(std::vector<std::string>{build_file("velora-launcher"), "--root", box.root()},
                         Process::Options{std::move(env), {}, box.path("/launcher.out")});
    }

    // True once the box answers an echo sent over the plain listener within `timeout`.
    bool answers(std::chrono::seconds timeout) {
        if (imei.empty() && !eventually([&] { return !(imei = box_imei(box)).empty(); }, 30s)) return false;
        return eventually([&] { return echo() == "5A"; }, timeout);
    }

    // `velora-cloud cmd echo 5A` on the plain listener, or on the TLS one trusting `cafile` (and
    // with the device certificate when `client_cert`): the body the box answered, or "<none>".
    std::string echo(const std::string& cafile = "", bool client_cert = false) {
        std::vector<std::string> argv{build_file("velora-cloud"), "cmd", "--device", imei, "--timeout", "2",
                                      "--user", kUser, "--pass", kPass, "--broker",
                                      "127.0.0.1:" + std::to_string(cafile.empty() ? broker->plain_port() : broker->tls_port())};
        if (!cafile.empty()) argv.insert(argv.end(), {"--cafile", pki.file(cafile)});
        if (client_cert) argv.insert(argv.end(), {"--cert", pki.file("device.pem"), "--key", pki.file("device.key")});
        argv.insert(argv.end(), {"echo", "5A"});
        const Completed done = run_program(argv, {}, 15s);
        std::istringstream lines(done.output);
        std::string body = "<none>";
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with('{')) {
                const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
                if (j.is_object()) body = j.value("body", "");
            }
        return body;
    }

    std::string log() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(box.path("/iot/log"), ec))
            if (e.is_regular_file() && e.path().extension() == ".log") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::string all;
        for (const auto& f : files) all += read_file(f.string());
        return all;
    }
    std::string output() const { return launcher ? launcher->output().substr(0, 6000) : "<not started>"; }

    Sandbox box;
    Pki pki{box.path("/pki")};
    bool ready = false;
    std::optional<TlsBroker> broker;
    std::optional<Process> sim;
    std::optional<Process> launcher;
    std::string imei;
};

}  // namespace

// A provisioned CA: the box connects over TLS only, verifies the broker and is commanded. No key,
// password or client key shows in the console, the logs or the process list.
TEST(TlsSession, ABoxWithACaComesOnlineOverTlsAndIsCommanded) {
    TlsWorld w("server", false);
    ASSERT_TRUE(w.ready);
    w.provision({});
    w.start();
    ASSERT_TRUE(w.answers(60s)) << w.output() << w.log().substr(0, 3000);
    const std::string tls_uri = "#service--> ssl://127.0.0.1:" + std::to_string(w.broker->tls_port());
    EXPECT_GE(w.launcher->count(tls_uri), 1u) << w.output();
    EXPECT_EQ(w.launcher->count("#service--> tcp://"), 0u) << w.output();
    // The cloud tool over TLS too: it trusts the broker's CA only.
    EXPECT_EQ(w.echo("ca.pem"), "5A");
    EXPECT_EQ(w.echo("other_ca.pem"), "<none>");
}

TEST(TlsSession, ClientCertificateRequiredByTheBroker) {
    struct Case {
        const char* name;
        Provision provision;
        bool online;
        const char* logged;  // the line saying why, when the box stays offline
    };
    const std::vector<Case> cases = {
        {"given", {true, true}, true, nullptr},
        {"not given", {true, false}, false, "refused: handshake failed ("},
        {"key readable by others", {true, true, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read},
         false, "client key readable by others (must be 0600)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsWorld w("server", true);
        ASSERT_TRUE(w.ready);
        w.provision(c.provision);
        w.start();
        if (c.online) {
            ASSERT_TRUE(w.answers(60s)) << w.output() << w.log().substr(0, 3000);
            EXPECT_EQ(w.echo("ca.pem", true), "5A");
            EXPECT_EQ(w.echo("ca.pem", false), "<none>") << "the broker lets a client without a certificate in";
            // The secrets never show: not the password, not the key, not in ps either.
            const std::string key = read_file(w.pki.file("device.key"));
            const std::string key_body = key.substr(key.find('\n') + 1, 40);
            // The simulator and the cloud tool of this test take the password on their command
            // lines; the box's own processes must not.
            const Completed ps = run_program({"ps", "-eo", "args"});
            std::string box_ps;
            std::istringstream rows(ps.output);
            for (std::string row; std::getline(rows, row);)
                if (row.find("velora-launcher") != std::string::npos) box_ps += row + "\n";
            ASSERT_FALSE(box_ps.empty()) << ps.output;
            const std::vector<std::pair<const char*, std::string>> seen = {
                {"console", w.launcher->output()}, {"logs", w.log()}, {"ps", box_ps}};
            for (const auto& [where, text] : seen) {
                EXPECT_EQ(text.find(kPass), std::string::npos) << "the password shows in the " << where;
                EXPECT_EQ(text.find(key_body), std::string::npos) << "the key shows in the " << where;
            }
        } else {
            EXPECT_TRUE(eventually([&] { return w.log().find(c.logged) != std::string::npos; }, 40s))
                << w.output() << w.log().substr(0, 3000);
            EXPECT_NE(w.echo(), "5A");
            EXPECT_EQ(w.launcher->count("#service--> tcp://"), 0u) << w.output();
        }
    }
}

// A broker certificate that does not check out: refused with the reason, never a plain fallback.
TEST(TlsSession, ABrokerCertificateThatDoesNotCheckOutIsRefusedWithItsReason) {
    struct Case {
        const char* server;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"stranger", "unknown CA"},
        {"expired", "expired"},
        {"other_name", "name mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        TlsWorld w(c.server, false);
        ASSERT_TRUE(w.ready);
        w.provision({});
        w.start();
        const std::string line =
            "TLS: 127.0.0.1:" + std::to_string(w.broker->tls_port()) + " refused: " + c.reason + " (";
        EXPECT_TRUE(eventually([&] { return w.log().find(line) != std::string::npos; }, 40s))
            << w.output() << w.log().substr(0, 3000);
        EXPECT_EQ(w.launcher->count("#service--> tcp://"), 0u) << w.output();
        EXPECT_EQ(w.launcher->count("onSubscribe_Success"), 0u) << w.output();
    }
}

// A box without its own clock starts at 1970: it does not try TLS until time sync has set the
// clock, and comes online then.
TEST(TlsSession, ABoxStartingIn1970ComesOnlineOnceTimeSyncRan) {
    std::atomic<long long> answer_with{0};
    FakeTimeServer time([&](const std::vector<uint8_t>& request) {
        std::vector<FakeTimeServer::Datagram> out;
        if (const long long t = answer_with) out.push_back({ntp_reply(request, t)});
        return out;
    });
    TlsWorld w("server", false);
    ASSERT_TRUE(w.ready);
    w.provision({});
    std::string ini = read_file(w.box.path("/iot/conf/iot.ini"));
    std::string kept;
    std::istringstream in(ini);
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("NtpServer")) kept += line + "\n";
    for (int i = 1; i <= 10; ++i) kept += "NtpServer" + std::to_string(i) + "=127.0.0.1:" + std::to_string(time.port()) + "\n";
    write_file(w.box.path("/iot/conf/iot.ini"), kept);
    w.start({{"VELORA_CLOCK_START", "0"}});

    ASSERT_TRUE(eventually([&] { return w.log().find("TLS: waiting for time sync before connecting") != std::string::npos; },
                           40s))
        << w.output() << w.log().substr(0, 3000);
    EXPECT_EQ(w.launcher->count("#service--> "), 0u) << "no connect before the clock is set\n" << w.output();

    answer_with = static_cast<long long>(::time(nullptr));
    EXPECT_TRUE(w.answers(90s)) << time.requests() << " time requests\n" << w.output() << w.log().substr(0, 3000);
}

// The cloud cannot switch TLS off: sent to the plain listener of the same broker, the box tries it
// over TLS only, gives the change up and comes back to the TLS listener.
TEST(TlsSession, ACloudServerChangeToAPlainListenerIsTriedOverTlsOnly) {
    TlsWorld w("server", false);
    ASSERT_TRUE(w.ready);
    w.provision({});
    w.start();
    ASSERT_TRUE(w.answers(60s)) << w.output();
    const std::string plain = "127.0.0.1:" + std::to_string(w.broker->plain_port());
    const Completed change = run_program({build_file("velora-cloud"), "cmd", "--device", w.imei, "--timeout", "10",
                                          "--broker", plain, "--user", kUser, "--pass", kPass, "server", plain},
                                         {}, 25s);
    EXPECT_NE(change.output.find("\"body\":\"0100\""), std::string::npos) << change.output;
    ASSERT_TRUE(w.launcher->wait_for("#service--> ssl://" + plain, 30s)) << w.output();
    EXPECT_TRUE(eventually([&] { return w.log().find("broker change to " + plain + " given up") != std::string::npos; },
                           90s))
        << w.output() << w.log().substr(0, 4000);
    EXPECT_TRUE(w.answers(60s)) << w.output();
    EXPECT_EQ(w.launcher->count("#service--> tcp://"), 0u) << w.output();
    EXPECT_NE(w.log().find("TLS: " + plain + " refused: handshake failed"), std::string::npos) << w.log().substr(0, 4000);
}
