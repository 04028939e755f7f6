// Modem NV provisioning: at every start a thread reads the modem items the box depends on over the
// AT channel, rewrites those that differ, and reboots once when a rewrite needs a restart.
#include "cellular/nv_handle.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "cellular/lte_handle.h"
#include "config/iot_config.h"
#include "platform/system_actions.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"

namespace {

constexpr size_t kNvReply = 512;
constexpr size_t kCgdcontReply = 688;
constexpr size_t kCmdBuf = 128;
constexpr size_t kMinReply = 2;
constexpr int kRewrites = 3;
constexpr int kStepAttempts = 4;
constexpr int kCommonPasses = 3;
constexpr int kMaxContexts = 8;
constexpr size_t kContextStep = 11;  // the next search starts this far after a match
constexpr size_t kTestCharAt = 26;   // the 27th reply character of the factory items
constexpr unsigned kStartDelayS = 5;
constexpr unsigned kAfterWriteS = 3;
constexpr unsigned kAfterBadReadS = 2;
constexpr unsigned kRetryS = 1;
constexpr unsigned kCgdcontSettleS = 4;

constexpr int kAlreadyRight = 2;
constexpr int kRewritten = 1;
constexpr int kUnreadable = 0;

constexpr const char* kUeUsageRead = "at+efsrw=0,0,\"/nv/item_files/modem/mmode/ue_usage_setting\"\r\n";
constexpr const char* kImsRead = "at+efsrw=0,0,\"/nv/item_files/ims/IMS_enable\"\r\n";

struct NvItem {
    const char* label;  // names the item in the console lines
    const char* read;
    const char* marker;
    const char* write;
    size_t first_limit;   // the first reply must be longer than this
    size_t reread_limit;  // and so must a re-read
    int rewritten;        // result after the rewrite attempts
    unsigned first_wait_s;
};

constexpr NvItem kPsOnly{"PSOnly", "at+nvrw=0,850\r\n", "VRW:\"0001", "at+nvrw=1,850,\"0001\"\r\n", 15, 15, kRewritten, 0};
constexpr NvItem kPsCs{"PSCS", "at+nvrw=0,850\r\n", "VRW:\"0002", "at+nvrw=1,850,\"0002\"\r\n", 15, 5, kRewritten, 0};
constexpr NvItem kUeUsageData{"UeUsage", kUeUsageRead, "EFSRW:01",
                              "at+efsrw=1,0,\"/nv/item_files/modem/mmode/ue_usage_setting\",\"01\"\r\n", 5, 5, kRewritten, 0};
constexpr NvItem kUeUsageVoice{"UeUsage", kUeUsageRead, "EFSRW:00",
                               "at+efsrw=1,0,\"/nv/item_files/modem/mmode/ue_usage_setting\",\"00\"\r\n", 5, 5, kRewritten, 0};
constexpr NvItem kImsOff{"IMS", kImsRead, "EFSRW:00", "at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"00\"\r\n", 5, 5,
                         kRewritten, 0};
constexpr NvItem kImsOn{"IMS", kImsRead, "EFSRW:01", "at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"01\"\r\n", 5, 5,
                        kRewritten, 0};
// The GNSS item takes effect without a restart: a rewrite still reports 2.
constexpr NvItem kGpsLdm{"GpsLdm", "at+nvrw=0,5596\r\n", "VRW:\"0000", "at+nvrw=1,5596,\"0000\"\r\n", 15, 15, kAlreadyRight, 1};

using Reply = std::array<char, kNvReply>;

size_t send_at(const char* cmd, Reply& reply) {
    reply.fill('\0');
    exec_at(cmd, reply.data(), static_cast<int>(reply.size()));
    return strlen(reply.data());
}

void sleep_s(unsigned s) { platform::clock::sleep_s(s); }

int check_item(const NvItem& item, const char* caller) {
    if (item.first_wait_s) sleep_s(item.first_wait_s);
    Reply reply{};
    size_t len = send_at(item.read, reply);
    if (len < kMinReply) {
        printf("%d/%s failed\n", __LINE__, caller);
        return kUnreadable;
    }
    if (len <= item.first_limit) {
        printf("%d/%s[%s]\n", __LINE__, caller, reply.data());
        return kUnreadable;
    }
    if (strstr(reply.data(), item.marker)) {
        printf("%d/%s %s ok .\n", __LINE__, caller, item.label);
        return kAlreadyRight;
    }
    printf("set NV %s [%s]\n", item.label, reply.data());
    for (int attempt = 1; attempt <= kRewrites; ++attempt) {
        send_at(item.write, reply);
        sleep_s(kAfterWriteS);
        len = send_at(item.read, reply);
        if (len < kMinReply) {
            printf("%d/%s failed\n", __LINE__, caller);
            sleep_s(kAfterBadReadS);
        } else if (len <= item.reread_limit) {
            printf("%d/%s[%s]\n", __LINE__, caller, reply.data());
            sleep_s(kAfterBadReadS);
        } else if (strstr(reply.data(), item.marker)) {
            printf("%d/%s %s ok .\n", __LINE__, caller, item.label);
            break;
        } else {
            printf("%d/%s %s reset %d\n", __LINE__, caller, item.label, attempt);
        }
    }
    printf("set NV %s \n", item.label);
    return item.rewritten;
}

// The general form: up to three passes of read, compare and write.
struct CommonForm {
    const char* read;          // format with the item
    const char* first_marker;  // format with the value, first read
    const char* marker;        // format with the value, later reads
    const char* write;         // format with the item and the value
};
constexpr CommonForm kNvForm{"at+nvrw=0,%s\r\n", "VRW:\"%s", "VRW:\"%s", "at+nvrw=1,%s,\"%s\"\r\n"};
constexpr CommonForm kEfsForm{"at+efsrw=0,0,\"%s\"\r\n", "FSRW:%s", "SRW:%s", "at+efsrw=1,0,\"%s\",\"%s\"\r\n"};

std::string format(const char* fmt, const char* a, const char* b = nullptr) {
    std::array<char, kCmdBuf> buf{};
    snprintf(buf.data(), buf.size(), fmt, a, b);
    return buf.data();
}

int check_common(const CommonForm& form, const char* item, const char* value, const char* caller) {
    if (!item || !value) return kUnreadable;
    const std::string read = format(form.read, item);
    const std::string write = format(form.write, item, value);
    Reply reply{};
    for (int pass = 0; pass < kCommonPasses; ++pass) {
        sleep_s(kRetryS);
        if (send_at(read.c_str(), reply) < kMinReply) {
            sleep_s(kAfterBadReadS);
            continue;
        }
        const std::string marker = format(pass == 0 ? form.first_marker : form.marker, value);
        if (strstr(reply.data(), marker.c_str())) {
            printf("%d/%s  ok .\n", __LINE__, caller);
            return pass == 0 ? kAlreadyRight : kRewritten;
        }
        send_at(write.c_str(), reply);
        sleep_s(kAfterWriteS);
    }
    printf("set NV %s failed.\n", item);
    return kUnreadable;
}

// The 27th character of a factory item's reply; '\0' when the reply is too short.
char read_test_char(const char* cmd) {
    Reply reply{};
    return send_at(cmd, reply) > kTestCharAt ? reply[kTestCharAt] : '\0';
}

// Board tests: the first reply long enough decides.
int read_board_test(const char* cmd) {
    for (int attempt = 0; attempt < kCommonPasses; ++attempt) {
        if (attempt > 0) sleep_s(kRetryS);
        char c = read_test_char(cmd);
        if (c != '\0') return c == '1' ? 1 : 0;
    }
    return 0;
}

// One step of the check thread: up to four tries until the item reads right.
int repeat_step(int (*check)(), const char* ok_line) {
    int ret = kUnreadable;
    for (int i = 0; i < kStepAttempts; ++i) {
        ret = check();
        if (ret == kAlreadyRight) {
            puts(ok_line);
            return ret;
        }
        sleep_s(kRetryS);
    }
    return ret;
}

void* nv_check_loop(void*) {
    sleep_s(kStartDelayS);
    repeat_step(check_nvburs, " re check_nvburs ok.");

    for (int i = 0; i < kStepAttempts; ++i) {
        int ret = check_cgdcont();
        if (ret == kAlreadyRight) {
            puts(" re check_cgdcont ok.");
            break;
        }
        if (ret == kRewritten) {
            // The corrected list takes effect only after a restart; the later items wait for it.
            mlog(LOG_ERROR, "%d/%s modify NV cgdcont rebooted.\n", __LINE__, __func__);
            reboot_system();
            return nullptr;
        }
        sleep_s(kRetryS);
    }

    check_gps_ldm();
    if (!get_enable_check_nv()) {
        puts("check NV Flag zero, don't need check NV.");
        return nullptr;
    }

    struct Step {
        int (*check)();
        const char* ok_line;
    };
    constexpr std::array kSteps{
        Step{check_ps, " re check_ps ok."},
        Step{check_data_qos, " re check_data_qos ok."},
        Step{disable_ims, " re check_ims ok."},
    };
    bool reboot = false;
    for (const Step& step : kSteps) {
        for (int i = 0; i < kStepAttempts; ++i) {
            int ret = step.check();
            if (ret == kAlreadyRight) {
                puts(step.ok_line);
                break;
            }
            sleep_s(kRetryS);
            if (ret == kRewritten) reboot = true;
        }
    }
    if (reboot) {
        puts("set NV reboot system.");
        reboot_system();
    } else {
        puts("check  NV success, don't need reboot system.");
    }
    return nullptr;
}

}  // namespace

