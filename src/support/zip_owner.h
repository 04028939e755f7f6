// Owned libzip archives and entries, in the style of unique_fd.h: the archive is discarded (nothing
// written back) and the entry closed when they go out of scope. A writer commits with zip_close on
// the held pointer and releases it once that succeeded (a failed close leaves the archive to discard).
#pragma once

#include <zip.h>

#include <memory>

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using UniqueZip = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipEntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using UniqueZipEntry = std::unique_ptr<zip_file_t, ZipEntryCloser>;
