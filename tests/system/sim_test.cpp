// velora-sim as a user drives it: the sandbox it lays out, its lines, its clock file and its control verbs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox.h"
#include "world.h"

namespace fs = std::filesystem;
using namespace velora_test;

namespace {

constexpr std::array<const char*, 4> kLines = {"ttyHSL1", "ttyHSL2", "ttyHSL3", "smd7"};

// Shared by "layout" and "run", which take the same root and broker port; a test may append
// further options to the result.
std::vector<std::string> sim_args(const Sandbox& box, const std::string& verb, int port) {
    return {build_file("velora-sim"), verb, "--root", box.root(), "--broker-port", std::to_string(port)};
}

// The words follow the root unchanged, so an empty list runs ctl with no verb at all.
Completed ctl(const Sandbox& box, std::vector<std::string> words) {
    std::vector<std::string> argv{build_file("velora-sim"), "ctl", "--root", box.root()};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_program(argv);
}

// Turns a wait status into one number: 0 to 255 for a normal exit, the negated signal number for a
// killed process. A crash by SIGSEGV (11) gives -11 and so cannot pass for an expected exit code
// of 1.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

// A running simulator, ready once its control socket exists.
struct RunningSim {
    Process process;
    // Only starts the process. A test has to wait for "sim: ready" in its output before it opens a
    // line or calls ctl. The output goes to a file inside the sandbox, so the sandbox is declared
    // first and outlives the process.
    RunningSim(const Sandbox& box, std::vector<std::pair<std::string, std::string>> env = {})
        : process(sim_args(box, "run", 1883), {std::move(env), {}, box.path("sim.out")}) {}
};

nlohmann::json status_of(const Sandbox& box) {
    Completed done = ctl(box, {"status"});
    EXPECT_EQ(exit_code(done.status), 0) << done.output;
    EXPECT_TRUE(done.output.starts_with("ok {")) << done.output;
    // Skips the three characters of "ok ". Exceptions are off, so text that does not parse gives a
    // discarded value, which the caller has to check before indexing it.
    return nlohmann::json::parse(done.output.substr(3), nullptr, false);
}

// Returns the first of the two numbers in the file, or -1 with a recorded test failure if nothing
// can be read from it.
double uptime_of(const Sandbox& box) {
    double up = -1, idle = -1;
    EXPECT_EQ(sscanf(box.read("/proc/uptime").c_str(), "%lf %lf", &up, &idle), 2);
    return up;
}

}  // namespace

TEST(Sim, LaysOutTheSandbox) {
    Sandbox box;
    const int port = free_port();
    std::vector<std::string> args = sim_args(box, "layout", port);
    // --ntp takes several servers in a row. The two given here become NtpServer1 and NtpServer2
    // with their ports, and the other eight entries fall back to 127.0.0.1.
    for (const char* a : {"--user", "box-user", "--pass", "s3cret", "--ping", "120", "--lib", VELORA_BINARY_DIR "/libVelora.so",
                          "--ntp", "127.0.0.1:11123", "time.example:9123"})
        args.emplace_back(a);
    Completed done = run_program(args);
    ASSERT_EQ(exit_code(done.status), 0) << done.output;

    const std::string p = std::to_string(port);
    // The whole text is compared, so key order counts and an extra line fails too. The one broker
    // port appears three times: for the plain, the test and the official host.
    EXPECT_EQ(box.read("/iot/conf/iot.ini"),
              "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + p + "\nMqttPing=120\nMqttUserName=box-user\nMqttUserPass=s3cret\n"
              "MqttTestHost=127.0.0.1\nMqttTestPort=" + p + "\nMqttOfficialHost=127.0.0.1\nMqttOfficialPort=" + p + "\n" +
                  "NtpServer1=127.0.0.1:11123\nNtpServer2=time.example:9123\nNtpServer3=127.0.0.1\nNtpServer4=127.0.0.1\n"
                  "NtpServer5=127.0.0.1\nNtpServer6=127.0.0.1\nNtpServer7=127.0.0.1\nNtpServer8=127.0.0.1\n"
                  "NtpServer9=127.0.0.1\nNtpServer10=127.0.0.1\n");
    EXPECT_EQ(fs::file_size(box.path("/iot/lib/libVelora.so")), fs::file_size(build_file("libVelora.so")));
    EXPECT_EQ(box.read("/proc/boot_version"), "RX820-V0001-20211220\n");
    EXPECT_EQ(box.read("/sys/bus/spmi/drivers/qcom,qpnp-power-on/on_reason"), "1\n");
    EXPECT_EQ(box.read("/sys/bus/spmi/drivers/qcom,qpnp-power-on/off_reason"), "0\n");
    EXPECT_TRUE(box.exists("/proc/uptime"));
    EXPECT_TRUE(box.exists("/proc/sysrq-trigger"));
    EXPECT_TRUE(fs::is_directory(box.path("/proc/sys/kernel")));
    EXPECT_TRUE(box.exists("/etc/resolv.conf"));
    EXPECT_TRUE(fs::is_directory(box.path("/media/ram")));
    // The directory is laid out but this file must not be in it.
    EXPECT_FALSE(box.exists("/media/ram/iotdebug.ini"));
    EXPECT_TRUE(fs::is_directory(box.path("/tmp")));

    const std::string mtd0 = box.read("/dev/mtd0");
    ASSERT_EQ(mtd0.size(), 16u * 1024u);
    // The length of 16 is needed because the ninth byte is zero and would end a plain C string
    // after eight. The range ends at 14408, inside the 16384 bytes asserted above.
    EXPECT_EQ(mtd0.substr(14392, 16), std::string("\x38\x67\x08\x72\xE6\xF8\xBB\xFA\x00\x23\xF7\x3C\xAD\x72\x97\xE4", 16));

    // The stubs record their calls and succeed; `ip ... show` prints nothing.
    for (const char* cmd : {"ip route show", "mount -t ubifs /dev/ubi0_0 /iot", "umount /iot", "mkfs.ubifs -y /dev/ubi0_0",
                            "ubiformat /dev/mtd9 -y"}) {
        // The shell splits the words, so "ip route show" runs sim/bin/ip in the sandbox with the
        // arguments route and show.
        Completed ran = run_program({"/bin/sh", "-c", box.path("/sim/bin/") + cmd});
        EXPECT_EQ(exit_code(ran.status), 0) << cmd << ": " << ran.output;
        EXPECT_EQ(ran.output, "") << cmd;
    }
    // Each call adds one line, in call order, with the bare command name in place of the path it
    // was started by.
    EXPECT_EQ(box.read("/sim/commands.log"),
              "ip route show\nmount -t ubifs /dev/ubi0_0 /iot\numount /iot\nmkfs.ubifs -y /dev/ubi0_0\nubiformat /dev/mtd9 -y\n");
}

