// Reading rules of the library-path file, shared by the service and velora-launcher (which loads the
// library named there and so cannot link the service itself). Pure: bytes in, path out.
#pragma once

inline constexpr int kLibPathMaxRead = 64;  // bytes of the file that count
inline constexpr int kLibPathMinRead = 6;   // anything shorter is no setting

// Takes the path from the first `count` bytes read from the file (only the first kLibPathMaxRead
// count) and copies it, cut at the first CR, LF or NUL, into `out` (at most size - 1 characters,
// always terminated). Returns 1, or 0 when fewer than kLibPathMinRead bytes were read.
inline int parse_so_libiot(const char* bytes, int count, char* out, int size) {
    if (!bytes || !out || size <= 0) return 0;
    if (count > kLibPathMaxRead) count = kLibPathMaxRead;
    if (count < kLibPathMinRead) return 0;
    int n = 0;
    while (n < count && n < size - 1 && bytes[n] != '\r' && bytes[n] != '\n' && bytes[n] != '\0') {
        out[n] = bytes[n];
        ++n;
    }
    out[n] = '\0';
    return 1;
}
