/*
 * Decides whether a newly switched library is kept, through a state file that outlives the
 * process. begin_library_trial writes the TRIAL record before the switch; at the next entry
 * start_library_trial reads it and starts a watcher, starts a rollback reporter or settles at
 * once. The watcher commits when it sees both a subscription and a published record, and rolls
 * back once the bound has passed. Other threads feed it through trial_note_published and learn the
 * verdict in wait_library_committed, all through one shared Trial object.
 */
#include "update/zirko_trial.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "config/iot_config.h"
#include "platform/platform.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"
#include "update/zirko_opencpu.h"

namespace {

constexpr unsigned kWatchStepMs = 1000;
constexpr int kSecondsPerMinute = 60;

enum class Standing : uint8_t { UNKNOWN, COMMITTED, GIVEN_UP };

// State shared by the entry, the publishing threads, the watcher and the backup waiter. standing
// is written only in settle, under lock, so a waiter cannot miss a change between its test and its
// sleep.
struct Trial {
    std::atomic<int> published{0};
    std::mutex lock;
    std::condition_variable settled;
    Standing standing = Standing::UNKNOWN;  // under lock
    std::atomic<bool> started{false};
    std::string running;  // written once by the entry, before the backup task exists
};
Trial& trial() {
    static Trial* t = new Trial;  // used by detached threads up to the process's end
    return *t;
}

void settle(Standing s) {
    Trial& t = trial();
    {
        std::lock_guard g(t.lock);
        t.standing = s;
    }
    t.settled.notify_all();
}

// The image to go back to: the one this process runs (the setting may be gone by now), else the
// one the setting names, else the one the launcher loads without a setting.
std::string running_setting() {
    if (!trial().running.empty()) return trial().running;
    std::array<char, kLibPathMaxRead + 1> setting{};
    // A setting that is not an absolute path counts as none, and the default path is used.
    if (get_so_libiot(setting.data(), static_cast<int>(setting.size())) == 1 && setting[0] == '/') return setting.data();
    return kDefaultLibPath;  // what the launcher loads without a setting
}

void watch_trial(TrialState s, trial_link_t link) {
    // Monotonic time, so setting the wall clock during the trial neither shortens nor stretches
    // the bound.
    const uint64_t began = platform::clock::monotonic_ms();
    const uint64_t bound_ms = static_cast<uint64_t>(s.bound_s) * 1000;
    printf("trial: %s on trial (start %d of %d), %d s to become healthy\r\n", s.image.c_str(), s.starts,
           kTrialStartLimit, s.bound_s);
    for (;;) {
        const bool subscribed = link.is_subscribed() == 1;
        const int published = trial().published.load();
        // Health is tested before the bound, so an image that became healthy during the last sleep
        // still commits.
        if (subscribed && published > 0) {
            s.phase = TrialPhase::COMMITTED;
            s.starts = 0;
            // The commit is announced only once it is on disk. After a failed write the loop
            // sleeps and tries again, and the bound does not matter while both conditions still
            // hold.
            if (save_trial_state(s) == 1) {
                printf("trial: %s committed: subscribed and first record published\r\n", s.image.c_str());
                mlog(LOG_DEBUG, "trial: %s committed: subscribed and first record published\r\n", s.image.c_str());
                settle(Standing::COMMITTED);
                return;
            }
            mlog(LOG_ERROR, "trial: the commit of %s could not be written; trying again\r\n", s.image.c_str());
        } else if (platform::clock::monotonic_ms() - began >= bound_ms) {
            printf("trial: %s not healthy within %d s; rolling back to %s\r\n", s.image.c_str(), s.bound_s,
                   s.previous.c_str());
            mlog(LOG_ERROR, "trial: %s not healthy within %d s (subscribed %d, records %d); rolling back to %s\r\n",
                 s.image.c_str(), s.bound_s, subscribed ? 1 : 0, published, s.previous.c_str());
            s.phase = TrialPhase::ROLLED_BACK;
            s.reason = RollbackReason::NOT_HEALTHY;
            // The state first: cut after it, the launcher finishes the switch back itself.
            if (save_trial_state(s) != 1 || set_so_libiot(s.previous.c_str()) != 1)
                mlog(LOG_ERROR, "trial: the rollback could not be written; the launcher's count decides\r\n");
            set_systerm_backup(0);
            // Waiters are released before the restart, so a pending backup is dropped instead of
            // staying blocked.
            settle(Standing::GIVEN_UP);
            link.restart_now();
            return;
        }
        platform::clock::sleep_ms(kWatchStepMs);
    }
}

void report_rollback(TrialState s, trial_link_t link) {
    for (;;) {
        // Nothing is handed over before the subscription is up; a report that was not taken is
        // tried again at the next step, without a limit.
        if (link.is_subscribed() == 1 && link.report_rollback(static_cast<int>(s.reason)) == 1) {
            printf("trial: rollback from %s reported (reason %d)\r\n", s.image.c_str(), static_cast<int>(s.reason));
            mlog(LOG_DEBUG, "trial: rollback from %s reported (reason %d)\r\n", s.image.c_str(),
                 static_cast<int>(s.reason));
            // Replacing the ROLLED_BACK record ends the reporting: while that record stands, each
            // start on the previous image reports again.
            TrialState done;
            done.image = s.previous;
            done.bound_s = s.bound_s;
            if (save_trial_state(done) != 1) mlog(LOG_ERROR, "trial: the report could not be noted\r\n");
            return;
        }
        platform::clock::sleep_ms(kWatchStepMs);
    }
}

}  // namespace

