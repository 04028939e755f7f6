// Factory-line bytes through the line's 16-bit-length reassembly, its check and the command table,
// with the device-function table captured. An input whose first byte is odd has the checksum and
// end byte of every frame the reassembly completes put right, so mutated frames reach the table
// instead of failing the check. Then: every reply must answer the request it came from, every
// forward must keep the requester's source and go to the GD32 or the BLE chip (the CAN test: the
// request itself), and no request may cause more than one output.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "factory/factory_frame.h"
#include "factory/factory_test.h"
#include "platform/platform.h"
#include "serial/bus_frame.h"
#include "serial/message_ids.h"
#include "service/iot_common.h"

namespace {

struct Sent {
    enum class To { LINE, GD32, BLE } to;
    std::vector<uint8_t> bytes;
};
std::vector<Sent> sent;
std::string sandbox;

int to_line(const void* d, int n) {
    sent.push_back({Sent::To::LINE, {static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n}});
    return n;
}
int to_gd32(const void* d, int n) {
    sent.push_back({Sent::To::GD32, {static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n}});
    return n;
}
int to_ble(const void* d, int n) {
    sent.push_back({Sent::To::BLE, {static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n}});
    return 1;
}

const iot_dev_t kCapture = [] {
    iot_dev_t t{};
    t.send_to_ECU = to_line;
    t.send_to_GD32 = to_gd32;
    t.send_to_bluetooth = to_ble;
    return t;
}();

void check_output(std::span<const uint8_t> request, const Sent& out) {
    if (check_bus_frame(out.bytes) != FrameCheck::OK) abort();
    const NodeAddress dst = frame_dst(out.bytes), src = frame_src(out.bytes);
    const MsgId request_id = frame_id(request);
    if (frame_id(out.bytes) != request_id) abort();
    switch (out.to) {
        case Sent::To::LINE:
            if (dst != frame_src(request) || src != frame_dst(request)) abort();
            break;
        case Sent::To::GD32:
            if (request_id == MsgId::CAN_TEST) {
                if (!std::equal(out.bytes.begin(), out.bytes.end(), request.begin(), request.end())) abort();
            } else if (dst != NodeAddress::GD32 || src != frame_src(request)) {
                abort();
            }
            break;
        case Sent::To::BLE:
            if (dst != NodeAddress::BLE_MCU || src != frame_src(request)) abort();
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/velora-fuzz-factory-XXXXXX";
    if (!mkdtemp(dir)) abort();
    sandbox = dir;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(sandbox, ec);
    });
    setenv("VELORA_ROOT", dir, 1);
    std::filesystem::create_directories(sandbox + "/sys/bus/platform/drivers/ledctrl");
    // The GNSS LED's 250 ms and the modem look-ups' retries pass at once.
    platform::clock::reset_for_test(1e6, time(nullptr));
    dev_opencpu_register(&kCapture);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool repair = (data[0] & 1) != 0;
    FactoryFrameAssembler assembler;
    for (size_t i = 1; i < size; ++i) {
        const auto frame = assembler.push(data[i]);
        if (frame.empty()) continue;
        if (frame.size() > kFactoryBufferSize || frame.size() < kFrameOverhead) abort();
        std::vector<uint8_t> request(frame.begin(), frame.end());
        if (repair) {
            put_le16(&request[request.size() - 3], crc16_ccitt(&request[1], static_cast<int>(request.size() - 4)));
            request.back() = kFrameEnd;
        }
        if (check_bus_frame(request) != FrameCheck::OK) continue;
        sent.clear();
        handle_factory_frame(reinterpret_cast<const char*>(request.data()), static_cast<int>(request.size()));
        if (sent.size() > 1) abort();
        for (const Sent& out : sent) check_output(request, out);
    }
    return 0;
}
