// The sensor's two input devices as real attribute files in a sandbox: discovery by name, the
// switch-on sequence, ranges and scales, reads, temperature, and attribute texts that are short,
// malformed or longer than their field.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "motion/sensor_attr.h"
#include "motion/sensor_handle.h"
#include "sandbox.h"

using velora_test::Sandbox;

namespace {

// The result ends in a slash, so callers append an attribute name directly: dev_dir(1) + "enable"
// gives the path of input1's enable attribute.
std::string dev_dir(int n) { return "/sys/devices/virtual/input/input" + std::to_string(n) + "/"; }

// A device with the attributes of its kind.
void make_device(const Sandbox& sb, int n, const std::string& name) {
    sb.write(dev_dir(n) + "name", name + "\n");
    // The kind is picked by a substring of the name, with "accel" tested first. A name holding
    // neither word, such as "qpnp_pon" or "touch", gets a name file and nothing else.
    if (name.find("accel") != std::string::npos) {
        for (const char* a : {"enable", "anymot_threshold", "anymot_duration", "acc_odr"}) sb.write(dev_dir(n) + a, "0\n");
        sb.write(dev_dir(n) + "acc_range", "0\n");
        // At range 0 the scale is 16384 counts per g, so this text reads as 0, 0 and 1.
        sb.write(dev_dir(n) + "acc_value", "0 0 16384\n");
        // This raw word reads as 0 degrees, as the first row of the temperature test shows.
        sb.write(dev_dir(n) + "temperature", "0x8000\n");
    } else if (name.find("gyro") != std::string::npos) {
        for (const char* a : {"gyro_enable", "gyro_odr"}) sb.write(dev_dir(n) + a, "0\n");
        sb.write(dev_dir(n) + "gyro_range", "0\n");
        sb.write(dev_dir(n) + "gyro_value", "0 0 0\n");
    }
}

// The usual board: a power key at input0, the accelerometer at 1, the gyroscope at 2.
void make_board(const Sandbox& sb) {
    make_device(sb, 0, "qpnp_pon");
    make_device(sb, 1, "icm42607_accel");
    make_device(sb, 2, "icm42607_gyro");
    // The codec node starts as "0" with a newline, so a test can tell an untouched node from one
    // the service wrote: the service writes its digit without a newline.
    sb.write(kCodecPowerPath, "0\n");
}

// Runs the init with its output discarded and passes its result on. googletest allows one stdout
// capture at a time, so this must not be called while a test is already capturing.
int init_quietly() {
    testing::internal::CaptureStdout();
    const int r = sensor_mdm_init();
    testing::internal::GetCapturedStdout();
    return r;
}

// Collects everything written into a named pipe, across the writer's opens and closes, on a
// thread of its own. The pipe is held open for reading and writing, so a writer's open never waits
// and nothing written between two opens is dropped with a closing reader's end (nor raises SIGPIPE).
class PipeRecorder {
public:
    // Takes over the path of an attribute that may already exist as a regular file. mkfifo fails
    // on an existing name, so the old file is unlinked first; a recorder therefore has to be set
    // up after make_board and before the code that writes.
    explicit PipeRecorder(std::string path) : path_(std::move(path)) {
        unlink(path_.c_str());
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
        // O_NONBLOCK lets the read loop stop with an error once the pipe is empty. A blocking read
        // would wait for the next writer, and the thread would never look at done_ again.
        fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK);
        EXPECT_GE(fd_, 0);
        // The thread starts last, once the descriptor is open. From here until the join in
        // finish() it alone touches got_, which is why the string needs no lock.
        thread_ = std::thread([this] {
            for (bool last = false; !last;) {
                last = done_;  // one more pass after the end, for what came just before it
                pollfd p{fd_, POLLIN, 0};
                // The 10 ms limit bounds how long the thread takes to notice done_ when nothing is
                // written. The last pass does not wait at all.
                poll(&p, 1, last ? 0 : 10);
                std::array<char, 64> buf{};
                // Drains the pipe in pieces of up to 64 bytes. The loop ends on the error of an
                // empty pipe, not on end of file, because fd_ itself keeps a write end open.
                for (ssize_t n; (n = read(fd_, buf.data(), buf.size())) > 0;) got_.append(buf.data(), static_cast<size_t>(n));
            }
        });
    }
    ~PipeRecorder() {
        // Covers a test that leaves early through a failed assertion: destroying a std::thread
        // that is still joinable would terminate the whole test program. After an explicit
        // finish() the thread is no longer joinable and nothing is done twice.
        if (thread_.joinable()) finish();
    }
    // Ends the recording and returns all that was written. The order matters: the descriptor is
    // closed only after the join, so the thread never polls a closed one, and got_ is read only
    // when its writer is gone. Call it once, since a second join would throw.
    std::string finish() {
        done_ = true;
        thread_.join();
        close(fd_);
        return got_;
    }

private:
    std::string path_;
    int fd_ = -1;
    // Set by finish() on the test's thread and read by the recording thread, hence atomic.
    std::atomic<bool> done_{false};
    std::string got_;
    std::thread thread_;
};

}  // namespace

