#include "update/dfu/zip.h"

#include "platform/platform.h"
#include "support/zip_owner.h"

struct DfuZip::Archive {
    std::vector<uint8_t> bytes;  // the source's storage, for an archive in memory
    UniqueZip za;                // declared after the bytes: discarded before they go
};

DfuZip::DfuZip(std::unique_ptr<Archive> archive) : archive_(std::move(archive)) {}
DfuZip::~DfuZip() = default;

std::unique_ptr<DfuZip> DfuZip::open(const char* path) {
    if (path == nullptr) return nullptr;
    int err = 0;
    auto archive = std::make_unique<Archive>();
    archive->za.reset(zip_open(platform::target_path(path).c_str(), ZIP_RDONLY, &err));
    if (!archive->za) return nullptr;
    return std::unique_ptr<DfuZip>(new DfuZip(std::move(archive)));
}

std::unique_ptr<DfuZip> DfuZip::open_bytes(std::span<const uint8_t> bytes) {
    auto archive = std::make_unique<Archive>();
    archive->bytes.assign(bytes.begin(), bytes.end());
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(archive->bytes.data(), archive->bytes.size(), 0, &error);
    if (!src) {
        zip_error_fini(&error);
        return nullptr;
    }
    archive->za.reset(zip_open_from_source(src, ZIP_RDONLY, &error));
    zip_error_fini(&error);
    if (!archive->za) {
        zip_source_free(src);
        return nullptr;
    }
    return std::unique_ptr<DfuZip>(new DfuZip(std::move(archive)));
}

DfuZip::Read DfuZip::read(const std::string& name, std::vector<uint8_t>& out) {
    out.clear();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(archive_->za.get(), name.c_str(), 0, &st) != 0) return Read::CANNOT_OPEN;
    UniqueZipEntry in(zip_fopen(archive_->za.get(), name.c_str(), 0));
    if (!in) return Read::CANNOT_OPEN;
    // The declared size comes from the archive: never trusted for more than the chip can hold.
    if (!(st.valid & ZIP_STAT_SIZE) || st.size > kDfuEntryMax) return Read::CANNOT_READ;
    out.resize(st.size);
    zip_int64_t got = out.empty() ? 0 : zip_fread(in.get(), out.data(), out.size());
    if (got != static_cast<zip_int64_t>(out.size())) {
        out.clear();
        return Read::CANNOT_READ;
    }
    // Nothing past the declared size, and the entry's CRC checked by reading to its end.
    uint8_t extra = 0;
    if (zip_fread(in.get(), &extra, 1) != 0) {
        out.clear();
        return Read::CANNOT_READ;
    }
    return Read::OK;
}
