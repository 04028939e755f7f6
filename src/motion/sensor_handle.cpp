#include "motion/sensor_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "motion/sensor_attr.h"

namespace {

struct SensorState {
    std::atomic<uint8_t> accel_fid{kNoDevice};
    std::atomic<uint8_t> gyro_fid{kNoDevice};
    std::atomic<float> acc_value{16384.0f};   // counts per g
    std::atomic<float> gyro_value{938.7618f}; // counts per rad/s
    std::atomic<int> enable{0};
    std::atomic<int> gsensor_level{1};  // only stored and read back
    std::atomic<int> sensor_type{0};
};
SensorState s;

constexpr std::array<std::string_view, 2> kAccelNames = {"icm42607_accel", "mi220_accel"};
constexpr std::array<std::string_view, 2> kGyroNames = {"icm42607_gyro", "mi220_gyro"};

enum class Device : uint8_t { ACCEL, GYRO };

uint8_t fid_of(Device d) { return d == Device::ACCEL ? s.accel_fid.load() : s.gyro_fid.load(); }

std::string attr_path(uint8_t fid, const char* attr) {
    std::array<char, 64> dir{};
    snprintf(dir.data(), dir.size(), kInputDir, fid);
    return platform::target_path(std::string(dir.data()) + attr);
}

int write_text(const std::string& path, const char* text) {
    return set_file_buf(path.c_str(), text, static_cast<int>(strlen(text)));
}

// Setter convention: -1 out of range, 0 not written, 1 written.
int set_attr(const char* fn, Device d, const char* attr, int v, int lo, int hi) {
    if (v < lo || v > hi) {
        printf("%d/%s failed.\n", __LINE__, fn);
        return -1;
    }
    const uint8_t fid = fid_of(d);
    const std::string text = std::to_string(v);
    if (!write_text(attr_path(fid, attr), text.c_str())) {
        printf("%d/%s set_file_buf [%d][%s] failed.\n", __LINE__, fn, fid, text.c_str());
        return 0;
    }
    return 1;
}

// Getter convention: 1 and the value, or 0 with *out untouched.
int get_attr(const char* fn, Device d, const char* attr, int* out) {
    const uint8_t fid = fid_of(d);
    std::array<char, kNumberWidth + 2> buf{};  // one byte past the field
    const int n = get_file_buf(attr_path(fid, attr).c_str(), buf);
    const std::optional<int> v = n > 0 ? parse_number({buf.data(), static_cast<size_t>(n)}) : std::nullopt;
    if (!v) {
        printf("%d/%s get_file_buf [%d] failed.\n", __LINE__, fn, fid);
        return 0;
    }
    if (out) *out = *v;
    return 1;
}

// A value attribute the motion thread reads ten times a second, kept open between reads: one read
// from its start gives the current value (an attribute is made afresh when read from offset 0), where
// opening, reading and closing it cost three calls and a walk of the path each time. A file that is
// replaced under its name instead (the simulator renames each new value over the last) is read the
// plain way from then on: kept open, each replaced file would be freed by this thread's close.
class ValueFile {
public:
    explicit ValueFile(const char* attr) : attr_(attr) {}
    ~ValueFile() { close_fd(); }
    ValueFile(const ValueFile&) = delete;
    ValueFile& operator=(const ValueFile&) = delete;

    // As get_file_buf: the bytes read (terminated), or -1.
    int read(uint8_t fid, std::span<char> buf) {
        const std::lock_guard lock(mutex_);
        if (fid != fid_ || path_.empty()) {
            close_fd();
            replaced_ = false;
            fid_ = fid;
            path_ = attr_path(fid, attr_);
        }
        struct stat st {};
        if (fd_ >= 0 && (fstat(fd_, &st) != 0 || st.st_nlink == 0)) {
            replaced_ = true;
            close_fd();
        }
        if (fd_ < 0) {
            fd_ = open_value(path_.c_str());
            if (fd_ < 0) return -1;
            // A replaced file (regular: its first short read is its end), a pipe: read to the end and closed.
            if (replaced_) return read_once(buf, true);
            if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return read_once(buf, false);
        }
        buf[0] = 0;
        ssize_t n;
        do {
            n = pread(fd_, buf.data(), buf.size() - 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            close_fd();
            return -1;
        }
        buf[static_cast<size_t>(n)] = 0;
        return static_cast<int>(n);
    }

private:
    // Ten reads a second must not each dirty the file's inode with a new access time (on a disk that
    // is a journal write per read); a file of another owner refuses the flag and is opened plainly.
    static int open_value(const char* path) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOATIME);
        return fd >= 0 || errno != EPERM ? fd : open(path, O_RDONLY | O_CLOEXEC);
    }