TEST(SensorDiscovery, FindsBothDevicesByNameAmongTheFour) {
    struct Case {
        std::array<const char*, 4> names;  // nullptr: no such device
        uint8_t accel;
        uint8_t gyro;
        int result;
    };
    // The result is 1 only in rows where both kinds are found. The second row has the gyroscope at
    // input0 and a gap before the accelerometer at input3, so neither order nor gaps matter. The
    // last row shows that a bare "accel" or "gyro" is not accepted as a device name.
    const Case cases[] = {
        {{"qpnp_pon", "icm42607_accel", "icm42607_gyro", nullptr}, 1, 2, 1},
        {{"mi220_gyro", nullptr, nullptr, "mi220_accel"}, 3, 0, 1},
        {{"icm42607_accel", "mi220_accel", "icm42607_gyro", nullptr}, 1, 2, 1},  // a later match wins
        {{nullptr, "icm42607_gyro", nullptr, nullptr}, kNoDevice, 1, 0},
        {{"icm42607_accel", nullptr, nullptr, nullptr}, 0, kNoDevice, 0},
        {{"bmi160", "accel", "gyro", "touch"}, kNoDevice, kNoDevice, 0},
    };
    Sandbox sb;  // the path mapping reads its root once per process: one board after the other in it
    for (const Case& c : cases) {
        // Without this the devices of the previous row would still be there where the present row
        // has nullptr.
        std::filesystem::remove_all(sb.path("/sys/devices/virtual/input"));
        // A successful init leaves the type at 1, so it is put back for the rows that expect it to
        // remain 0.
        set_iot_sensor_type(0);
        for (int i = 0; i < 4; ++i)
            if (c.names[i]) make_device(sb, i, c.names[i]);
        sb.write(kCodecPowerPath, "0\n");
        testing::internal::CaptureStdout();
        EXPECT_EQ(sensor_mdm_init(), c.result);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(get_accel_fid(), c.accel) << out;
        EXPECT_EQ(get_gyro_fid(), c.gyro) << out;
        EXPECT_NE(out.find("--bmi160_accel_fid:" + std::to_string(c.accel) + ";bmi160_gyro_fid:" + std::to_string(c.gyro)),
                  std::string::npos)
            << out;
        if (c.accel == kNoDevice) {
            EXPECT_NE(out.find("## bmi160_accel_fid == 0xff \r"), std::string::npos) << out;
        }
        // The gyroscope's message is checked only when the accelerometer was found. With both
        // missing, as in the last row, the test looks for the accelerometer's line alone.
        if (c.accel != kNoDevice && c.gyro == kNoDevice) {
            EXPECT_NE(out.find("## bmi160_gyro_fid == 0xff \r"), std::string::npos) << out;
        }
        if (c.result == 0) {
            EXPECT_EQ(get_mdm_gsensor_enable(), 0);
            EXPECT_EQ(get_iot_sensor_type(), 0);
            EXPECT_EQ(sb.read(kCodecPowerPath), "0\n") << "a missing device switches nothing on";
        }
        // Only a successful init needs this counterpart, and it has to come before the next round
        // removes the device directories.
        if (c.result == 1) sensor_handle_thread_destroy();
    }
}