TEST(Sim, LayoutKeepsWhatTheServiceOwns) {
    Sandbox box;
    ASSERT_EQ(exit_code(run_program(sim_args(box, "layout", 1883)).status), 0);
    box.write("/etc/resolv.conf", "nameserver 10.0.0.1\n");
    std::string mtd0 = box.read("/dev/mtd0");
    // One changed byte marks the image as written by the service; a second layout that made the
    // file anew would lose the mark.
    mtd0[0] = 'X';
    box.write("/dev/mtd0", mtd0);

    ASSERT_EQ(exit_code(run_program(sim_args(box, "layout", 1884)).status), 0);
    EXPECT_EQ(box.read("/etc/resolv.conf"), "nameserver 10.0.0.1\n");
    EXPECT_EQ(box.read("/dev/mtd0")[0], 'X');
    // The settings file, unlike the two above, is written again: the port follows the second run's
    // 1884.
    EXPECT_NE(box.read("/iot/conf/iot.ini").find("MqttPort=1884\n"), std::string::npos);
}

TEST(Sim, RejectsBadOptions) {
    Sandbox box;
    // One fault each: no broker port, port 0, a library that does not exist, and no verb.
    for (std::vector<std::string> args : {
             std::vector<std::string>{build_file("velora-sim"), "layout", "--root", box.root()},  // no broker port
             std::vector<std::string>{build_file("velora-sim"), "layout", "--root", box.root(), "--broker-port", "0"},
             std::vector<std::string>{build_file("velora-sim"), "layout", "--root", box.root(), "--broker-port", "1883",
                                      "--lib", box.path("/missing.so")},
             std::vector<std::string>{build_file("velora-sim")},
         }) {
        Completed done = run_program(args);
        EXPECT_NE(exit_code(done.status), 0) << done.output;
    }
    // Checked after all the runs: a refused layout must stop before it writes the settings, even
    // when only the library is wrong.
    EXPECT_FALSE(box.exists("/iot/conf/iot.ini"));
}

