// The DFU package reader: a zip archive opened from a file or from bytes in memory, entries read
// whole by name. An entry that cannot be read (missing, damaged, larger than any image the chip
// takes) is a failure, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

inline constexpr size_t kDfuEntryMax = 1024 * 1024;  // the chip's whole flash

class DfuZip {
public:
    ~DfuZip();
    DfuZip(const DfuZip&) = delete;
    DfuZip& operator=(const DfuZip&) = delete;

    // The archive at the box path `path`; nullptr when it cannot be opened as a zip archive.
    static std::unique_ptr<DfuZip> open(const char* path);
    // An archive held in memory (the bytes are copied).
    static std::unique_ptr<DfuZip> open_bytes(std::span<const uint8_t> bytes);

    enum class Read : uint8_t { OK, CANNOT_OPEN, CANNOT_READ };
    // Reads the entry `name` whole into `out`.
    Read read(const std::string& name, std::vector<uint8_t>& out);

private:
    struct Archive;
    explicit DfuZip(std::unique_ptr<Archive> archive);
    std::unique_ptr<Archive> archive_;
};