std::optional<TrialState> load_trial_state() {
    std::array<char, kTrialStateMax + 1> bytes{};
    const int n = read_file2buf(kTrialStateFile, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return std::nullopt;
    return parse_trial_state({bytes.data(), static_cast<size_t>(n)});
}

int save_trial_state(const TrialState& s) { return rewrite_buf2file(kTrialStateFile, format_trial_state(s).c_str()); }

int begin_library_trial(const char* new_image) {
    if (!new_image) return 0;
    TrialState s;
    s.phase = TrialPhase::TRIAL;
    s.image = new_image;
    s.previous = running_setting();
    // A setting of 10 minutes gives 600 s here and 600000 ms in watch_trial.
    s.bound_s = get_trial_commit_minutes() * kSecondsPerMinute;
    // An image cannot be its own fallback, so this is refused before anything is written.
    if (s.image == s.previous) return 0;
    if (save_trial_state(s) != 1) {
        mlog(LOG_ERROR, "trial: %s cannot be put on trial\r\n", new_image);
        return 0;
    }
    printf("trial: %s goes on trial, back to %s unless it commits within %d s\r\n", s.image.c_str(),
           s.previous.c_str(), s.bound_s);
    return 1;
}

void start_library_trial(const char* running, const trial_link_t* link) {
    // The null checks come first, so a bad call does not use up the one start that exchange lets
    // through.
    if (!running || !link || trial().started.exchange(true)) return;
    trial().running = running;
    const std::optional<TrialState> s = load_trial_state();
    if (s && s->phase == TrialPhase::TRIAL && s->image == running) {
        // The thread gets its own copies, as both the local state and the caller's link may be
        // gone when it runs.
        start_detached_service_thread("trial-watch", [st = *s, l = *link] { watch_trial(st, l); });
        return;
    }
    if (s && s->phase == TrialPhase::ROLLED_BACK && s->previous == running) {
        settle(Standing::GIVEN_UP);  // the backup flag belonged to the image given up
        start_detached_service_thread("trial-report", [st = *s, l = *link] { report_rollback(st, l); });
        return;
    }
    // No state, or one that asks nothing of this image: there is nothing to watch, so waiters may
    // go on.
    settle(Standing::COMMITTED);
}

// Relaxed order is enough because the watcher needs just the count, not other data written before
// it.
void trial_note_published() { trial().published.fetch_add(1, std::memory_order_relaxed); }

BackupGate wait_library_committed() {
    Trial& t = trial();
    if (t.started.load()) {
        std::unique_lock g(t.lock);
        // The predicate covers a verdict given before the wait began as well as spurious wakeups.
        t.settled.wait(g, [&] { return t.standing != Standing::UNKNOWN; });
        if (t.standing == Standing::GIVEN_UP) return BackupGate::DROP;
    }
    // Committed here, but the request may be that of an upgrade this image just switched to.
    const std::optional<TrialState> s = load_trial_state();
    if (s && s->phase == TrialPhase::TRIAL && s->image != t.running) return BackupGate::NOT_MINE;
    return BackupGate::SAVE;
}