pthread_t check_default_nv() { return start_detached_thread("nv-check", nv_check_loop); }

int check_ps() { return check_item(kPsOnly, __func__); }
int check_data_qos() { return check_item(kUeUsageData, __func__); }
int disable_ims() { return check_item(kImsOff, __func__); }
int check_gps_ldm() { return check_item(kGpsLdm, __func__); }
int enable_ps() { return check_item(kPsCs, __func__); }
int enable_data_qos() { return check_item(kUeUsageVoice, __func__); }
int enable_ims() { return check_item(kImsOn, __func__); }

int check_nvburs() {
    Reply reply{};
    size_t len = send_at("at+nvburs=2\r\n", reply);
    if (strstr(reply.data(), "nvburs: 0")) return kAlreadyRight;
    if (len <= 5) return kUnreadable;
    printf("%s need NV nvburs.\n", __func__);
    send_at("at+nvburs=0\r\n", reply);
    sleep_s(kAfterWriteS);
    printf("set NV nvburs=0 %s \n", reply.data());
    return kRewritten;
}

int cgdcont_duplicate(std::string_view reply) {
    size_t from = 0;
    for (int n = 1; n <= kMaxContexts; ++n) {
        const std::string key = "+CGDCONT: " + std::to_string(n) + ",";
        size_t at = reply.find(key, from);
        if (at == std::string_view::npos) return 0;
        from = at + kContextStep;
        if (reply.find(key, from) != std::string_view::npos) return n + 1;
    }
    return 0;
}

