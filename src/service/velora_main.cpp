#include "service/velora_main.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ble/usart_mcu_handle.h"
#include "bikebus/bike_hooks.h"
#include "bikebus/usart_lock_handle.h"
#include "bikebus/usart_lock_handle_state.h"
#include "ble/bt_security.h"
#include "cellular/lte_handle.h"
#include "cellular/nv_handle.h"
#include "cloud/mqtt_handle.h"
#include "cloud/rx820_handle.h"
#include "cloud/zirko_handle.h"
#include "cloud/zirko_handle_ota.h"
#include "config/iot_config.h"
#include "factory/factory_test.h"
#include "factory/usart_ecu_handle.h"
#include "motion/sensor_handle.h"
#include "platform/system_actions.h"
#include "power/lpm_handle.h"
#include "service/iot_common.h"
#include "service/iotsdk_main.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"
#include "update/zirko_opencpu.h"
#include "update/zirko_trial.h"

namespace {

// A library on trial proves itself online; one that does not is left by a restart.
void trial_restart() { reboot_system_now(); }
constexpr trial_link_t kTrialLink{get_iot_online_status, post_rollback_report, trial_restart};

// A restart of an update or a server change waits for the end of a ride.
int bike_is_on() { return get_BikeOnStatus(); }
// Moving: the motor or the rider puts power in (the bike state), or the motion thread felt movement.
int bike_is_moving() {
    if (get_ebike_move_status() == 1) return 1;
    const mc_info_t motor = bike_records().motor;
    return motor.motor_power > 0 || motor.rider_power > 0 ? 1 : 0;
}
constexpr restart_guard_t kRestartGuard{bike_is_on, bike_is_moving, get_safe_restart_minutes};

struct Core {
    int lib_load_velora_name_type = LIB_UNKNOWN;
    int initialised = 0;  // set at the end of start-up; nothing reads it
};
Core core;

constexpr int kMaxFrames = 20;
constexpr size_t kAuthBytes = 128;

// The crash handler makes only async-signal-safe calls: no stdio, no allocation, no time-zone
// lookup. The local-time offset is therefore taken when the handler is installed.
std::atomic<long> crash_utc_offset_s{0};

// Appends to the crash log with plain write(2) calls.
class CrashLog {
public:
    CrashLog() {
        const std::string& root = platform::sandbox_root();  // read once, long before any crash
        const size_t tail = strlen(kCrashLogPath);
        if (root.empty() || root.size() + tail >= path_.size()) return;
        memcpy(path_.data(), root.data(), root.size());
        memcpy(path_.data() + root.size(), kCrashLogPath, tail + 1);
        fd_ = open(path_.data(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    ~CrashLog() {
        if (fd_ >= 0) close(fd_);
    }
    CrashLog(const CrashLog&) = delete;
    CrashLog& operator=(const CrashLog&) = delete;

    int fd() const { return fd_; }

    void put(std::string_view text) {
        while (fd_ >= 0 && !text.empty()) {
            const ssize_t n = write(fd_, text.data(), text.size());
            if (n <= 0) return;
            text.remove_prefix(static_cast<size_t>(n));
        }
    }

    void put_number(long v, int width = 0, char pad = ' ') {
        std::array<char, 24> digits{};
        size_t i = digits.size();
        const bool negative = v < 0;
        unsigned long u = negative ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            digits[--i] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (negative) digits[--i] = '-';
        while (static_cast<int>(digits.size() - i) < width && i > 0) digits[--i] = pad;
        put({digits.data() + i, digits.size() - i});
    }

    // The same text as ctime(): "Thu Jan 15 08:00:00 2027\n".
    void put_ctime(time_t t) {
        static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const long long local = static_cast<long long>(t) + crash_utc_offset_s.load(std::memory_order_relaxed);
        long long days = local / 86400;
        long long secs = local % 86400;
        if (secs < 0) {
            secs += 86400;
            --days;
        }
        // Civil date from a day count (proleptic Gregorian calendar).
        const long long z = days + 719468;
        const long long era = (z >= 0 ? z : z - 146096) / 146097;
        const long long doe = z - era * 146097;
        const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const long long mp = (5 * doy + 2) / 153;
        const long long day = doy - (153 * mp + 2) / 5 + 1;
        const long long month = mp < 10 ? mp + 3 : mp - 9;
        const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
        put(kDays[static_cast<size_t>(((days % 7) + 11) % 7)]);
        put(" ");
        put(kMonths[static_cast<size_t>(month - 1)]);
        put_number(static_cast<long>(day), 3);
        put(" ");
        put_number(static_cast<long>(secs / 3600), 2, '0');
        put(":");
        put_number(static_cast<long>(secs / 60 % 60), 2, '0');
        put(":");
        put_number(static_cast<long>(secs % 60), 2, '0');
        put(" ");
        put_number(static_cast<long>(year));
        put("\n");
    }

private:
    std::array<char, PATH_MAX> path_{};
    int fd_ = -1;
};

void install_segv_handler() {
    // What the handler cannot do safely later: the time-zone offset, and the first backtrace call,
    // which loads the unwinder.
    const time_t now = platform::clock::now();
    tm local{};
    if (platform::clock::local(now, &local)) crash_utc_offset_s.store(local.tm_gmtoff, std::memory_order_relaxed);
    std::array<void*, 1> warm{};
    backtrace(warm.data(), static_cast<int>(warm.size()));

    struct sigaction sa {};
    sa.sa_sigaction = sigsegv_handler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
}

// The bike bus's calls upwards: the phone relay and BLE line, the power lines, the updates a bus
// command starts and the events the cloud publishes.
void install_layer_hooks() {
    BikeBusHooks bike;
    bike.relay_to_phone = router_ble_data;
    bike.post_to_phone = post_BlePackageProtocol;
    bike.send_to_ble = dev_send_to_bluetooth;
    bike.request_ble = request_mcu_data;
    bike.ble_key_line = notify_ble_ctl_key_line;
    bike.hub_lock_answer = catch_hub_lock_answer;
    bike.open_can_line = init_can_gpio;
    bike.close_can_line = close_can_gpio;
    bike.opencpu_upgrade = handle_opencpu_upgrade_task;
    bike.update_opencpu = handle_update_opencpu_task;
    bike.usb_update_ble = handle_usb_update_ble_task;
    bike.usb_update_gd = handle_usb_update_gd_task;
    bike.raise_event = post_iot_event_trigger_message;
    install_bike_bus_hooks(bike);
}

// Before any host call: a crash during loading is logged as well; the layers are wired before any
// thread starts.
__attribute__((constructor)) void at_library_load() {
    install_segv_handler();
    install_layer_hooks();
}

// The system actions run verbs of this table (the reload first resets the BLE chip). Installed here,
// not with the other upward calls, so that only programs holding the start-up take its load hook.
const bool kVerbsInstalled = (system_execute_command.install(execute_command), true);

void init_delay() {
    iot_set_measure_gsensor(1, 10, 60);
    int level = 0, a = 10, b = 60;
    iot_get_measure_gsensor(&level, &a, &b);
    printf("iot_get_measure_gsensor: %d - %d/%d/%d\n", 1, level, a, b);
}

void load_auth_data_from_file() {
    std::array<char, kAuthBytes> auth{};
    if (read_file2buf(kAuthFile, auth.data(), static_cast<int>(auth.size())) > 0)
        mlog(LOG_TRACE, "%d/%s  restore auth from file\r\n", __LINE__, __func__);
}

[[noreturn]] void calibration_hold() {
    for (;;) {
        platform::clock::sleep_s(1);
        printf(" \r\n----------lte calibration ...\r");
        fflush(stdout);
    }
}

// ---- execute_command ------------------------------------------------------------------------

int cmd_execute_start(const char*) {
    printf("%d/%s -----------------\r\n", 200, "execute_command");
    printf("%d/%s -----------------\r\n", 201, "execute_command");
    return 1;
}
int cmd_force_disconnect_bt(const char*) { return disconnect_bt_device(); }
int cmd_force_reboot_bt(const char*) { return reboot_bt_device(); }
int cmd_app_init_success(const char*) {
    app_init_success();
    return 1;
}

// "set_imei" and one separator, then the number; a shorter verb has no number.
int cmd_set_imei(const char* verb) {
    constexpr size_t kNumberAt = sizeof("set_imei");  // the verb's 8 letters and one separator
    size_t len = strlen(verb);
    return set_imei(verb + (len < kNumberAt ? len : kNumberAt));
}

struct Verb {
    std::string_view name;
    bool prefix;  // compare only the name's length
    int (*run)(const char* verb);
};

constexpr std::array kVerbs{
    Verb{"execute_start", false, cmd_execute_start},
    Verb{"force_disconnect_bt", false, cmd_force_disconnect_bt},
    Verb{"force_reboot_bt", false, cmd_force_reboot_bt},
    Verb{"app_init_success", false, cmd_app_init_success},
    Verb{"set_imei", true, cmd_set_imei},
};

constexpr bool unique_verbs() {
    for (size_t i = 0; i < kVerbs.size(); ++i)
        for (size_t j = i + 1; j < kVerbs.size(); ++j)
            if (kVerbs[i].name == kVerbs[j].name) return false;
    return true;
}
static_assert(unique_verbs(), "execute_command verbs must be unique");

}  // namespace

int classify_lib_path(const char* path) {
    if (!path) return LIB_UNKNOWN;
    if (strncmp(path, "/iot/lib/libVelora.so", 21) == 0) return LIB_VELORA;
    if (strncmp(path, "/iot/lib/libVeloraEx.so", 23) == 0) return LIB_VELORA_EX;
    return LIB_UNKNOWN;
}

int get_lib_load_velora_name_type() { return core.lib_load_velora_name_type; }

void call_iotmain(const char* path) {
    // Console lines show up as they are printed, also when the launcher's output is a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!platform::environment_ready()) exit(platform::kExitNoSandbox);

    core.lib_load_velora_name_type = LIB_UNKNOWN;
    if (!path) {
        puts("call_iotmain error .");
        exit(0);
    }
    core.lib_load_velora_name_type = classify_lib_path(path);
    printf("Runing lib:%s,nt[%d]\n", path, core.lib_load_velora_name_type);
    start_library_trial(path, &kTrialLink);
    set_restart_guard(&kRestartGuard);

    dev_opencpu_register(&dev_opencpu);
    dev_mqtt_recv_register(dev_yun_recv_handler);
    dev_GD32_recv_register(dev_GD32_recv_handler);
    dev_ECU_recv_register(dev_ECU_recv_handler);
    dev_bluetooth_recv_register(dev_bluetooth_recv_handler);
    dev_opencpu_init();
    supervision_loop();
}

bool supervision_counter_step(int& counter) {
    if (++counter > kCleanupPasses) {
        counter = 0;
        return true;
    }
    return false;
}

void supervision_loop() {
    int counter = 1;
    for (;;) {
        check_sys_status();
        check_lte_network();
        check_mqtt_connected();
        check_lowPower();
        check_disk_statfs();
        platform::clock::sleep_s(1);
        if (supervision_counter_step(counter)) clean_dir_log();
    }
}

int all_init() {
    printf("IoT Version:%s\r\nLoad ...\r\n", kVersionString);
    mLogInit(LOG_TRACE, LOG_TYPE_CONSOLE);
    mLogInit(LOG_TRACE, LOG_TYPE_FILE);
    iot_log_init(LOG_TRACE, LOG_TYPE_FILE);
    init_iotsdk();
    factory_test_init();
    init_iotconfig();
    init_zirko_handle();
    if (get_lte_ftm_mode() == 1) calibration_hold();
    init_platform_sig();
    init_lte_common();
    init_lte();
    init_mqtt();
    init_rx820x();
    load_sntp();
    init_delay();
    core.initialised = 1;
    clean_dir_log();
    load_auth_data_from_file();
    load_sn_info();
    load_csq();
    check_default_nv();
    disable_oom_score_adj();
    execute_command("app_init_success");
    return 0;
}

int execute_command(const char* verb) {
    if (!verb) return 0;
    for (const auto& v : kVerbs) {
        bool match = v.prefix ? strncmp(verb, v.name.data(), v.name.size()) == 0 : v.name == verb;
        if (match) return v.run(verb);
    }
    return 0;
}

void init_platform_sig() {
    install_segv_handler();
    signal(SIGTERM, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGUSR1, SignalUser_Handle);
    signal(SIGUSR2, SignalUser_Handle);
}

void SignalUser_Handle(int sig) {
    printf("%d%s sig_num:%d\n", 136, "SignalUser_Handle", sig);
    if (sig == SIGUSR2) {
        mLogInit(LOG_TRACE, LOG_TYPE_OFF);
        iot_log_init(LOG_TRACE, LOG_TYPE_OFF);
    }
}

void sigsegv_handler(int, siginfo_t*, void*) {
    {
        CrashLog log;
        const time_t now = platform::clock::now();
        log.put("\n--- ");
        log.put(kVersionString);
        log.put(" ---\n");
        log.put_ctime(now);
        log.put(" --- ");
        log.put_number(static_cast<long>(now));
        log.put(" \n--- sigsegv_handler ---entry---\n");
        // Which thread crashed: every service thread carries a name.
        std::array<char, kThreadNameMax + 1> thread{};
        this_thread_name(thread.data(), thread.size());
        log.put("--- thread ");
        log.put(thread.data());
        log.put(" ---\n");
        std::array<void*, kMaxFrames> frames{};
        const int count = backtrace(frames.data(), kMaxFrames);
        if (log.fd() >= 0) backtrace_symbols_fd(frames.data(), count, log.fd());  // one line per frame
        log.put("--- sigsegv_handler ---end---\n");
    }
    _exit(platform::kExitCrash);
}

int mlog_seg(int header, const char* fmt, ...) {
    FILE* fp = fopen(platform::target_path(kCrashLogPath).c_str(), "a");
    if (!fp) return 0;
    if (header > 0) {
        time_t now = platform::clock::now();
        char when[32] = "";
        ctime_r(&now, when);
        fprintf(fp, "\n--- %s ---\n%s --- %ld \n", kVersionString, when, static_cast<long>(now));
    }
    va_list ap;
    va_start(ap, fmt);
    vfprintf(fp, fmt, ap);
    va_end(ap);
    fclose(fp);
    return 1;
}

void disable_oom_score_adj() {
    char cmd[64];
    snprintf(cmd, sizeof cmd, "echo '-17' > /proc/%d/oom_adj", static_cast<int>(getpid()));
    platform::shell_system(cmd);
}
