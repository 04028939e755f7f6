// The motion thread itself, against a sandbox whose acceleration attribute is a named pipe: a read
// of the sensor shows as a reader on the pipe, so a pass that samples is seen from outside.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "bikebus/usart_lock_handle.h"
#include "motion/sensor_handle.h"
#include "platform/platform.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;

const std::string kAccel = "/sys/devices/virtual/input/input1/";
const std::string kGyro = "/sys/devices/virtual/input/input2/";

// True when the motion thread has the pipe open for a read (a writer can open it then).
bool reader_waiting(const std::string& fifo) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) {
        EXPECT_EQ(errno, ENXIO);
        return false;
    }
    // The thread may take its sample and close the pipe between this open and the write: a write to
    // a pipe without a reader then, which must fail with EPIPE instead of ending the test by signal.
    signal(SIGPIPE, SIG_IGN);
    const std::string sample = "0 0 16384\n";
    const ssize_t n = write(fd, sample.data(), sample.size());
    EXPECT_TRUE(n == static_cast<ssize_t>(sample.size()) || (n < 0 && errno == EPIPE)) << n << " " << errno;
    close(fd);
    return true;
}

}  // namespace

TEST(MotionThread, TakesNoSampleInFactoryModeAndResumesAfter) {
    velora_test::Sandbox sb;
    sb.write(kAccel + "name", "icm42607_accel\n");
    sb.write(kAccel + "enable", "0");
    sb.write(kAccel + "acc_range", "0");
    sb.write(kGyro + "name", "icm42607_gyro\n");
    sb.write(kGyro + "gyro_enable", "0");
    sb.write(kGyro + "gyro_range", "0");
    sb.write(kGyro + "gyro_value", "0 0 0\n");
    sb.write("/sys/bus/i2c/drivers/bmi160/codec_power", "0");
    const std::string fifo = sb.path(kAccel + "acc_value");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    platform::clock::reset_for_test(1000.0, platform::clock::now());  // the 10 s start delay in 10 ms
    set_communication_mode(CommunicationMode::FACTORY);
    testing::internal::CaptureStdout();
    ASSERT_EQ(sensor_mdm_init(), 1);

    // Five minutes of device time in factory mode: the thread never opens the sensor.
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_FALSE(reader_waiting(fifo)) << "a sample was taken in factory mode";
        std::this_thread::sleep_for(2ms);
    }

    set_communication_mode(CommunicationMode::NORMAL);
    bool sampled = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!sampled && std::chrono::steady_clock::now() < deadline) {
        sampled = reader_waiting(fifo);
        std::this_thread::sleep_for(1ms);
    }
    sensor_handle_thread_destroy();
    // Fed until it has seen that it is to end, so no thread outlives the test's files.
    const auto end_by = std::chrono::steady_clock::now() + 10s;
    while (sensor_handle_threads_alive() > 0 && std::chrono::steady_clock::now() < end_by) {
        reader_waiting(fifo);
        std::this_thread::sleep_for(1ms);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sampled) << "back in normal mode the thread samples again";
    EXPECT_EQ(sensor_handle_threads_alive(), 0) << "the thread ends once destroyed";
}