int check_cgdcont() {
    constexpr std::string_view kQuery = "at+cgdcont?\r\n";
    std::array<char, kCgdcontReply> reply{};
    exec_at(kQuery.data(), reply.data(), static_cast<int>(reply.size()));
    // The echo alone is no answer: a modem that answers after the wait has not listed its contexts,
    // and taking that for a list in order would check the other items before the correction's reboot.
    std::string_view answer(reply.data());
    if (answer.starts_with(kQuery)) answer.remove_prefix(kQuery.size());
    if (answer.size() < kMinReply) {
        printf("%d/%s failed\n", __LINE__, __func__);
        return kUnreadable;
    }
    int context = cgdcont_duplicate(reply.data());
    if (context == 0) {
        printf("%d/%s check list success\n", __LINE__, __func__);
        return kAlreadyRight;
    }
    std::array<char, kCmdBuf> cmd{};
    snprintf(cmd.data(), cmd.size(), "at+cgdcont=%d\r\n", context);
    Reply ignored{};
    send_at(cmd.data(), ignored);
    printf("%s ----check failed,call [%s]--- \r\n", __func__, cmd.data());
    sleep_s(kCgdcontSettleS);
    return kRewritten;
}

int check_nv_common(const char* item, const char* value) { return check_common(kNvForm, item, value, __func__); }
int check_efs_common(const char* path, const char* value) { return check_common(kEfsForm, path, value, __func__); }

int check_lte_calibration() {
    for (int attempt = 0; attempt < kCommonPasses; ++attempt) {
        if (attempt > 0) sleep_s(kRetryS);
        char c = read_test_char("at+nvrw=0,50003\r\n");
        if (c == '1' || c == 'F') return 1;
        if (c == '0') return 0;
    }
    return 0;
}

int check_PCBA_test1() { return read_board_test("at+nvrw=0,50004\r\n"); }
int check_PCBA_test2() { return read_board_test("at+nvrw=0,50005\r\n"); }
