/*
 * Cuts frames out of a byte stream one byte at a time: the assembler goes by the announced length,
 * the scanner by end byte and checksum. A returned span points into the object's own buffer, which
 * the next frame overwrites, so use it before pushing more.
 */
#include "factory/factory_frame.h"

#include "support/byte_codec.h"

std::span<const uint8_t> FactoryFrameAssembler::push(uint8_t byte) {
    if (skip_ > 0) {
        --skip_;
        return {};
    }
    if (count_ == 0) {
        if (byte != kFrameStart) return {};
        total_ = 0;
    }
    buf_[count_++] = byte;
    if (count_ == kFrameDataOffset) {
        total_ = get_le16(buf_, kFrameLenOffset) + kFrameOverhead;
        if (total_ > buf_.size()) {
            if (on_drop_ != nullptr) on_drop_(FactoryDrop{total_, buf_.size()});
            ++dropped_;
            if (drops_ != nullptr) drops_->fetch_add(1);
            // The bytes so far are already consumed: with 3000 data bytes announced, total_ is
            // 3010, count_ is 7 and 3003 are left to skip.
            skip_ = total_ - count_;
            count_ = 0;
            return {};
        }
    }
    if (total_ != 0 && count_ == total_) {
        count_ = 0;
        return {buf_.data(), total_};
    }
    return {};
}

std::unique_ptr<FrameAssembler> make_factory_frame_assembler() { return std::make_unique<FactoryFrameAssembler>(); }

std::span<const uint8_t> FactoryReplyScanner::push(uint8_t byte) {
    if (count_ == 0 && byte != kFrameStart) return {};
    if (count_ == buf_.size()) count_ = 0;
    if (count_ == 0 && byte != kFrameStart) return {};
    buf_[count_++] = byte;
    if (byte != kFrameEnd || count_ < kFrameOverhead) return {};
    const std::span<const uint8_t> candidate(buf_.data(), count_);
    if (check_bus_frame(candidate) != FrameCheck::OK) return {};
    count_ = 0;
    return candidate;
}