    // Reads the open file to its end or the buffer's, and closes it. A regular file ends at its first
    // short read: no second call to learn it.
    int read_once(std::span<char> buf, bool regular) {
        size_t got = 0;
        while (got < buf.size() - 1) {
            const ssize_t n = ::read(fd_, buf.data() + got, buf.size() - 1 - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            if (regular && got < buf.size() - 1) break;
        }
        buf[got] = 0;
        close_fd();
        return static_cast<int>(got);
    }

    void close_fd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    const char* attr_;
    std::mutex mutex_;  // the motion thread and the facade's readers
    uint8_t fid_ = kNoDevice;
    std::string path_;
    int fd_ = -1;
    bool replaced_ = false;  // the file is replaced, not rewritten: not kept open
};

ValueFile& value_file(Device d) {
    // Never destroyed: the detached motion thread reads until the process ends.
    static ValueFile* const accel = new ValueFile("acc_value");
    static ValueFile* const gyro = new ValueFile("gyro_value");
    return d == Device::ACCEL ? *accel : *gyro;
}

// The three counts of a value attribute, or none (with the reason printed).
std::optional<std::array<int, 3>> read_counts(Device d) {
    std::array<char, kValueWidth + 2> buf{};  // one byte past the field
    const int n = value_file(d).read(fid_of(d), buf);
    if (n < 2) {
        puts("## rtn < 2 \r");
        return std::nullopt;
    }
    const auto counts = parse_counts({buf.data(), static_cast<size_t>(n)});
    if (!counts) puts("## rtn != 3 \r");
    return counts;
}

// Switching on writes 1, 0, 1 to each enable; off writes 0. The codec power follows.
void sensor_power(bool on) {
    const uint8_t a = s.accel_fid;
    const uint8_t g = s.gyro_fid;
    const char* seq_on[] = {"1", "0", "1"};
    const char* seq_off[] = {"0"};
    std::span<const char* const> seq = on ? std::span<const char* const>(seq_on) : std::span<const char* const>(seq_off);
    for (const char* v : seq) write_text(attr_path(a, "enable"), v);
    for (const char* v : seq) write_text(attr_path(g, "gyro_enable"), v);
    write_text(platform::target_path(kCodecPowerPath), on ? "1" : "0");
}

bool name_matches(std::string_view name, std::span<const std::string_view> names) {
    for (std::string_view n : names)
        if (name.find(n) != std::string_view::npos) return true;
    return false;
}

}  // namespace

uint8_t get_accel_fid() { return s.accel_fid; }
uint8_t get_gyro_fid() { return s.gyro_fid; }
int get_mdm_gsensor_enable() { return s.enable; }

int sensor_mdm_init() {
    s.enable = 0;
    s.accel_fid = kNoDevice;
    s.gyro_fid = kNoDevice;
    for (int i = 0; i < kInputDevices; ++i) {
        std::array<char, kNameWidth + 1> name{};
        const int n = get_file_buf(attr_path(static_cast<uint8_t>(i), "name").c_str(), name);
        if (n < 1) {
            puts("## get_file_buf < 1 \r");
            continue;
        }
        const std::string_view text(name.data(), static_cast<size_t>(n));
        if (name_matches(text, kAccelNames))
            s.accel_fid = static_cast<uint8_t>(i);
        else if (name_matches(text, kGyroNames))
            s.gyro_fid = static_cast<uint8_t>(i);
    }
    printf("%d/%s --bmi160_accel_fid:%d;bmi160_gyro_fid:%d.\n", __LINE__, __func__, s.accel_fid.load(), s.gyro_fid.load());
    if (s.accel_fid == kNoDevice) {
        puts("## bmi160_accel_fid == 0xff \r");
        return 0;
    }
    if (s.gyro_fid == kNoDevice) {
        puts("## bmi160_gyro_fid == 0xff \r");
        return 0;
    }
    s.enable = 1;
    sensor_power(true);
    int range = 0;
    gsensor_get_measure_range(&range);
    printf("%d/%s  -------- nRange:%d -----\n", __LINE__, __func__, range);
    gyroscope_get_measure_range(&range);
    s.sensor_type = 1;
    sensor_handle_thread_create();
    return 1;
}

int open_sensor_mdm() {
    sensor_mdm_init();
    return 0;
}

int close_sensor_mdm() {
    sensor_power(false);
    sensor_handle_thread_destroy();
    return 0;
}

int check_mdm_gsensor_enable() { return 0; }

int fw_gsensor_set_threshold(int v) { return set_attr(__func__, Device::ACCEL, "anymot_threshold", v, 1, 255); }
int fw_gsensor_set_duration(int v) { return set_attr(__func__, Device::ACCEL, "anymot_duration", v, 0, 3); }
int fw_gsensor_set_sampled_frequency(int v) { return set_attr(__func__, Device::ACCEL, "acc_odr", v, 5, 12); }
int fw_gyroscope_set_sampled_frequency(int v) { return set_attr(__func__, Device::GYRO, "gyro_odr", v, 5, 12); }

