/*
 * Tests how shell command lines are confined to the sandbox, first as text and then by running
 * them. The planning test passes each command with a root to the planner and compares the
 * rewritten command or the reason for refusing it; nothing is executed there. The later tests run
 * commands through the system and popen counterparts and look at the files they leave inside and
 * beside the sandbox. Platform programs such as ip are taken from the sandbox's own sim/bin
 * directory, where a test can place a stub.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "platform/platform.h"
#include "sandbox.h"

namespace fs = std::filesystem;
using velora_test::Sandbox;

namespace {

struct PlanCase {
    const char* command;
    const char* expected;  // with R for the root; nullptr when refused
    const char* refusal;   // part of the reason when refused
};

// Replaces each capital R in an expected text by the root. The search restarts from the beginning
// every time, so the root itself must not contain an R or the loop would not end; likewise the
// expected texts may use R for nothing else.
std::string with_root(std::string s, const std::string& root) {
    for (size_t at; (at = s.find('R')) != std::string::npos;) s.replace(at, 1, root);
    return s;
}

}  // namespace

TEST(ShellPlan, RewritesTheServiceCommandsIntoTheSandboxAndRefusesTheRest) {
    const std::string root = "/tmp/box";
    const PlanCase cases[] = {
        {"echo '-17' > /proc/42/oom_adj", "echo '-17' > 'R/proc/42/oom_adj'", nullptr},
        {"cat /proc/uptime | awk -F ' ' '{print $1}'", "cat 'R/proc/uptime' | awk '-F' ' ' '{print $1}'", nullptr},
        {"ps |grep iot | grep -v \"grep\"|awk '{print $1}'",
         "ps | grep 'iot' | grep '-v' 'grep' | awk '{print $1}'", nullptr},
        {"ip route add default via 10.1.2.3 dev rmnet0",
         "'R/sim/bin/ip' 'route' 'add' 'default' 'via' '10.1.2.3' 'dev' 'rmnet0'", nullptr},
        {"echo 'nameserver 8.8.8.8' >> /etc/resolv.conf", "echo 'nameserver 8.8.8.8' >> 'R/etc/resolv.conf'", nullptr},
        {"rm -rf /iot/log/*", "rm '-rf' 'R/iot/log/'*", nullptr},
        {"mount -t ubifs /dev/ubi0_0 /sdcard", "'R/sim/bin/mount' '-t' 'ubifs' 'R/dev/ubi0_0' 'R/sdcard'", nullptr},
        {"rm -rf /iot/../../../etc", "rm '-rf' 'R/etc'", nullptr},  // cannot climb out of the root
        {"echo it's", nullptr, "unterminated quote"},
        {"rm -rf /tmp/x; reboot", nullptr, "';'"},
        {"cat $HOME/.ssh/id_rsa", nullptr, "'$'"},
        {"echo \"$(id)\"", nullptr, "expansion"},
        {"echo `id`", nullptr, "'`'"},
        {"cat /x && rm -rf /", nullptr, "'&'"},
        {"reboot", nullptr, "program not allowed: reboot"},
        {"/sbin/reboot -f", nullptr, "program not allowed"},
        {"curl http://example.com", nullptr, "program not allowed: curl"},
        {"cat notes.txt", nullptr, "relative path operand"},
        {"rm -rf log", nullptr, "relative path operand"},
        {"echo x > out.txt", nullptr, "relative path"},
        {"awk 'BEGIN{system(\"id\")}'", nullptr, "awk program"},
        {"cat /proc/uptime | awk '{print > \"/etc/x\"}'", nullptr, "awk program"},
        {"cat < /etc/passwd", nullptr, "'<'"},
        {"echo x |", nullptr, "empty pipeline stage"},
        // Paths inside option words are mapped like any other; relative ones are refused.
        {"grep -f/etc/shadow /x", "grep '-fR/etc/shadow' 'R/x'", nullptr},
        {"grep -f /etc/shadow /x", "grep '-f' 'R/etc/shadow' 'R/x'", nullptr},
        {"grep --file=/etc/shadow /x", "grep '--file=R/etc/shadow' 'R/x'", nullptr},
        {"grep -e /etc/passwd /x", "grep '-e' 'R/etc/passwd' 'R/x'", nullptr},
        {"grep -f/etc/shadow x", nullptr, "relative path operand: x"},
        {"grep iot notes.txt", nullptr, "relative path operand: notes.txt"},
        {"grep -fpatterns /x", nullptr, "relative path operand: patterns"},
        {"grep --file=../shadow /x", nullptr, "relative path: ../shadow"},
        {"grep --file=etc/shadow /x", nullptr, "relative path: etc/shadow"},
        {"grep -f", nullptr, "option without its value"},
        {"awk -f prog.awk /x", nullptr, "relative path operand: prog.awk"},
        {"awk -F: -f/x/p.awk /y", "awk '-F:' '-fR/x/p.awk' 'R/y'", nullptr},
        {"rm -r/etc", nullptr, "path in an option"},
        {"cat ../etc/passwd", nullptr, "relative path operand"},
        {"cat -", "cat '-'", nullptr},
        {"echo ../../etc", nullptr, "relative path: ../../etc"},
        {"echo etc/passwd", nullptr, "relative path: etc/passwd"},
        {"ip addr add 10.0.0.1/8 dev x", nullptr, "relative path: 10.0.0.1/8"},
        {"grep -- -f/etc/shadow", nullptr, "relative path"},
        // A removal never takes the sandbox root itself, nor all it holds.
        {"rm -rf /iot/..", nullptr, "removal of the sandbox root"},
        {"rm -rf /", nullptr, "removal of the sandbox root"},
        {"rm -rf /iot/../*", nullptr, "removal of the sandbox root"},
        {"rm -rf /iot/log/..", "rm '-rf' 'R/iot/'", nullptr},
        {"cat /", "cat 'R/'", nullptr},
        {"", nullptr, "empty command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto plan = platform::plan_shell_command(c.command, root);
        // A plan carries either a command or a refusal, never both, so each branch also checks
        // that the other field is empty.
        if (c.expected) {
            EXPECT_EQ(plan.command, with_root(c.expected, root));
            EXPECT_TRUE(plan.refusal.empty()) << plan.refusal;
        } else {
            EXPECT_TRUE(plan.command.empty()) << plan.command;
            EXPECT_NE(plan.refusal.find(c.refusal), std::string::npos) << plan.refusal;
        }
    }
    // Redirection targets are also listed on their own, already mapped.
    EXPECT_EQ(platform::plan_shell_command("echo 1 > /proc/sys/kernel/sysrq", root).outputs,
              std::vector<std::string>{"/tmp/box/proc/sys/kernel/sysrq"});
    // An empty root leaves nothing to confine the command to, so even a harmless echo is refused.
    EXPECT_FALSE(platform::plan_shell_command("echo 1", "").refusal.empty());
}

TEST(Shell, CommandsRunForRealButOnlyInsideTheSandbox) {
    Sandbox box;
    // A file beside the sandbox, which a command that escaped would reach.
    const fs::path outside = fs::path(box.root()).parent_path() / (fs::path(box.root()).filename().string() + "-outside");
    fs::create_directories(outside);
    velora_test::write_file((outside / "keep.txt").string(), "keep");

    box.write("/iot/log/20260101/00.log", "old");
    EXPECT_EQ(platform::shell_system("echo '-17' > /proc/4242/oom_adj"), 0);
    // No step of this test made /proc/4242, so the directory for the output is created along the
    // way. The newline comes from echo.
    EXPECT_EQ(box.read("/proc/4242/oom_adj"), "-17\n");

    box.write("/proc/uptime", "12345.67 890.12\n");
    // Exercises a pipeline with a quoted blank as the field separator: awk prints the first field,
    // 12345.67, and the stream is closed with the matching shell_pclose.
    FILE* fp = platform::shell_popen("cat /proc/uptime | awk -F ' ' '{print $1}'");
    ASSERT_NE(fp, nullptr);
    char buf[64] = {};
    ASSERT_NE(fgets(buf, sizeof buf, fp), nullptr);
    EXPECT_EQ(platform::shell_pclose(fp), 0);
    EXPECT_STREQ(buf, "12345.67\n");

    EXPECT_EQ(platform::shell_system("rm -rf /iot/log/*"), 0);
    EXPECT_FALSE(box.exists("/iot/log/20260101"));
    // The star took the content of the directory and left the directory itself.
    EXPECT_TRUE(box.exists("/iot/log"));

    // A removal of the root itself is refused before anything runs.
    EXPECT_EQ(platform::shell_system("rm -rf /iot/.."), -1);
    EXPECT_TRUE(box.exists("/iot/log"));
    EXPECT_TRUE(box.exists("/proc/uptime"));

    const std::string escape = "rm -rf /../" + outside.filename().string();
    EXPECT_EQ(platform::shell_system(escape.c_str()), 0);  // maps to <root>/<name>, which does not exist
    // The file beside the sandbox is intact, although the command named its directory by way of
    // "..".
    EXPECT_EQ(velora_test::read_file((outside / "keep.txt").string()), "keep");
    // This directory lies next to the sandbox and not in it, so the test removes it itself.
    fs::remove_all(outside);
}

TEST(Shell, RefusedCommandIsNotRunAndItsReasonIsPrinted) {
    Sandbox box;
    auto r = velora_test::run_in_child([&] {
        // Expectations that fail inside the child do not reach the parent's result. They are
        // passed on through the exit status below.
        EXPECT_EQ(platform::shell_system("echo pwned > marker.txt"), -1);
        EXPECT_EQ(platform::shell_popen("reboot -f"), nullptr);
        // _exit does not flush stdio buffers, so the refusal text could be lost without this.
        fflush(stdout);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_NE(r.output.find("refused shell command [reboot -f]: program not allowed: reboot"), std::string::npos)
        << r.output;
    // The refused redirection named a relative path, which would have ended up in the test's
    // working directory.
    EXPECT_FALSE(fs::exists("marker.txt"));
}

TEST(Shell, PlatformProgramsRunAsTheSimulatorsStubs) {
    Sandbox box;
    // The stub appends its arguments to a log below VELORA_ROOT, so the test can see that it was
    // run, and with which words, instead of the host's ip.
    box.write("/sim/bin/ip", "#!/bin/sh\necho \"ip $*\" >> \"$VELORA_ROOT/sim/commands.log\"\n");
    // A freshly written file need not be executable, and the shell could not start the stub
    // without that permission.
    fs::permissions(box.path("/sim/bin/ip"), fs::perms::owner_all);
    EXPECT_EQ(platform::shell_system("ip route del default"), 0);
    EXPECT_EQ(box.read("/sim/commands.log"), "ip route del default\n");
}