TEST(SensorDiscovery, SwitchesOnInOrderAndReadsBothRanges) {
    Sandbox sb;
    make_board(sb);
    // Both ranges are set before the init because the init is expected to read them and derive the
    // scales checked at the end.
    sb.write(dev_dir(1) + "acc_range", "2\n");
    sb.write(dev_dir(2) + "gyro_range", "2\n");
    // A regular file would show just the last value written. With pipes in place of the three
    // switches, each write is kept in order, so an on-off-on sequence can be told from a single
    // on.
    PipeRecorder accel(sb.path(dev_dir(1) + "enable"));
    PipeRecorder gyro(sb.path(dev_dir(2) + "gyro_enable"));
    PipeRecorder codec(sb.path(kCodecPowerPath));

    testing::internal::CaptureStdout();
    EXPECT_EQ(sensor_mdm_init(), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    // Comes before the recorders finish, so that the recordings cover the init and the ending of
    // the thread.
    sensor_handle_thread_destroy();
    // Three writes of one digit each, without newlines: on, off and on again. The codec below gets
    // a single "1".
    EXPECT_EQ(accel.finish(), "101");
    EXPECT_EQ(gyro.finish(), "101");
    EXPECT_EQ(codec.finish(), "1");
    EXPECT_NE(out.find("  -------- nRange:2 -----"), std::string::npos) << out;
    // The accelerometer's scale halves with each range step: 16384 at range 0, 8192 at 1, 4096 at
    // 2 and 2048 at 3.
    EXPECT_EQ(get_gsensor_acc_value(), 4096.0f);
    EXPECT_NEAR(get_gsensor_gyro_value(), 3755.05f, 0.01f);
    EXPECT_EQ(get_mdm_gsensor_enable(), 1);
    EXPECT_EQ(get_iot_sensor_type(), 1);
}

TEST(SensorDiscovery, ClosingSwitchesEverythingOff) {
    Sandbox sb;
    make_board(sb);
    ASSERT_EQ(init_quietly(), 1);
    // Shows that the switch really was on, so the "0" after closing is a change.
    EXPECT_EQ(sb.read(dev_dir(1) + "enable"), "1");
    EXPECT_EQ(close_sensor_mdm(), 0);
    EXPECT_EQ(sb.read(dev_dir(1) + "enable"), "0");
    // The exact text matters: make_device left "0" with a newline, so a bare "0" can only come
    // from a write by the service.
    EXPECT_EQ(sb.read(dev_dir(2) + "gyro_enable"), "0");
    EXPECT_EQ(sb.read(kCodecPowerPath), "0");
}

TEST(SensorReads, CountsDividedByTheScaleOfTheRange) {
    Sandbox sb;
    make_board(sb);
    ASSERT_EQ(init_quietly(), 1);
    sensor_handle_thread_destroy();

    sb.write(dev_dir(1) + "acc_value", "16384 0 -16384\n");
    // Each field starts at 9, so the checks below also prove that the read sets w, for which the
    // file has no count.
    gsensor_info_t g{9, 9, 9, 9};
    ASSERT_EQ(get_mdm_measure_gsensor_info(&g), 1);
    EXPECT_EQ(g.x, 1.0f);
    EXPECT_EQ(g.y, 0.0f);
    EXPECT_EQ(g.z, -1.0f);
    EXPECT_EQ(g.w, 0.0f);

    // A text that fills the whole 32-byte field is whole.
    std::string full = "8192 -8192 16384";
    // The three counts take 16 characters. Padding to 31 and adding the newline gives exactly 32
    // bytes, the largest text that is still accepted.
    full.resize(31, ' ');
    sb.write(dev_dir(1) + "acc_value", full + "\n");
    ASSERT_EQ(fw_gsensor_get_info(&g), 1);
    EXPECT_EQ(g.x, 0.5f);
    EXPECT_EQ(g.y, -0.5f);

    sb.write(dev_dir(1) + "acc_value", "16384 0 -16384\n");
    // Setting the range both writes the attribute and changes the scale used by the next read. The
    // counts stay the same, so 16384 now gives 16384 / 2048 = 8 instead of 1.
    EXPECT_EQ(fw_gsensor_set_measure_range(3), 1);
    EXPECT_EQ(sb.read(dev_dir(1) + "acc_range"), "3");
    ASSERT_EQ(fw_gsensor_get_info(&g), 1);
    EXPECT_EQ(g.x, 8.0f) << "2048 counts per g";

    // Range 2 has a scale of about 3755.05, so 3755 counts give 0.99999 and -7510 give -1.99997.
    // This is why the results are compared with a tolerance.
    EXPECT_EQ(fw_gyroscope_set_measure_range(2), 1);
    sb.write(dev_dir(2) + "gyro_value", "3755 -7510 0\n");
    gyroscope_info_t r{};
    ASSERT_EQ(get_mdm_gyroscope_info(&r), 1);
    EXPECT_NEAR(r.x, 1.0f, 1e-4f);
    EXPECT_NEAR(r.y, -2.0f, 1e-4f);

    // The plain float array is filled from the same file with the same scale: acc_value still
    // holds 16384 at range 3, hence 8 again.
    float three[3] = {};
    ASSERT_EQ(fw_gsensor_source_info(three), 1);
    EXPECT_EQ(three[0], 8.0f);
}

TEST(SensorReads, ShortMalformedOrOverlongValuesChangeNothing) {
    Sandbox sb;
    make_board(sb);
    ASSERT_EQ(init_quietly(), 1);
    sensor_handle_thread_destroy();
    struct Case {
        std::string text;
        const char* line;
    };
    // Texts of fewer than two bytes are reported by their length, the others by their number of
    // valid counts. 99999999999 does not fit an int and so is no count. The last row fills the
    // field exactly, so it fails for holding a single count and not for its length.
    const Case cases[] = {
        {"", "## rtn < 2 \r"},
        {"7", "## rtn < 2 \r"},
        {"12 34\n", "## rtn != 3 \r"},
        {"a b c\n", "## rtn != 3 \r"},
        {"1,2,3\n", "## rtn != 3 \r"},
        {"1 2 3 4\n", "## rtn != 3 \r"},
        {"99999999999 0 0\n", "## rtn != 3 \r"},
        // Longer than the 32-byte field: the third count would be cut to a different number.
        {"  16384       16384       163849\n", "## rtn != 3 \r"},
        {std::string(200, '1'), "## rtn != 3 \r"},
        {std::string(31, ' ') + "1", "## rtn != 3 \r"},
    };
    for (const Case& c : cases) {
        sb.write(dev_dir(1) + "acc_value", c.text);
        sb.write(dev_dir(2) + "gyro_value", c.text);
        // Distinct start values make a partial write visible: a failed read must leave each of
        // them as it is.
        gsensor_info_t g{5, 6, 7, 8};
        gyroscope_info_t r{5, 6, 7};
        testing::internal::CaptureStdout();
        EXPECT_EQ(fw_gsensor_get_info(&g), 0) << c.text;
        EXPECT_EQ(fw_gyroscope_get_info(&r), 0) << c.text;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << c.text << ": " << out;
        EXPECT_EQ(g.x, 5.0f);
        EXPECT_EQ(g.w, 8.0f);
        EXPECT_EQ(r.z, 7.0f);
        // The facade reports zeros instead.
        testing::internal::CaptureStdout();
        EXPECT_EQ(get_mdm_measure_gsensor_info(&g), 0);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("## get gsensor failed \r"), std::string::npos);
        // g held 5, 6, 7 and 8 until this call, so the zeros were written by the facade on
        // failure.
        EXPECT_EQ(g.x, 0.0f);
        EXPECT_EQ(g.w, 0.0f);
    }
}

