// The frames of the factory line: the bus frame with its full 16-bit data length, cut out of the
// byte stream into one receive buffer of 2100 bytes. Pure: bytes in, frames out.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "serial/bus_frame.h"

inline constexpr size_t kFactoryBufferSize = 2100;
inline constexpr size_t kFactoryBuffers = 5;
inline constexpr size_t kFactoryDataMax = kFactoryBufferSize - kFrameOverhead;  // 2090

// A frame too long for the receive buffer: its announced total and the buffer's size.
struct FactoryDrop {
    size_t total;
    size_t capacity;
};

// A frame starts at 0x02; after the 7th byte its total is the data length + 10. A frame whose total
// exceeds the buffer is dropped (told to `on_drop`, for the line to log) and its announced bytes are passed over uncounted
// as frames, so its body is never mistaken for the start of another; discard() (a pause on the
// line) ends that as well as any partial frame.
class FactoryFrameAssembler final : public FrameAssembler {
public:
    // `drops`, when given, counts the dropped frames too (shared by a line's stages).
    explicit FactoryFrameAssembler(std::atomic<uint64_t>* drops = nullptr, void (*on_drop)(const FactoryDrop&) = nullptr)
        : drops_(drops), on_drop_(on_drop) {}
    std::span<const uint8_t> push(uint8_t byte) override;
    void discard() override {
        count_ = 0;
        skip_ = 0;
    }
    uint64_t dropped() const { return dropped_; }

private:
    std::array<uint8_t, kFactoryBufferSize> buf_{};
    size_t count_ = 0;
    size_t total_ = 0;  // 0 until the length field is complete
    size_t skip_ = 0;   // bytes of a dropped frame still to pass over
    uint64_t dropped_ = 0;
    std::atomic<uint64_t>* drops_;
    void (*on_drop_)(const FactoryDrop&);
};

std::unique_ptr<FrameAssembler> make_factory_frame_assembler();

// How a test station reads what the box sends on this line. The echo replies (LED tests) and the
// two-byte forwards carry the request's length field with two data bytes, so a reader cannot go by
// the length: a frame ends at the first 0x03 after which the bytes from 0x02 have a matching
// checksum. At most kFactoryBufferSize bytes; a longer run starts over at the next 0x02.
class FactoryReplyScanner {
public:
    std::span<const uint8_t> push(uint8_t byte);
    void discard() { count_ = 0; }

private:
    std::array<uint8_t, kFactoryBufferSize> buf_{};
    size_t count_ = 0;
};

