// Trial and commit of a freshly switched library, and the rollback when it does not prove itself.
// The switch (zirko_opencpu) puts the new image on trial; at entry the service watches its own
// trial: healthy (subscribed and a first record handed to the broker) within the bound commits it,
// otherwise the library-path setting goes back to the previous image and the box restarts. A box
// back on its previous image tells the cloud once.
#pragma once

#include <optional>

#include "update/trial_state.h"

// Event type of the rollback report (event record on the event topic); its value is the
// RollbackReason.
inline constexpr uint8_t kEventUpdateRolledBack = 20;

// What the trial asks of the layers above it; installed by the service at entry.
struct trial_link_t {
    int (*is_subscribed)();
    int (*report_rollback)(int reason);  // 1 when the report was handed over
    void (*restart_now)();
};

std::optional<TrialState> load_trial_state();
int save_trial_state(const TrialState& s);  // replaced whole; 1 / 0

// Before the setting names `new_image`: it goes on trial, the image now named being the one to go
// back to. 1 / 0 (nothing may be switched then).
int begin_library_trial(const char* new_image);

// At entry, with the path the launcher loaded: starts the commit watch when this image is on
// trial, or the rollback report when the box came back from one.
void start_library_trial(const char* running, const trial_link_t* link);

// A record was handed over to the broker.
void trial_note_published();

// What the system backup may do after an upgrade: it must not save an image that is not proven.
enum class BackupGate : uint8_t {
    SAVE,     // this image is committed
    DROP,     // this image was given up, or the box came back from one: the request is void
    NOT_MINE, // a switch to another image is pending: the backup is for that one, after its start
};
// Blocks until this image is committed or given up.
BackupGate wait_library_committed();