int fw_gsensor_set_measure_range(int v) {
    const int ret = set_attr(__func__, Device::ACCEL, "acc_range", v, 0, 3);
    if (ret == 1) update_acc_value(v);
    return ret;
}

int fw_gyroscope_set_measure_range(int v) {
    printf("%d/%s --- nRange:%d ---.\n", __LINE__, __func__, v);
    const int ret = set_attr(__func__, Device::GYRO, "gyro_range", v, 0, 4);
    if (ret == 1) update_gyro_value(v);
    return ret;
}

int fw_gsensor_get_sampled_frequency(int* out) { return get_attr(__func__, Device::ACCEL, "acc_odr", out); }
int fw_gyroscope_get_sampled_frequency(int* out) { return get_attr(__func__, Device::GYRO, "gyro_odr", out); }

int gsensor_get_measure_range(int* out) {
    int v = 0;
    if (!get_attr(__func__, Device::ACCEL, "acc_range", &v)) return 0;
    update_acc_value(v);
    if (out) *out = v;
    return 1;
}

int gyroscope_get_measure_range(int* out) {
    int v = 0;
    if (!get_attr(__func__, Device::GYRO, "gyro_range", &v)) return 0;
    update_gyro_value(v);
    if (out) *out = v;
    return 1;
}

int nx_gsensor_get_temp_info(float* out) {
    std::array<char, kTemperatureWidth + 2> buf{};  // one byte past the field
    const int n = get_file_buf(attr_path(s.accel_fid, "temperature").c_str(), buf);
    const std::optional<unsigned> raw = n > 0 ? parse_hex({buf.data(), static_cast<size_t>(n)}) : std::nullopt;
    if (!raw) return 0;
    if (out) *out = temperature_of(*raw);
    return 1;
}

void update_acc_value(int range) { s.acc_value = acc_scale_of(range); }
void update_gyro_value(int range) { s.gyro_value = gyro_scale_of(range); }
float get_gsensor_acc_value() { return s.acc_value; }
float get_gsensor_gyro_value() { return s.gyro_value; }

int fw_gsensor_get_info(gsensor_info_t* out) {
    const auto c = read_counts(Device::ACCEL);
    if (!c) return 0;
    const float scale = s.acc_value;
    if (out) *out = {static_cast<float>((*c)[0]) / scale, static_cast<float>((*c)[1]) / scale,
                     static_cast<float>((*c)[2]) / scale, 0.0f};
    return 1;
}

int fw_gsensor_source_info(float out[3]) {
    gsensor_info_t g{};
    if (!fw_gsensor_get_info(&g)) return 0;
    if (out) {
        out[0] = g.x;
        out[1] = g.y;
        out[2] = g.z;
    }
    return 1;
}

int fw_gyroscope_get_info(gyroscope_info_t* out) {
    const auto c = read_counts(Device::GYRO);
    if (!c) return 0;
    const float scale = s.gyro_value;
    if (out)
        *out = {static_cast<float>((*c)[0]) / scale, static_cast<float>((*c)[1]) / scale, static_cast<float>((*c)[2]) / scale};
    return 1;
}

int fw_gyroscope_source_info(gyroscope_info_t* out) {
    printf("%d/%s --- entry ---.\n", __LINE__, __func__);
    return fw_gyroscope_get_info(out);
}

int get_mdm_measure_gsensor_info(gsensor_info_t* out) {
    if (fw_gsensor_get_info(out)) return 1;
    puts("## get gsensor failed \r");
    if (out) *out = {};
    return 0;
}

int get_mdm_gyroscope_info(gyroscope_info_t* out) { return fw_gyroscope_get_info(out); }
int opencpu_get_gsensor_info(gsensor_info_t* out) { return get_mdm_measure_gsensor_info(out); }
int opencpu_get_gyroscope_info(gyroscope_info_t* out) { return get_mdm_gyroscope_info(out); }

int set_mdm_measure_gsensor_para_cmd(int level) {
    s.gsensor_level = level;
    return 1;
}
int get_mdm_measure_gsensor_para(int* level) {
    if (level) *level = s.gsensor_level;
    return 1;
}

int iot_set_mcu_locked_mdm(const void* flag) {
    s.sensor_type = flag ? 1 : 0;
    return 1;
}

int fw_set_enable_gyroscope_log_output_threshold(int v) {
    if (v == 0) return 0;
    printf("%d/%s --- entry ---.\n", __LINE__, __func__);
    return 1;
}

void set_gsensor_level(int level) { s.gsensor_level = level; }
int get_gsensor_level() { return s.gsensor_level; }
void set_iot_sensor_type(int v) { s.sensor_type = v; }
int get_iot_sensor_type() { return s.sensor_type; }