TEST(SensorRanges, OutOfRangeUnwritableAndMalformedLeaveTheScale) {
    Sandbox sb;
    make_board(sb);
    ASSERT_EQ(init_quietly(), 1);
    sensor_handle_thread_destroy();
    // One capture spans the whole test, because the messages of several calls are looked up at its
    // end.
    testing::internal::CaptureStdout();
    EXPECT_EQ(fw_gyroscope_set_measure_range(2), 1);
    const float gyro = get_gsensor_gyro_value();
    // The setters have three results: 1 when the value was written, -1 when it is outside the
    // limits and 0 when the attribute could not be written. A refused value changes neither the
    // scale nor the file.
    EXPECT_EQ(fw_gyroscope_set_measure_range(5), -1);
    EXPECT_EQ(fw_gyroscope_set_measure_range(-1), -1);
    EXPECT_EQ(get_gsensor_gyro_value(), gyro);
    EXPECT_EQ(sb.read(dev_dir(2) + "gyro_range"), "2");

    // A range has to be a whole decimal number: empty text, trailing letters, a sign without
    // digits, a hexadecimal prefix and a number too large for an int are refused. The scale stays
    // at 16384, that of range 0 from the init.
    for (const char* bad : {"", "x\n", "2x\n", "99999999999\n", "+\n", "0x2\n"}) {
        sb.write(dev_dir(1) + "acc_range", bad);
        int range = 77;
        EXPECT_EQ(gsensor_get_measure_range(&range), 0) << bad;
        EXPECT_EQ(range, 77) << bad;
        EXPECT_EQ(get_gsensor_acc_value(), 16384.0f) << bad;
    }
    // Surrounding white space is accepted, so the leading blank and the newline do no harm, and
    // the successful read moves the scale to that of range 1.
    sb.write(dev_dir(1) + "acc_range", " 1\n");
    int range = 0;
    EXPECT_EQ(gsensor_get_measure_range(&range), 1);
    EXPECT_EQ(range, 1);
    EXPECT_EQ(get_gsensor_acc_value(), 8192.0f);

    // An attribute the driver does not offer is not created.
    std::filesystem::remove(sb.path(dev_dir(1) + "acc_odr"));
    // 8 lies within the limits of this setter, so the result is 0 for the missing file and not -1
    // for the value.
    EXPECT_EQ(fw_gsensor_set_sampled_frequency(8), 0);
    EXPECT_FALSE(sb.exists(dev_dir(1) + "acc_odr"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("set_file_buf [1][8] failed."), std::string::npos) << out;
    // This line comes from the refused gyroscope range of 5 further up.
    EXPECT_NE(out.find("--- nRange:5 ---."), std::string::npos) << out;
}

TEST(SensorRanges, SettersCheckTheirLimits) {
    Sandbox sb;
    make_board(sb);
    ASSERT_EQ(init_quietly(), 1);
    sensor_handle_thread_destroy();
    struct Case {
        int (*set)(int);
        // Continues the common prefix that ends in "input", so "1/acc_odr" names acc_odr of
        // input1.
        const char* attr;
        int value;
        int result;
    };
    // The rows sit at or near the edges. The threshold accepts 1 and 255 but refuses 0 and 256,
    // the duration accepts 3 and refuses 4, the accelerometer range accepts 0 and refuses 4. A
    // sampled frequency of 4 or 13 is refused, while 5 and 12 pass.
    const Case cases[] = {
        {fw_gsensor_set_threshold, "1/anymot_threshold", 0, -1},   {fw_gsensor_set_threshold, "1/anymot_threshold", 256, -1},
        {fw_gsensor_set_threshold, "1/anymot_threshold", 1, 1},    {fw_gsensor_set_threshold, "1/anymot_threshold", 255, 1},
        {fw_gsensor_set_duration, "1/anymot_duration", 4, -1},     {fw_gsensor_set_duration, "1/anymot_duration", 3, 1},
        {fw_gsensor_set_sampled_frequency, "1/acc_odr", 4, -1},    {fw_gsensor_set_sampled_frequency, "1/acc_odr", 12, 1},
        {fw_gyroscope_set_sampled_frequency, "2/gyro_odr", 13, -1}, {fw_gyroscope_set_sampled_frequency, "2/gyro_odr", 5, 1},
        {fw_gsensor_set_measure_range, "1/acc_range", 4, -1},      {fw_gsensor_set_measure_range, "1/acc_range", 0, 1},
    };
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        const std::string attr = "/sys/devices/virtual/input/input" + std::string(c.attr);
        // The marker shows whether a refused call wrote anything. An accepted one must replace the
        // marker entirely with the bare decimal number.
        sb.write(attr, "untouched");
        EXPECT_EQ(c.set(c.value), c.result) << c.attr << " " << c.value;
        EXPECT_EQ(sb.read(attr), c.result == 1 ? std::to_string(c.value) : std::string("untouched")) << c.attr;
    }
    testing::internal::GetCapturedStdout();

    sb.write(dev_dir(1) + "acc_odr", "9\n");
    int v = 0;
    EXPECT_EQ(fw_gsensor_get_sampled_frequency(&v), 1);
    EXPECT_EQ(v, 9);
    // v still holds 9 from the accelerometer, so reading 11 shows that the second getter uses the
    // gyroscope's own file.
    sb.write(dev_dir(2) + "gyro_odr", "11\n");
    EXPECT_EQ(fw_gyroscope_get_sampled_frequency(&v), 1);
    EXPECT_EQ(v, 11);
}

