// Hex text codec, CRC-16/ARC, byte reversal, byte order, and the ring FIFO between threads.
#pragma once

#include <pthread.h>

#include <cstdint>

int at_hex_to_chars(const void* bytes, int n, char* out, int outsize);
// Takes text to bytes; at_hex_to_chars is the way back.
int at_chars_to_hex(const char* text, void* out, int len);
void ReverseTab(void* buffer, int len);
uint32_t crc16_ibm(const void* data, int len);
uint32_t crc16_IBM(const void* data, int len);

uint16_t m_htons(uint16_t v);
uint16_t m_ntohs(uint16_t v);
uint32_t m_htonl(uint32_t v);
uint32_t m_ntohl(uint32_t v);
uint16_t m_htonS(uint16_t v);
uint16_t m_ntohS(uint16_t v);
uint32_t m_htonL(uint32_t v);
uint32_t m_ntohL(uint32_t v);

// The storage stays the caller's: init keeps only the pointer, so it must outlive the FIFO.
struct ring_fifo_t {
    uint8_t* buffer;
    uint32_t size;
    // Next slot to write, moved only by push once in use.
    uint32_t head;
    // Next slot to read; equal to head when the ring is empty.
    uint32_t tail;
    pthread_mutex_t lock;
};

// Must come before the other calls, as it sets up the mutex; size must be at least 2 to hold a
// byte.
int ring_fifo_init(ring_fifo_t* fifo, uint8_t* storage, uint32_t size);
int ring_fifo_push(ring_fifo_t* fifo, uint8_t byte);
int ring_fifo_pop(ring_fifo_t* fifo, uint8_t* out);
int ring_fifo_isEmpty(ring_fifo_t* fifo);
int ring_fifo_isFull(ring_fifo_t* fifo);
uint32_t get_ring_fifo_size(ring_fifo_t* fifo);
uint32_t get_ring_fifo_RemainingSize(ring_fifo_t* fifo);
