// What the box would do with a file ordered for an update target, decided before anything is sent by
// the box's own rules: the downloader's size bounds, then the target's HEX loader, DFU package check
// or library check. The box's jobs pick their download file here too, so the two cannot drift.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "update/hex_image.h"

enum class UpdateSubjectKind : uint8_t {
    HEX,          // a HEX loader turns it into the part's image
    LIBRARY,      // the box's own service library
    DFU_PACKAGE,  // the BLE chip's DFU package
    NOT_FLASHED,  // downloaded, but the job answers 0 without flashing (the HX61 display)
};

struct UpdateSubject {
    UpdateSubjectKind kind;
    HexTarget hex;     // for HEX and NOT_FLASHED
    const char* file;  // the box path the download goes to (a library: the first of the two files)
    const char* part;  // "GD32", "RM72", "service library", ...
};

// The subject of an order for the bike-bus address `target` with the model byte `model` (only the
// motor and display targets read it); nullopt for an address that is no update target.
std::optional<UpdateSubject> update_subject(uint8_t target, uint8_t model);

struct UpdateFileCheck {
    bool accepted = false;
    std::string reason;  // why the box refuses the file; empty when accepted
    // What the check found, in order: ("records", "2537 data records, ..."), ...
    std::vector<std::pair<std::string, std::string>> facts;
};

// Runs the box's rules for `subject` on the file at the host path `path`.
UpdateFileCheck check_update_file(const UpdateSubject& subject, const std::string& path);