TEST(SensorTemperature, RawWordsAndMalformedTexts) {
    Sandbox sb;
    make_board(sb);
    ASSERT_EQ(init_quietly(), 1);
    sensor_handle_thread_destroy();
    struct Case {
        const char* text;
        // Without a value the text is malformed: the call must return 0 and leave the caller's
        // float alone.
        std::optional<float> celsius;
    };
    // The rows below 0x8000 are divided by 512 and raised by 23, so 0x0400 gives 1024 / 512 + 23 =
    // 25. Those above it are divided by 1024 and lowered by 41, so 0x9000 gives 36 - 41 = -5.
    // 0x8000 itself is expected to read as 0. The 0x prefix is required.
    const Case cases[] = {
        {"0x8000\n", 0.0f},
        {"0x0400\n", 1024 / 512.0f + 23},
        {"0x0\n", 23.0f},
        {"0x9000\n", 36864 / 1024.0f - 41},
        {"0xffff", 65535 / 1024.0f - 41},
        {"8000\n", std::nullopt},
        {"0x\n", std::nullopt},
        {"0xZZ\n", std::nullopt},
        {"0x123456789\n", std::nullopt},
        {"0x80 00\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        sb.write(dev_dir(1) + "temperature", c.text);
        float t = -99.0f;
        EXPECT_EQ(nx_gsensor_get_temp_info(&t), c.celsius ? 1 : 0) << c.text;
        EXPECT_NEAR(t, c.celsius.value_or(-99.0f), 1e-4f) << c.text;
    }
}

TEST(SensorParsers, CountsAndWidths) {
    struct Case {
        std::string_view text;
        std::optional<std::array<int, 3>> counts;
    };
    // Counts are separated by white space only, each with at most one sign, and must fit an int.
    // The smallest int is written as a subtraction because 2147483648 alone is no int literal. The
    // last text needs its explicit length of 8: taken as a C string it would end at the zero byte
    // and pass as "1 2 3".
    const Case cases[] = {
        {"1 2 3", std::array{1, 2, 3}},
        {"  -16384\t0  +7 \r\n", std::array{-16384, 0, 7}},
        {"-2147483648 2147483647 0", std::array{-2147483647 - 1, 2147483647, 0}},
        {"2147483648 0 0", std::nullopt},
        {"1 2", std::nullopt},
        {"1 2 3x", std::nullopt},
        {"1-2 3", std::nullopt},
        {"+-1 2 3", std::nullopt},
        {std::string_view("1 2 3\0 4", 8), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_counts(c.text), c.counts) << c.text;
    // A text longer than its field would have been cut; one that fills it is whole.
    EXPECT_EQ(parse_counts("1 2 3", 4), std::nullopt);
    EXPECT_EQ(parse_counts("1 2 3", 5), (std::array{1, 2, 3}));
}

// The value files stay open between reads; whatever way a new value reaches the file, the next
// read gives it, and a file that went away fails the read until it is back.
TEST(SensorReads, EveryReadGivesTheValueTheFileHoldsNow) {
    Sandbox sb;
    make_board(sb);
    ASSERT_EQ(init_quietly(), 1);
    sensor_handle_thread_destroy();
    const std::string value = dev_dir(1) + "acc_value";
    struct Step {
        const char* how;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*put)(const Sandbox&, const std::string& file, const std::string& text);
        std::string text;  // empty: the file is removed
        int ok;
        float x;
    };
    auto in_place = [](const Sandbox& s, const std::string& f, const std::string& t) { s.write(f, t); };
    auto renamed_over = [](const Sandbox& s, const std::string& f, const std::string& t) {
        // The rename puts a different file behind the same path. A descriptor kept open still
        // refers to the old one, so a read that trusted it would return the previous value.
        s.write(f + ".new", t);
        ASSERT_EQ(rename(s.path(f + ".new").c_str(), s.path(f).c_str()), 0);
    };
    auto removed = [](const Sandbox& s, const std::string& f, const std::string&) {
        // An open descriptor keeps working after the unlink, so the read has to notice that the
        // path is gone and not serve the old content.
        ASSERT_EQ(unlink(s.path(f).c_str()), 0);
    };
    // The steps build on each other and must stay in this order. Each successful step expects a
    // different value from the one before it, so a stale read cannot pass.
    const std::vector<Step> steps = {
        {"written in place", in_place, "16384 0 0\n", 1, 1.0f},
        {"written in place, shorter", in_place, "8192 0 0\n", 1, 0.5f},
        {"renamed over", renamed_over, "-16384 0 0\n", 1, -1.0f},
        {"renamed over again", renamed_over, "4096 0 0\n", 1, 0.25f},
        {"written in place after a rename", in_place, "-8192 0 0\n", 1, -0.5f},
        {"removed", removed, "", 0, 0.0f},
        {"back", in_place, "16384 0 0\n", 1, 1.0f},
    };
    testing::internal::CaptureStdout();  // the failed read prints its reason
    for (const Step& st : steps) {
        st.put(sb, value, st.text);
        gsensor_info_t g{};
        EXPECT_EQ(fw_gsensor_get_info(&g), st.ok) << st.how;
        if (st.ok) EXPECT_EQ(g.x, st.x) << st.how;
    }
    testing::internal::GetCapturedStdout();
}

// Ten reads a second leave the value files' access time as it was, whether the file stays open
// between reads or is renamed over each time (each read would otherwise write the inode).
TEST(SensorReads, ReadsLeaveTheAccessTimeAlone) {
    Sandbox sb;
    make_board(sb);
    ASSERT_EQ(init_quietly(), 1);
    sensor_handle_thread_destroy();
    const std::string value = dev_dir(1) + "acc_value";
    // An access time a day before the last change: a read under relatime would move it.
    auto age_atime = [&] {
        // UTIME_OMIT keeps the modification time, leaving the access time older than it. That is
        // the condition under which relatime updates the access time on a read.
        const timespec times[2] = {{time(nullptr) - 86400, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(utimensat(AT_FDCWD, sb.path(value).c_str(), times, 0), 0);
    };
    auto atime = [&] {
        struct stat st {};
        EXPECT_EQ(stat(sb.path(value).c_str(), &st), 0);
        return st.st_atim.tv_sec;
    };
    for (const bool renamed : {false, true}) {
        if (renamed) {
            sb.write(value + ".new", "8192 0 0\n");
            ASSERT_EQ(rename(sb.path(value + ".new").c_str(), sb.path(value).c_str()), 0);
        } else {
            sb.write(value, "8192 0 0\n");
        }
        // Has to follow the write or rename, since a renamed file brings its own access time with
        // it.
        age_atime();
        const time_t before = atime();
        // Several reads, so that both the first one after the change and the repeated ones are
        // covered.
        for (int i = 0; i < 3; ++i) {
            gsensor_info_t g{};
            ASSERT_EQ(fw_gsensor_get_info(&g), 1) << renamed;
            EXPECT_EQ(g.x, 0.5f) << renamed;
        }
        EXPECT_EQ(atime(), before) << (renamed ? "renamed over" : "written in place");
    }
}