TEST(Sim, ServesItsLinesAndControlVerbs) {
    Sandbox box;
    RunningSim sim(box);
    ASSERT_TRUE(sim.process.wait_for("sim: ready", 10s)) << sim.process.output();

    Completed ping = ctl(box, {"ping"});
    EXPECT_EQ(exit_code(ping.status), 0);
    EXPECT_EQ(ping.output, "ok pong\n");

    for (const char* line : kLines) {
        fs::path link = box.path(std::string("/dev/") + line);
        // Three views of one link: symlink_status looks at the link itself, canonical follows the
        // chain to its end at the pty, and read_symlink takes a single step, which must lead into
        // /proc.
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link))) << line;
        EXPECT_TRUE(fs::canonical(link).string().starts_with("/dev/pts/")) << line;
        // Through the simulator's own descriptor: once it is gone the link leads nowhere, never to
        // another program's terminal that got the same pts number.
        EXPECT_TRUE(fs::read_symlink(link).string().starts_with("/proc/")) << line;
    }

    // Bytes the service would write on the factory line arrive at the station, are counted and logged in hex.
    {
        int fd = open(box.path("/dev/ttyHSL3").c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        const unsigned char frame[] = {0x02, 0x10, 0x20, 0xff, 0x03};
        ASSERT_EQ(write(fd, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
        close(fd);
    }
    // Waiting for this line also makes sure that the simulator has read the frame before the
    // status below is asked for its count.
    EXPECT_TRUE(sim.process.wait_for("sim: ttyHSL3 <- 5 bytes: 02 10 20 ff 03", 5s)) << sim.process.output();

    nlohmann::json status = status_of(box);
    // Fatal, because the checks below index into the value.
    ASSERT_FALSE(status.is_discarded());
    EXPECT_EQ(status["root"], box.root());
    EXPECT_GE(status["uptime"].get<double>(), 0.0);
    for (const char* line : kLines) {
        const auto& l = status["lines"][line];
        EXPECT_EQ(l["link"], box.path(std::string("/dev/") + line)) << line;
        EXPECT_EQ(l["pty"], fs::canonical(box.path(std::string("/dev/") + line)).string()) << line;
        // Only the factory line has received anything; the zeros show that bytes are counted for
        // each line separately.
        EXPECT_EQ(l["rx"], std::string(line) == "ttyHSL3" ? 5 : 0) << line;
    }

    Completed unknown = ctl(box, {"frobnicate", "now"});
    // A refused verb makes ctl exit with 1, while the simulator keeps running and still takes the
    // stop below.
    EXPECT_EQ(exit_code(unknown.status), 1);
    EXPECT_EQ(unknown.output, "error unknown verb 'frobnicate' (try: help)\n");

    Completed stop = ctl(box, {"stop"});
    EXPECT_EQ(exit_code(stop.status), 0) << stop.output;
    // Empty if the simulator has not ended within 10 s, hence the ASSERT before the value is used.
    std::optional<int> ended = sim.process.wait_exit(10s);
    ASSERT_TRUE(ended) << sim.process.output();
    EXPECT_EQ(exit_code(*ended), 0) << sim.process.output();  // also: no leak report
    // symlink_status is needed here: these links lead through the simulator's own descriptors, so
    // after its exit a leftover one would dangle, and a check that follows links would report it
    // as gone.
    for (const char* line : kLines) EXPECT_FALSE(fs::exists(fs::symlink_status(box.path(std::string("/dev/") + line)))) << line;
    EXPECT_FALSE(fs::exists(fs::symlink_status(box.path("/sim/ctl.sock"))));
    EXPECT_TRUE(box.exists("/dev/mtd0")) << "only the links go";
}

TEST(Sim, SigtermAlsoCleansUp) {
    Sandbox box;
    RunningSim sim(box);
    ASSERT_TRUE(sim.process.wait_for("sim: ready", 10s)) << sim.process.output();
    // The simulator has to catch the signal and leave by a normal exit. If SIGTERM simply killed
    // it, exit_code would give -15, and the links and the socket would stay behind.
    sim.process.signal(SIGTERM);
    auto status = sim.process.wait_exit(10s);
    ASSERT_TRUE(status) << sim.process.output();
    EXPECT_EQ(exit_code(*status), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(box.path("/dev/ttyHSL1"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(box.path("/sim/ctl.sock"))));
}

TEST(Sim, CtlWithoutARunningSimulatorFailsClearly) {
    Sandbox box;
    Completed done = ctl(box, {"ping"});
    EXPECT_EQ(exit_code(done.status), 1);
    // The message has to name the sandbox, so that a wrong root can be told from a simulator that
    // was not started.
    EXPECT_NE(done.output.find("no simulator is running for " + box.root()), std::string::npos) << done.output;

    Completed no_verb = ctl(box, {});
    EXPECT_NE(exit_code(no_verb.status), 0) << no_verb.output;
}

TEST(Sim, ASecondSimulatorOnTheSameSandboxIsRefused) {
    Sandbox box;
    RunningSim first(box);
    ASSERT_TRUE(first.process.wait_for("sim: ready", 10s)) << first.process.output();
    // The time limit is there because a second simulator that was not refused would go on running.
    Completed second = run_program(sim_args(box, "run", 1883), {}, 10s);
    EXPECT_EQ(exit_code(second.status), 1) << second.output;
    EXPECT_NE(second.output.find("another simulator already answers"), std::string::npos) << second.output;
    // The refused run must not have removed or taken over the control socket of the first.
    EXPECT_EQ(exit_code(ctl(box, {"ping"}).status), 0) << "the first one still serves";
}

TEST(Sim, UptimeRunsOnTheTimeScale) {
    Sandbox box;
    RunningSim sim(box, {{"VELORA_TIME_SCALE", "50"}});
    ASSERT_TRUE(sim.process.wait_for("sim: ready (time scale 50)", 10s)) << sim.process.output();
    const std::string text = box.read("/proc/uptime");
    double up = -1, idle = -1;
    char end = 0;
    // The %c picks up the character right after the second number. Three conversions therefore
    // prove that the text goes on after it, and the next check that it goes on with a newline.
    ASSERT_EQ(sscanf(text.c_str(), "%lf %lf%c", &up, &idle, &end), 3) << text;
    EXPECT_EQ(end, '\n');
    // In "12.34 56.78" the first point is at index 2 and the space at 5, so a difference of 3
    // means exactly two decimals.
    EXPECT_EQ(text.find('.') + 3, text.find(' ')) << "two decimals: " << text;

    // Half a host second is 25 device seconds at this scale; at least 5 must show.
    std::this_thread::sleep_for(500ms);
    // Five device seconds are 100 ms of host time at scale 50, so the half second slept leaves
    // ample room for a file that is refreshed in steps. At scale 1 the sleep would add only 0.5.
    EXPECT_TRUE(eventually([&] { return uptime_of(box) >= up + 5.0; }, 5s)) << box.read("/proc/uptime");
}

// ctl as a tool: the sandbox from VELORA_SIM_ROOT, bare JSON for jq, and the verbs one a line
// (also without a simulator).
TEST(Sim, CtlTakesTheSandboxFromTheEnvironmentAndPrintsBareJson) {
    Sandbox box;
    RunningSim sim(box);
    ASSERT_TRUE(sim.process.wait_for("sim: ready", 10s)) << sim.process.output();
    // Sets the variable for ctl alone; the commands below therefore pass no --root.
    const Process::Options from_env{{{"VELORA_SIM_ROOT", box.root()}}, {}, {}};
    struct Row {
        std::vector<std::string> args;
        int code;
        bool bare_json;
    };
    // --json works before or after the verb. Without it the "ok " in front keeps the output from
    // parsing as JSON, and an error stays plain text even with it.
    const Row rows[] = {
        {{"--json", "status"}, 0, true},
        {{"status", "--json"}, 0, true},
        {{"--json", "ping"}, 0, true},
        {{"status"}, 0, false},
        {{"--json", "no-such-verb"}, 1, false},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv{build_file("velora-sim"), "ctl"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const Completed done = run_program(argv, from_env);
        EXPECT_EQ(exit_code(done.status), row.code) << done.output;
        const auto parsed = nlohmann::json::parse(done.output, nullptr, false);
        EXPECT_EQ(!parsed.is_discarded(), row.bare_json) << done.output;
        if (row.bare_json && row.args.back() == "status") EXPECT_TRUE(parsed.contains("lines")) << done.output;
    }
    // The answer is a JSON string in quotes, which parses to pong; without --json the same verb
    // prints "ok pong".
    EXPECT_EQ(nlohmann::json::parse(run_program({build_file("velora-sim"), "ctl", "--json", "ping"}, from_env).output,
                                    nullptr, false),
              "pong");

    // The second list names the variable without a value, to take it out of ctl's environment in
    // case the tests themselves were started with it set.
    Completed unnamed = run_program({build_file("velora-sim"), "ctl", "status"}, {{}, {"VELORA_SIM_ROOT"}, {}});
    // A missing sandbox gives 2, apart from the 1 of a refused verb or an absent simulator.
    EXPECT_EQ(exit_code(unnamed.status), 2) << unnamed.output;
    EXPECT_NE(unnamed.output.find("VELORA_SIM_ROOT"), std::string::npos) << unnamed.output;

    for (const std::vector<std::string>& how : {std::vector<std::string>{"help"}, std::vector<std::string>{"--help"}}) {
        std::vector<std::string> argv{build_file("velora-sim"), "ctl"};
        argv.insert(argv.end(), how.begin(), how.end());
        // Neither a sandbox nor a simulator is named here, so the list of verbs has to come from
        // ctl itself.
        const Completed help = run_program(argv, {{}, {"VELORA_SIM_ROOT"}, {}});
        EXPECT_EQ(exit_code(help.status), 0) << help.output;
        // The leading newline and two spaces make sure that the verb starts a line of its own and
        // is not just mentioned in another verb's text.
        for (const char* line : {"\n  bike-power on|off: ", "\n  gnss-route LAT LON HEADING KMH: ", "\n  help: "})
            EXPECT_NE(help.output.find(line), std::string::npos) << line << "\n" << help.output;
        EXPECT_NE(help.output.find("  ping: is the simulator there\n  status: "), std::string::npos)
            << "one verb a line: " << help.output;
    }
}
