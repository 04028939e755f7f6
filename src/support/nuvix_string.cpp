// Hex text codec, CRC-16/ARC, byte reversal, byte order and the ring FIFO.
#include "support/nuvix_string.h"

#include <algorithm>
#include <span>

#include "support/byte_codec.h"

namespace {

// Mirrors the bit order, so bit 0 lands in bit 7: 0x31 becomes 0x8C.
constexpr uint8_t reflect8(uint8_t v) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (v & (1u << i)) r |= static_cast<uint8_t>(1u << (7 - i));
    return r;
}

constexpr uint16_t reflect16(uint16_t v) {
    uint16_t r = 0;
    for (int i = 0; i < 16; ++i)
        if (v & (1u << i)) r |= static_cast<uint16_t>(1u << (15 - i));
    return r;
}

constexpr uint16_t kCrc16Poly = 0x8005;

// CRC-16/ARC takes the lowest bit of each byte first, while this loop shifts out from the top.
// Mirroring each input byte and the final register makes the two agree.
constexpr uint16_t crc16_arc(std::span<const uint8_t> data) {
    uint16_t crc = 0x0000;
    for (uint8_t byte : data) {
        crc ^= static_cast<uint16_t>(reflect8(byte) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ kCrc16Poly) : static_cast<uint16_t>(crc << 1);
    }
    return reflect16(crc);
}

constexpr uint8_t kCrcCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
// Stops the build if a change to the CRC breaks the standard check value for these nine digits.
static_assert(crc16_arc(kCrcCheckInput) == 0xBB3D);

constexpr uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
constexpr uint32_t swap32(uint32_t v) {
    return (v << 24) | ((v << 8) & 0x00FF0000u) | ((v >> 8) & 0x0000FF00u) | (v >> 24);
}

}  // namespace

int at_hex_to_chars(const void* bytes, int n, char* out, int outsize) {
    if (n <= 0 || outsize < 2) return 0;
    return static_cast<int>(hex_encode_into({static_cast<const uint8_t*>(bytes), static_cast<size_t>(n)},
                                            {out, static_cast<size_t>(outsize)}));
}

// len counts characters, so out needs room for len / 2 bytes. Text that fails to decode gives 0,
// as empty input does.
int at_chars_to_hex(const char* text, void* out, int len) {
    if (len <= 0) return 0;
    const std::optional<size_t> n = hex_decode_into({text, static_cast<size_t>(len)},
                                                    {static_cast<uint8_t*>(out), static_cast<size_t>(len / 2)});
    return n ? static_cast<int>(*n) : 0;
}

void ReverseTab(void* buffer, int len) {
    // Also keeps a negative len from becoming a huge size_t.
    if (len <= 1) return;
    std::span<uint8_t> bytes(static_cast<uint8_t*>(buffer), static_cast<size_t>(len));
    std::reverse(bytes.begin(), bytes.end());
}

uint32_t crc16_ibm(const void* data, int len) {
    // 0 is also the register's start value, so no data and a run of zero bytes give the same CRC.
    if (len <= 0) return 0;
    return crc16_arc({static_cast<const uint8_t*>(data), static_cast<size_t>(len)});
}

uint32_t crc16_IBM(const void* data, int len) { return crc16_ibm(data, len); }

// The box is little-endian, so these always swap: m_htons leaves a value big-endian in memory.
uint16_t m_htons(uint16_t v) { return swap16(v); }
// A swap undoes itself, so both directions share it: 0x1234 becomes 0x3412 and back.
uint16_t m_ntohs(uint16_t v) { return swap16(v); }
uint32_t m_htonl(uint32_t v) { return swap32(v); }
uint32_t m_ntohl(uint32_t v) { return swap32(v); }
uint16_t m_htonS(uint16_t v) { return swap16(v); }
uint16_t m_ntohS(uint16_t v) { return swap16(v); }
uint32_t m_htonL(uint32_t v) { return swap32(v); }
uint32_t m_ntohL(uint32_t v) { return swap32(v); }

// ---- ring FIFO: one producer, one consumer; push and pop serialised by the FIFO's mutex ----------

int ring_fifo_init(ring_fifo_t* fifo, uint8_t* storage, uint32_t size) {
    if (fifo == nullptr || storage == nullptr) return -1;
    fifo->buffer = storage;
    fifo->size = size;
    fifo->head = 0;
    fifo->tail = 0;
    pthread_mutex_init(&fifo->lock, nullptr);
    return 0;
}

// Only a null fifo gives -1; a byte that finds the ring full is dropped and the result is still 0.
int ring_fifo_push(ring_fifo_t* fifo, uint8_t byte) {
    if (fifo == nullptr) return -1;
    pthread_mutex_lock(&fifo->lock);
    if (!ring_fifo_isFull(fifo)) {
        fifo->buffer[fifo->head] = byte;
        fifo->head = (fifo->head + 1) % fifo->size;
    }
    pthread_mutex_unlock(&fifo->lock);
    return 0;
}

// On an empty ring *out keeps its old value and the result is still 0.
int ring_fifo_pop(ring_fifo_t* fifo, uint8_t* out) {
    if (fifo == nullptr || out == nullptr) return -1;
    pthread_mutex_lock(&fifo->lock);
    if (!ring_fifo_isEmpty(fifo)) {
        *out = fifo->buffer[fifo->tail];
        fifo->tail = (fifo->tail + 1) % fifo->size;
    }
    pthread_mutex_unlock(&fifo->lock);
    return 0;
}

// Push and pop call this and ring_fifo_isFull with the mutex held, so neither may lock it: a
// default mutex is not recursive.
int ring_fifo_isEmpty(ring_fifo_t* fifo) { return fifo->head == fifo->tail ? 1 : 0; }

// One slot stays free, since with all slots used head would equal tail and read as empty. Size 8
// holds 7 bytes.
int ring_fifo_isFull(ring_fifo_t* fifo) { return (fifo->head + 1) % fifo->size == fifo->tail ? 1 : 0; }

uint32_t get_ring_fifo_size(ring_fifo_t* fifo) {
    // head has wrapped: size 8, head 2, tail 6 gives 8 + 2 - 6 = 4 bytes, in slots 6, 7, 0 and 1.
    if (fifo->head < fifo->tail) return fifo->size + fifo->head - fifo->tail;
    return fifo->head - fifo->tail;
}

uint32_t get_ring_fifo_RemainingSize(ring_fifo_t* fifo) { return fifo->size - get_ring_fifo_size(fifo) - 1; }
