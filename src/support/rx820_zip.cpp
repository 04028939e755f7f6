// Zip archives of log directories (deflate, through libzip).
#include "support/rx820_zip.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zip.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/nuvix_common.h"
#include "support/paths_clock.h"
#include "support/unique_fd.h"
#include "support/zip_owner.h"

namespace {

// Counts the files taken, not the names read: once 64 are held, further regular files are logged
// and skipped, and the archive is still written.
constexpr size_t kMaxFiles = 64;
constexpr size_t kFilePathMax = 128;  // a box path "dir/name" with its terminator

struct ArchiveItem {
    std::string box_path;  // file to read
    std::string name;      // entry name in the archive
};

// Expects a path already mapped by target_path. stat follows links, so a link to a regular file
// passes; a path stat cannot examine counts as not regular.
bool is_regular(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "/log/a.txt" gives "a.txt"; a path without a slash is returned whole.
const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Writes a new archive holding the items, replacing any file at zip_path.
bool write_archive(const char* zip_path, std::span<const ArchiveItem> items) {
    int err = 0;
    UniqueZip za(zip_open(paths_clock::target_path(zip_path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
    if (!za) return false;
    for (const ArchiveItem& item : items) {
        zip_source_t* src = zip_source_file(za.get(), paths_clock::target_path(item.box_path).c_str(), 0, -1);
        if (!src) return false;
        // On success the archive takes over src, so it is freed here only when the add fails. The
        // overwrite flag replaces an entry of the same name instead of failing.
        zip_int64_t index = zip_file_add(za.get(), item.name.c_str(), src, ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(src);
            return false;
        }
        zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    }
    // The files are read and compressed here; on failure za still owns the archive and discards it.
    if (zip_close(za.get()) != 0) return false;
    // A successful zip_close has already freed the archive; without the release, ZipDiscard would
    // run on a dead pointer.
    za.release();
    return true;
}

}  // namespace

// Packs the regular files directly inside dir, without descending into subdirectories. Returns 1
// once the archive is written, 0 otherwise; when no file is found write_archive is not called, so
// a file already at zip_path stays as it was.
int iot_dir_compresse(const char* dir, const char* zip_path) {
    const std::string mapped_dir = paths_clock::target_path(dir);
    std::vector<ArchiveItem> items;
    UniqueDir d(opendir(mapped_dir.c_str()));
    if (!d) {
        nuvix_log(LOG_DEBUG, "%s/%d--no dir %s\n", __func__, __LINE__, dir);
    } else {
        while (dirent* e = readdir(d.get())) {
            if (!is_regular(mapped_dir + "/" + e->d_name)) continue;
            if (items.size() >= kMaxFiles) {
                nuvix_log(LOG_ERROR, "%d/%s search files more than 24\n", __LINE__, __func__);
                nuvix_log(LOG_ERROR, "%d/%s file:%s\n", __LINE__, __func__, e->d_name);
                continue;
            }
            // Built from the unmapped dir because write_archive maps each path itself. snprintf
            // returns the full length wanted: 127 characters fit with the terminator, 128 do not.
            std::array<char, kFilePathMax> path{};
            // A path that does not fit would name another file: leave it out.
            if (snprintf(path.data(), path.size(), "%s/%s", dir, e->d_name) >= static_cast<int>(path.size())) continue;
            items.push_back({path.data(), e->d_name});
        }
    }
    if (items.empty()) {
        nuvix_log(LOG_ERROR, "%d/%s no files compressed", __LINE__, __func__);
        return 0;
    }
    return write_archive(zip_path, items) ? 1 : 0;
}

int iot_file_compresse(const char* file, const char* zip_path) {
    if (!is_regular(paths_clock::target_path(file))) {
        nuvix_log(LOG_ERROR, "%d/%s no file %s\n", __LINE__, __func__, file);
        return 0;
    }
    const ArchiveItem item{file, base_name(file)};
    return write_archive(zip_path, std::span(&item, 1)) ? 1 : 0;
}

// Holds the whole entry in memory and opens out_path only after it has been read in full, so a
// failed read leaves an existing output file alone.
int iot_zip_file_decompresse(const char* zip_path, const char* entry, const char* out_path) {
    int err = 0;
    UniqueZip za(zip_open(paths_clock::target_path(zip_path).c_str(), ZIP_RDONLY, &err));
    if (!za) {
        printf("ERROR : Cannot open ZIP package file!\n");
        return 0;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    UniqueZipEntry in(zip_fopen(za.get(), entry, 0));
    if (!in || zip_stat(za.get(), entry, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
        printf("ERROR : Cannot read file!\n");
        return 0;
    }
    std::vector<char> data(st.size);
    // zip_fread gives -1 on error, so the sizes are compared as signed numbers; a short read fails
    // too.
    if (zip_fread(in.get(), data.data(), data.size()) != static_cast<zip_int64_t>(data.size())) {
        printf("ERROR : Cannot read file!\n");
        return 0;
    }
    UniqueFile out(fopen(paths_clock::target_path(out_path).c_str(), "wb"));
    if (!out || fwrite(data.data(), 1, data.size(), out.get()) != data.size()) return 0;
    printf("read file success!\n");
    return 1;
}
