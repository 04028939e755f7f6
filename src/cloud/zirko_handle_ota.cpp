// OTA jobs: the cloud names a target and a download URL; the job downloads the image into the
// target's file, runs the target's update procedure and answers with one result byte. Every job
// runs on the update worker, one at a time, with the bike bus in update mode; an order that comes
// while one runs is answered 0 at once.
#include "cloud/zirko_handle_ota.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ble/usart_mcu_handle.h"
#include "cellular/lte_handle.h"
#include "cloud/mqtt_handle.h"
#include "cloud/zirko_handle.h"
#include "cloud/zirko_records.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "platform/system_actions.h"
#include "serial/bus_frame.h"
#include "serial/message_ids.h"
#include "support/communication_mode.h"
#include "support/device_api.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"
#include "update/http_get.h"
#include "update/image_bounds.h"
#include "update/image_signature.h"
#include "update/rx820_uart_dfu.h"
#include "update/update_check.h"
#include "update/zirko_display.h"
#include "update/zirko_ecu.h"
#include "update/zirko_lock.h"
#include "update/zirko_opencpu.h"
#include "update/zirko_trial.h"

namespace {

constexpr int kImeiMin = 10;
constexpr int kImeiBuf = 64;
constexpr int kTopicBuf = 128;
// The window is tested only after a failed post and its one second pause. With posts that fail at
// once, tries start at about 0, 1, 2 and 3 seconds and the loop ends at 4; a slow post can run
// past the window.
constexpr unsigned kPublishWindowMs = 4000;  // the answer is retried this long, then dropped
constexpr unsigned kAnswerHandOverMs = 2000;
constexpr int kProcedureRuns = 3;
constexpr unsigned kUsbGdSettleS = 5;

constexpr const char* kBlePort = "ttyHSL2";
constexpr const char* kBlePackage = "/iot/conf/ble_dfu_package.zip";
constexpr const char* kGd32Hex = "/iot/conf/GD32.hex";

void restart_module() { reboot_system_when_safe("update", 0); }
constexpr ota_link_t kDefaultLink{get_modem_imei, restart_module};
// Holds a pointer, not a copy: a link installed through `set_ota_link` must outlive every job that
// may still read it. The worker and other threads load it at each use, so a change takes effect at
// the next IMEI read or restart.
std::atomic<const ota_link_t*> link_{&kDefaultLink};

// Scope guard for the update mode. The destructor sets NORMAL rather than the mode found on entry,
// so guards must not be nested. Copying is off because the copy's destructor would end the mode
// early.
class UpdateMode {
public:
    UpdateMode() { set_communication_mode(CommunicationMode::UPDATE); }
    ~UpdateMode() { set_communication_mode(CommunicationMode::NORMAL); }
    UpdateMode(const UpdateMode&) = delete;
    UpdateMode& operator=(const UpdateMode&) = delete;
};

// The reader's return code is ignored: the buffer starts zeroed, so a read that writes nothing
// gives an empty string, which callers refuse through `kImeiMin`. The reader gets no size and must
// stay within `kImeiBuf` bytes; the last byte is forced to zero so the string ends.
std::string read_imei() {
    std::array<char, kImeiBuf> imei{};
    link_.load()->get_modem_imei(imei.data());
    imei.back() = '\0';
    return imei.data();
}

// Runs `procedure` up to three times, a second apart, until it succeeds.
int run_procedure(int (*procedure)()) {
    // Only a return of exactly 1 counts as success. The pause also follows the last failed run, so
    // a complete failure takes at least three seconds on top of the runs themselves.
    for (int run = 0; run < kProcedureRuns; ++run) {
        if (procedure() == 1) return 1;
        platform::clock::sleep_s(1);
    }
    return 0;
}

// The key line request goes to the BLE chip: asked twice before giving up.
bool key_line(int v) { return notify_ble_ctl_key_line(v) == 1 || notify_ble_ctl_key_line(v) == 1; }

// ---- download files and the work after the download ---------------------------------------------

using Model = std::optional<uint8_t>;

// The same table `velora-cloud ota --check` reads.
const char* mc_file(Model m) { return update_subject(static_cast<uint8_t>(OtaTarget::MC), m.value_or(0))->file; }
const char* display_file(Model m) { return update_subject(static_cast<uint8_t>(OtaTarget::DISPLAY), m.value_or(0))->file; }
const char* opencpu_file(Model) { return choose_library_file(); }
const char* ble_file(Model) { return kBlePackage; }
const char* gd32_file(Model) { return kGd32Hex; }

// The image is deleted whatever the result, so a repeated order downloads it again. `opencpu_work`
// differs: its file is the library the setting will name and has to stay.
int mc_work(Model m, const char* file) {
    printf("## ready_to_upgrade \r");
    const int r = handle_ota_motor_task(m.value_or(0));
    printf("ota_motor_end = %d \r\n", r);
    remove_file(file);
    return r;
}
int display_work(Model m, const char* file) {
    printf("## ready_to_upgrade \r");
    const int r = handle_ota_diaplay_task(m.value_or(0));
    printf("ota_display_end = %d \r\n", r);
    remove_file(file);
    return r;
}
// The new library must be one the launcher can load before the setting names it.
int opencpu_work(Model, const char* file) { return switch_library(file); }
int ble_work(Model, const char* file) {
    const int r = handle_ota_ble_task();
    printf("ota_ble_end = %d \r\n", r);
    remove_file(file);
    return r;
}
int gd32_work(Model, const char* file) {
    const int r = handle_ota_gd_task();
    printf("ota_gd_end = %d \r\n", r);
    remove_file(file);
    return r;
}

constexpr int links(UpdateLink a, UpdateLink b = UpdateLink::NONE) { return static_cast<int>(a) | static_cast<int>(b); }

// One row per target. `iot_ota_task_handle` picks the row by the target byte and claims `links`;
// the worker calls `handler`, which finds the same row again through `job_of` and passes it to
// `run_job`. That in turn uses `file`, `attempts` and `work`.
struct Job {
    OtaTarget target;
    const char* tag;
    // Bounds the download tries only; repeats of the update procedure are counted by
    // `kProcedureRuns`.
    int attempts;
    const char* (*file)(Model);
    // Returns 1 for success; `build_ota_response` turns any other value into 0.
    int (*work)(Model, const char* file);
    cloud_handler_t handler;
    int links;  // what the update holds while it runs
};

// The motor update also holds the BLE line: the BLE chip drives the key line around it.
constexpr std::array<Job, 5> kJobs{{
    {OtaTarget::MC, " ## OTA_MC \r", 3, mc_file, mc_work, handle_MC_ota_task,
     links(UpdateLink::BIKE_BUS, UpdateLink::BLE_LINE)},
    {OtaTarget::DISPLAY, " ## OTA_Display \r", 3, display_file, display_work, handle_Display_ota_task,
     links(UpdateLink::BIKE_BUS)},
    {OtaTarget::OPENCPU, " ## OTA_OPENCPU \r", 5, opencpu_file, opencpu_work, handle_openCPU_ota_task,
     links(UpdateLink::NONE)},
    {OtaTarget::BLE, " ## OTA_BLE \r", 3, ble_file, ble_work, handle_ble_ota_task, links(UpdateLink::BLE_LINE)},
    {OtaTarget::GD32, " ## OTA_GD32 \r", 3, gd32_file, gd32_work, handle_GD32_ota_task, links(UpdateLink::BIKE_BUS)},
}};

// `find_job` returns the first match, so a second row with the same target could never be reached.
// The check runs at compile time.
constexpr bool unique_targets() {
    for (size_t i = 0; i < kJobs.size(); ++i)
        for (size_t j = i + 1; j < kJobs.size(); ++j)
            if (kJobs[i].target == kJobs[j].target) return false;
    return true;
}
static_assert(unique_targets(), "OTA targets must be unique");

const Job* find_job(uint8_t target) {
    for (const Job& j : kJobs)
        if (static_cast<uint8_t>(j.target) == target) return &j;
    return nullptr;
}

// ---- one update at a time -------------------------------------------------------------------------

// The running update: its target in the low byte, the links it holds above; 0 when none runs.
// One word, so a reader never sees a target without its links.
std::atomic<int> running_{0};

constexpr int kLinkShift = 8;

// Succeeds only when the word is 0, in one atomic step, so of two callers racing for an idle
// device just one gets it. For example target 2 with link mask 1 stores 2 | (1 << 8) = 258;
// `running_target` reads back 2 and `update_busy_link` 1.
bool claim(uint8_t target, int held) {
    int idle = 0;
    return running_.compare_exchange_strong(idle, target | (held << kLinkShift));
}
// Clears the word without checking who set it, so only the holder of a successful claim may call
// this.
void release() { running_.store(0); }
// A caller that has just failed to claim may read 0 here, because the other update can end between
// the two steps. It is used for log texts, not for decisions.
int running_target() { return running_.load() & 0xFF; }

// Holds the claim for the life of a job or local task.
class Claimed {
public:
    Claimed(uint8_t target, int held) : held_(claim(target, held)) {}
    ~Claimed() {
        if (held_) release();
    }
    explicit operator bool() const { return held_; }
    Claimed(const Claimed&) = delete;
    Claimed& operator=(const Claimed&) = delete;

private:
    // Whether this object won the claim. Without it, the destructor of a refused local task would
    // free the claim of the update that is still running.
    bool held_;
};

// An accepted order, copied out of the cloud buffer the receive worker frees once it returns.
struct Order {
    // Points into the static `kJobs` table, so it needs no copy and stays valid on the worker
    // thread.
    const Job* job = nullptr;
    std::string id;
    std::vector<uint8_t> record;
};

// Carries orders from the receiving thread to the worker. One slot is enough because an order is
// put in only after a successful `claim`, and the worker empties the slot before it releases that
// claim.
struct UpdateWorker {
    std::mutex mutex;
    std::condition_variable cond;
    std::optional<Order> order;
    std::once_flag started;
};
// Never destroyed: the detached worker waits on its condition variable until the process ends, and
// destroying a condition variable with a waiter blocks the exit.
UpdateWorker& worker_ = *new UpdateWorker;

void update_worker_loop() {
    for (;;) {
        Order order;
        {
            std::unique_lock lock(worker_.mutex);
            // The predicate covers spurious wakeups and also an order stored before the worker
            // reached this wait, whose notification would otherwise be lost.
            worker_.cond.wait(lock, [] { return worker_.order.has_value(); });
            order = std::move(*worker_.order);
            // A moved-from optional still reports a value, so without the reset the predicate
            // would hold again and the loop would run the emptied order.
            worker_.order.reset();
        }
        {
            // The inner scope ends the update mode before the claim is released. Anyone who sees
            // the device idle, through `update_wait_idle` or a new claim, therefore finds this
            // job's mode already set back to NORMAL.
            UpdateMode mode;
            order.job->handler(order.id.c_str(), order.record.data(), static_cast<int>(order.record.size()));
        }
        release();
    }
}

void hand_to_worker(Order order) {
    // The thread is created with the first order and then serves all later ones; `call_once` keeps
    // concurrent callers from starting two.
    std::call_once(worker_.started, [] { start_detached_service_thread("ota-worker", update_worker_loop); });
    {
        std::lock_guard lock(worker_.mutex);
        worker_.order = std::move(order);
    }
    worker_.cond.notify_one();
}

// ---- the answer -----------------------------------------------------------------------------------

void publish_answer(const char* id, const uint8_t* record, int len, int result) {
    // Runs on the worker after a job, but on the caller's thread when an order is refused as busy,
    // so the retries below can hold up that caller for the length of the window.
    std::array<uint8_t, kOtaResponseSize> response{};
    int response_len = 0;
    build_ota_response(record, len, result, response.data(), &response_len);
    printf("hex_len = %d\r\n", response_len);
    printf(" id: %s \r\n", id);
    const std::string imei = read_imei();
    std::array<char, kTopicBuf> topic{};
    // The IMEI is part of the topic, so without a usable one there is nowhere to send the answer;
    // it is logged and dropped, and the job's result stays as it was.
    if (static_cast<int>(imei.size()) < kImeiMin ||
        make_topic(TopicKind::OTA_RESPONSE, imei.c_str(), id, topic.data(), static_cast<int>(topic.size())) < 0) {
        mlog(LOG_ERROR, " no response topic: IMEI get failed \r\n");
        return;
    }
    printf(" %d /%s : pub topic:%s\n", __LINE__, __func__, topic.data());
    const std::string text = record_to_hex({response.data(), static_cast<size_t>(response_len)});
    printf(" \r\n mqtt_post: %s \r\n", text.c_str());
    const uint64_t first = platform::clock::monotonic_ms();
    while (dev_mqtt_post(topic.data(), text.c_str(), static_cast<int>(text.size())) != 1) {
        printf(" \r\n mqtt_post failed \r");
        platform::clock::sleep_s(1);
        if (platform::clock::monotonic_ms() - first >= kPublishWindowMs) return;
    }
}

// ---- the common job -----------------------------------------------------------------------------

bool printable_url(std::string_view url) {
    // Spaces, control characters, DEL and bytes above ASCII are refused, whether `char` is signed
    // or not. A zero byte is refused too, so `c_str()` later passes on the whole URL and not just
    // its beginning.
    return std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// One file of a job: the image (with the bound of `bound_of`'s file when it is staged under
// another name), or the signature beside it when `signature`.
int download(const Job& job, const std::string& url, const char* file, bool signature = false,
             const char* bound_of = nullptr) {
    for (int attempt = 0; attempt < job.attempts; ++attempt) {
        // An attempt without a usable IMEI sends no request but still counts. `publish_answer`
        // needs the same minimum length to report the result.
        if (static_cast<int>(read_imei().size()) < kImeiMin) continue;
        std::array<char, kOtaHostMax + 1> host{};
        std::array<char, kOtaPathMax + 1> path{};
        int port = 0;
        // A URL that cannot be split fails every attempt alike.
        if (get_url_info(url.c_str(), host, &port, path) != 0) return 0;
        std::array<uint8_t, 16> digest{};
        // A body larger than the target takes is refused from its header.
        const size_t bound = max_image_bytes(bound_of ? bound_of : file);
        const int64_t max_bytes = bound > 0 ? static_cast<int64_t>(bound) : kHttpMaxBytesDefault;
        const int got = signature ? http_get(host.data(), port, path.data(), file, nullptr, kSignatureFileMax, 1)
                                  : http_get(host.data(), port, path.data(), file, digest.data(), max_bytes);
        if (got == 1) return 1;
        printf("## download failed \r");
        platform::clock::sleep_s(1);
    }
    return 0;
}

// With a provisioned key, a new library comes in beside its file and takes that file's place only
// with a valid signature: a refused one leaves both library files and the setting as they were.
int download_signed_library(const Job& job, const std::string& url, const char* file) {
    // Staging beside the target keeps both names in one directory, which lets the later rename
    // replace the library in a single step without copying.
    const std::string staged = std::string(file) + ".new";
    const std::string sig = std::string(file) + kSignatureSuffix;
    // The chain stops at the first failure, so the order matters: nothing is verified before both
    // files are complete, and the library check sees only an image whose signature matched. The
    // suffix added to the URL counts towards the length limits in `get_url_info`; an image URL
    // that just fits can fail here.
    int ok = download(job, url, staged.c_str(), false, file) == 1 &&
             download(job, url + kSignatureSuffix, sig.c_str(), true) == 1 &&
             verify_image_with_key_file(staged.c_str(), sig.c_str()) == 1 && check_library_image(staged.c_str()) == 1;
    if (ok) ok = rename(platform::target_path(staged.c_str()).c_str(), platform::target_path(file).c_str()) == 0;
    printf(ok ? "## signature ok \r\n" : "## signature refused \r\n");
    // After a successful rename the staged name no longer exists and this removal does nothing; on
    // any refusal it clears the leftover. The signature file goes in both cases.
    remove(platform::target_path(staged.c_str()).c_str());
    remove(platform::target_path(sig.c_str()).c_str());
    return ok;
}

// Front part of every handler, also called directly for orders without a URL. Little-endian
// fields: version in bytes 0 to 3, target in byte 8, URL length in bytes 9 and 10, so 0x2C 0x01
// there means 300. Once the length is nonzero, every path reaches `publish_answer`, with 0 unless
// download and work both succeeded.
int run_job(const Job& job, const char* id, const uint8_t* record, int len) {
    if (!record || len < kOtaRequestHeaderSize) return 0;
    id = id ? id : "";
    const auto in = std::span<const uint8_t>(record, static_cast<size_t>(len));
    const uint32_t version = get_le32(in, 0);
    const uint16_t n = get_le16(in, 9);
    printf("IoTVersion =%x \r\n", version);
    printf("TargetAddress =%d \r\n", in[8]);
    printf("dataValidLength =%d \r\n", n);
    if (n == 0) return printf(" ## body_len = 0 \r"), 0;

    ota_request_t req;
    int result = 0;
    if (n > kOtaUrlMax || !unpack_ota_request(in, req) || !printable_url(req.url)) {
        // Cut, the URL would name some other file.
        mlog(LOG_ERROR, " ## url of %d bytes refused \r\n", n);
    } else {
        printf("url_Info = %s \r\n", req.url.c_str());
        // For targets without a model the field is dropped, so whatever the record holds there
        // cannot influence the file or the procedure.
        const Model model = ota_target_has_model(in[8]) ? req.model : std::nullopt;
        if (ota_target_has_model(in[8])) printf("mcu_id[0] = %d \r\n", model.value_or(0));
        const char* file = job.file(model);
        const bool signed_image = job.target == OtaTarget::OPENCPU && image_key_provisioned();
        const int got = signed_image ? download_signed_library(job, req.url, file) : download(job, req.url, file);
        if (got == 1) result = job.work(model, file);
    }
    publish_answer(id, record, len, result);

    // Only a successful library switch restarts the module, and only after the answer was posted,
    // since a restart would cut off a message still on its way. The wait is bounded: after
    // `kAnswerHandOverMs` the restart goes ahead even if delivery is unconfirmed.
    if (job.target == OtaTarget::OPENCPU && result == 1) {
        set_systerm_backup(1);
        printf("ready to restart \r");
        if (!mqtt_wait_last_publish(kAnswerHandOverMs)) printf("the answer may not have left \r");
        platform::clock::sleep_s(1);
        link_.load()->restart_now();
    }
    return result;
}

// Dereferences without a check: the target must have a row in `kJobs`, as the five passed by the
// handlers below do.
const Job& job_of(OtaTarget t) { return *find_job(static_cast<uint8_t>(t)); }

void answer_gd32(uint8_t result) {
    std::array<uint8_t, kFrameOverhead + 1> frame{};
    const std::array<uint8_t, 1> data{result};
    const size_t n = build_bus_frame(NodeAddress::UPDATER, NodeAddress::BOX,
                                     MsgId::UPDATE, data, frame);
    dev_send_to_GD32(frame.data(), static_cast<int>(n));
}

// strtok's view of a text: the next run of characters not in `delims`, from `at` on.
std::string_view next_token(std::string_view s, size_t& at, std::string_view delims) {
    // Leading delimiters are skipped, so empty tokens never appear. For "ab//cd" with "/", the
    // first call returns "ab" and leaves `at` at 3; the second skips the other slash, returns "cd"
    // and leaves `at` at 6, the end. Unlike strtok, the text is not modified and the position
    // belongs to the caller.
    const size_t start = s.find_first_not_of(delims, at);
    if (start == std::string_view::npos) {
        at = s.size();
        return {};
    }
    size_t end = s.find_first_of(delims, start);
    if (end == std::string_view::npos) end = s.size();
    at = end < s.size() ? end + 1 : end;
    return s.substr(start, end - start);
}

bool copy_to(std::string_view text, std::span<char> out) {
    // Equal sizes fail as well, because the terminating zero needs a place. On failure `out` is
    // left untouched.
    if (text.size() >= out.size()) return false;
    std::copy(text.begin(), text.end(), out.begin());
    out[text.size()] = '\0';
    return true;
}

}  // namespace

// ---- entry points -----------------------------------------------------------------------------

void set_ota_link(const ota_link_t* link) { link_.store(link ? link : &kDefaultLink); }

// Splits the URL into scheme, host with optional port, and path. The first token is discarded
// unchecked, so the text must begin with a scheme. After the scheme, "//h:81/a/b" gives host "h",
// port 81 and path "/a/b"; without a port `kOtaDefaultPort` is used. Returns 0, or -1 with an
// empty host. `port` may already have been written when -1 is returned.
int get_url_info(const char* url, std::span<char, kOtaHostMax + 1> host, int* port,
                 std::span<char, kOtaPathMax + 1> path) {
    host[0] = '\0';
    path[0] = '\0';
    if (!url || !port) return -1;
    // Reads at most one character beyond the limit: enough to recognise a URL that is too long
    // without scanning it to its end.
    const std::string_view s(url, strnlen(url, kOtaUrlMax + 1));
    if (s.size() > static_cast<size_t>(kOtaUrlMax)) {
        mlog(LOG_ERROR, "url longer than %d characters refused\r\n", kOtaUrlMax);
        return -1;
    }
    size_t at = 0;
    next_token(s, at, ":/");  // the scheme
    const std::string_view host_port = next_token(s, at, "/");
    if (host_port.empty()) return -1;
    // `next_token` has already consumed the slash after the host, so `rest` lacks it and the path
    // gets it back below. With nothing after the host, the path stays an empty string rather than
    // "/".
    const std::string_view rest = s.substr(at);

    std::string_view name = host_port;
    *port = kOtaDefaultPort;
    if (const size_t colon = host_port.find(':'); colon != std::string_view::npos) {
        name = host_port.substr(0, colon);
        const std::string_view digits = host_port.substr(colon + 1);
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // The whole text after the first colon must be a number from 1 to 65535. An empty port,
        // "80x", "-1", "81:2", 0 and 65536 are all refused instead of falling back to the default.
        if (ec != std::errc() || end != digits.data() + digits.size() || v == 0 || v > 0xFFFF) {
            mlog(LOG_ERROR, "url port \"%.*s\" refused\r\n", static_cast<int>(digits.size()), digits.data());
            return -1;
        }
        *port = static_cast<int>(v);
    }
    if (name.empty()) return -1;
    if (!copy_to(name, host)) {
        mlog(LOG_ERROR, "url host longer than %d characters refused\r\n", kOtaHostMax);
        return -1;
    }
    if (!rest.empty()) {
        // The added slash counts towards the limit. Passing this test means `rest` and its
        // terminating zero fit in the remaining `kOtaPathMax` bytes, so the result of `copy_to`
        // below needs no check.
        if (rest.size() + 1 > static_cast<size_t>(kOtaPathMax)) {
            host[0] = '\0';
            mlog(LOG_ERROR, "url path longer than %d characters refused\r\n", kOtaPathMax);
            return -1;
        }
        path[0] = '/';
        copy_to(rest, path.subspan(1));
    }
    printf("port: %d\r\n", *port);
    printf("hostip: %s\r\n", host.data());
    printf("querybuf: %s\r\n", path.data());
    return 0;
}

// Echoes request bytes 4 to 7 and the target in byte 8, which is why nine bytes are the minimum.
// `out` must have room for `kOtaResponseSize` bytes. On bad arguments `*out_len` is 0, so a caller
// that ignores the return value sends no stale length.
int build_ota_response(const uint8_t* record, int record_len, int result, uint8_t* out, int* out_len) {
    if (out_len) *out_len = 0;
    if (!record || record_len < 9 || !out || !out_len) return 0;
    ota_response_t r;
    std::copy(record + 4, record + 8, r.request_bytes.begin());
    r.TargetAddress = record[8];
    r.result = static_cast<uint8_t>(result == 1 ? 1 : 0);
    *out_len = pack_ota_response(r, {out, static_cast<size_t>(kOtaResponseSize)});
    return *out_len == kOtaResponseSize ? 1 : 0;
}

// Returns 1 when the order was accepted, not when the update succeeded; the outcome travels in the
// published answer. Records that are too short or name an unknown target return 0 without any
// answer.
int iot_ota_task_handle(const char* id, const uint8_t* data, int len) {
    if (!data || len < kOtaRequestHeaderSize) return 0;
    const Job* job = find_job(data[8]);
    if (!job) return 0;
    printf("%s", job->tag);
    const auto in = std::span<const uint8_t>(data, static_cast<size_t>(len));
    // An order without a URL ends in its front part: no download, no answer, nothing to hold.
    if (get_le16(in, 9) == 0) return job->handler(id, data, len);
    // Needed before the order is built: constructing `std::string` from a null pointer is
    // undefined.
    id = id ? id : "";
    // Claimed here on the receiving thread rather than in the worker, so a second order is refused
    // at once instead of overwriting the waiting one. The worker releases the claim after the
    // handler returns.
    if (!claim(data[8], job->links)) {
        mlog(LOG_ERROR, " ## update of target %d running: order %s for target %d answered 0 \r\n", running_target(), id,
             data[8]);
        publish_answer(id, data, len, 0);
        return 0;
    }
    hand_to_worker(Order{job, id, std::vector<uint8_t>(data, data + len)});
    return 1;
}

// The link mask of the running update. Zero says that no link is held, which is not the same as
// idle; `update_wait_idle` tests the whole word for that.
int update_busy_link() { return running_.load() >> kLinkShift; }

// For commands that need a link: true means an update holds it and the caller should give up, and
// the refusal has been logged under the name `what`.
bool update_holds_link(UpdateLink link, const char* what) {
    if ((update_busy_link() & static_cast<int>(link)) == 0) return false;
    mlog(LOG_ERROR, " ## %s answered 0: update of target %d holds the %s \r\n", what ? what : "command",
         running_target(), link == UpdateLink::BLE_LINE ? "BLE line" : "bike bus");
    return true;
}

// Adds up its sleep steps instead of reading a clock, so the real wait is rounded up: a timeout of
// 50 sleeps three times, 60 ms, before returning 0. A timeout of 0 just tests. The 1 is a snapshot
// and reserves nothing; a new update may start right after it.
int update_wait_idle(unsigned timeout_ms) {
    constexpr unsigned kStepMs = 20;
    for (unsigned waited = 0; running_.load() != 0; waited += kStepMs) {
        if (waited >= timeout_ms) return 0;
        platform::clock::sleep_ms(kStepMs);
    }
    return 1;
}

int handle_MC_ota_task(const char* id, const uint8_t* r, int len) { return run_job(job_of(OtaTarget::MC), id, r, len); }
int handle_Display_ota_task(const char* id, const uint8_t* r, int len) {
    return run_job(job_of(OtaTarget::DISPLAY), id, r, len);
}
int handle_openCPU_ota_task(const char* id, const uint8_t* r, int len) {
    return run_job(job_of(OtaTarget::OPENCPU), id, r, len);
}
int handle_ble_ota_task(const char* id, const uint8_t* r, int len) { return run_job(job_of(OtaTarget::BLE), id, r, len); }
int handle_GD32_ota_task(const char* id, const uint8_t* r, int len) { return run_job(job_of(OtaTarget::GD32), id, r, len); }

// The key line is raised first; if that fails twice, nothing is opened or written and the answer
// is 0. Model 1 selects the RM72 pair and any other value, including the 0 used for a missing
// model, the controller pair. The same test must choose both the open call and the procedure.
int handle_ota_motor_task(int model) {
    if (!key_line(1)) {
        printf("## reset_key_line_failed \r");
        return 0;
    }
    if (model == 1)
        OnOpenRM72FirmwareButtonClick();
    else
        OnOpenControllerFirmwareButtonClick();
    printf("## prase_hex_firmware_OK \r");
    const int r = run_procedure(model == 1 ? Update_RM72_Firmware : Update_ZQ_Motor_Firmware);
    // Runs after a failed procedure too, so display master mode and the key line are restored
    // either way. A key line that cannot be lowered is only printed and does not change the
    // result.
    enable_display_master_mode();
    if (!key_line(0)) printf("## set_key_line_failed \r");
    return r;
}

int handle_ota_diaplay_task(int model) {
    if (model == 1) {
        // No OTA for this display model: answered as failed.
        for (int i = 0; i < kProcedureRuns; ++i) platform::clock::sleep_s(1);
        return 0;
    }
    if (model == 3) {
        OnOpenHX52FirmwareButtonClick();
        return run_procedure(UpdateHX52Firmware);
    }
    // Every model other than 1 and 3 ends up here, including 0 when the order named none.
    OnOpenHX65FirmwareButtonClick();
    return run_procedure(UpdateHx65Firmware);
}

int handle_ota_ble_task() {
    // `uart_mcu_update` reports success as 0, the reverse of the 1 used by the handlers here, so
    // the result is translated. There is a single run, without the repeats of `run_procedure`.
    if (uart_mcu_update(kBlePort, kBlePackage) != 0) {
        printf("## ota_ble failed \r");
        return 0;
    }
    printf("## ota_ble success \r");
    return 1;
}

int handle_ota_gd_task() {
    OnOpenGd32FirmwareButtonClick();
    return run_procedure(UpdateGd32Firmware);
}

// A local update is one update too: while a cloud job runs it is refused (the file stays).
void handle_usb_update_ble_task() {
    // Runs on the caller's thread and holds the claim until the function returns, so the GD32 is
    // answered before another update can start. Cloud orders arriving meanwhile are refused by
    // `iot_ota_task_handle`.
    const Claimed held(static_cast<uint8_t>(OtaTarget::BLE), links(UpdateLink::BLE_LINE));
    if (!held) {
        mlog(LOG_ERROR, " ## update of target %d running: local BLE update answered 0 \r\n", running_target());
        return answer_gd32(0);
    }
    const int r = handle_ota_ble_task();
    remove_file(kBlePackage);
    answer_gd32(static_cast<uint8_t>(r));
}

void handle_usb_update_gd_task() {
    const Claimed held(static_cast<uint8_t>(OtaTarget::GD32), links(UpdateLink::BIKE_BUS));
    if (!held) {
        mlog(LOG_ERROR, " ## update of target %d running: local GD32 update answered 0 \r\n", running_target());
        return answer_gd32(0);
    }
    const int r = handle_ota_gd_task();
    remove_file(kGd32Hex);
    // The answer goes to the GD32, the chip this update was for, so it is sent only after the
    // settle time. The claim is still held during the pause.
    platform::clock::sleep_s(kUsbGdSettleS);
    answer_gd32(static_cast<uint8_t>(r));
}

// Makes one attempt and leaves repeating to the caller: returns 0 when there is no usable IMEI or
// topic, otherwise the result of the post. `reason` is cut to 16 bits to fit the two-byte value.
int post_rollback_report(int reason) {
    iot_event_record_t record{};
    record.head = kRecordHead;
    record.utc = static_cast<uint32_t>(platform::clock::now());
    record.type = kEventUpdateRolledBack;
    record.value_len = 2;
    record.value = static_cast<uint16_t>(reason);
    const std::string imei = read_imei();
    std::array<char, kTopicBuf> topic{};
    if (static_cast<int>(imei.size()) < kImeiMin ||
        make_evt_data_topic(imei.c_str(), topic.data(), static_cast<int>(topic.size())) < 0)
        return 0;
    std::array<uint8_t, kEventRecordSize> bytes{};
    pack_event_record(record, bytes.data());
    const std::string text = record_to_hex(bytes);
    printf(" \r\n rollback_post: %s \r\n", text.c_str());
    return dev_mqtt_post(topic.data(), text.c_str(), static_cast<int>(text.size()));
}
