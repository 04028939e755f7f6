// MD5 (RFC 1321) and the two file digests.
#pragma once

#include <cstdint>

struct psMd5_t {
    uint32_t state[4];
    uint64_t length;  // bytes fed so far
    uint8_t block[64];
    uint32_t used;    // bytes waiting in block
};

void psMd5Init(psMd5_t* ctx);
void psMd5Update(psMd5_t* ctx, const void* data, uint32_t len);
void psMd5Final(psMd5_t* ctx, uint8_t digest[16]);
int get_file_md5(const char* path, uint8_t digest[16]);
int compute_file_md5(const char* path, char out[33]);
