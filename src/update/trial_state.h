// The trial of a freshly switched library: a small state file beside the library-path file that
// says which image is on trial, which one to go back to, how often the trial image was started
// and whether a rollback is still to be told to the cloud. Shared by the service and
// velora-launcher (which cannot link the service), so the reading rules are pure and header-only.
#pragma once

#include <charconv>
#include <iterator>
#include <system_error>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kTrialStateFile = "/iot/conf/libiot_trial.ini";
inline constexpr size_t kTrialStateMax = 512;  // bytes of the file that are read
inline constexpr size_t kTrialPathMax = 63;    // as the library-path file holds

// Starts of an image on trial that may end without a commit before the launcher goes back to the
// previous image. Every start counts (crash, load failure, hang, quick end, restart): the launcher
// counts a start in the file before it makes it, so a power cut cannot hide one.
inline constexpr int kTrialStartLimit = 3;
// The trial bound, in device seconds, when the file names none.
inline constexpr int kTrialBoundDefaultS = 600;

enum class TrialPhase : uint8_t { COMMITTED, TRIAL, ROLLED_BACK };
// Why an image was given up; the value of the rollback event sent to the cloud.
enum class RollbackReason : uint8_t { NONE = 0, BAD_STARTS = 1, NOT_HEALTHY = 2 };

struct TrialState {
    TrialPhase phase = TrialPhase::COMMITTED;
    std::string image;     // the image on trial (or given up)
    std::string previous;  // the image to go back to
    int starts = 0;        // starts of the trial image so far
    int bound_s = kTrialBoundDefaultS;
    RollbackReason reason = RollbackReason::NONE;
};

namespace trial_detail {

inline constexpr std::string_view kPhaseNames[] = {"committed", "trial", "rolled_back"};

inline bool is_box_library_path(std::string_view p) {
    if (p.empty() || p.size() > kTrialPathMax || p.front() != '/') return false;
    for (char c : p)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    return p.find("/../") == std::string_view::npos && !p.ends_with("/..");
}

inline std::optional<int> small_number(std::string_view v, int max) {
    int n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < 0 || n > max) return std::nullopt;
    return n;
}

}  // namespace trial_detail

inline const char* trial_phase_name(TrialPhase p) {
    return trial_detail::kPhaseNames[static_cast<size_t>(p)].data();
}

// "key=value" lines: phase, image, previous, starts, bound, reason. Unknown keys are passed over
// (a later version may add some); a repeated key, a bad value, or a trial or rollback without both
// images is refused whole: nullopt, and the caller treats the running image as committed.
inline std::optional<TrialState> parse_trial_state(std::string_view text) {
    using namespace trial_detail;
    if (text.size() > kTrialStateMax) return std::nullopt;
    TrialState s;
    unsigned seen = 0;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        unsigned bit = 0;
        if (key == "phase") {
            bit = 1;
            bool known = false;
            for (size_t i = 0; i < std::size(kPhaseNames); ++i)
                if (value == kPhaseNames[i]) s.phase = static_cast<TrialPhase>(i), known = true;
            if (!known) return std::nullopt;
        } else if (key == "image" || key == "previous") {
            bit = key == "image" ? 2 : 4;
            if (!is_box_library_path(value)) return std::nullopt;
            (key == "image" ? s.image : s.previous) = std::string(value);
        } else if (key == "starts") {
            bit = 8;
            const auto n = small_number(value, 1000);
            if (!n) return std::nullopt;
            s.starts = *n;
        } else if (key == "bound") {
            bit = 16;
            const auto n = small_number(value, 7 * 24 * 3600);
            if (!n || *n == 0) return std::nullopt;
            s.bound_s = *n;
        } else if (key == "reason") {
            bit = 32;
            const auto n = small_number(value, static_cast<int>(RollbackReason::NOT_HEALTHY));
            if (!n) return std::nullopt;
            s.reason = static_cast<RollbackReason>(*n);
        } else {
            continue;
        }
        if (seen & bit) return std::nullopt;
        seen |= bit;
    }
    if (!(seen & 1)) return std::nullopt;
    if (s.phase != TrialPhase::COMMITTED && (s.image.empty() || s.previous.empty() || s.image == s.previous))
        return std::nullopt;
    return s;
}

inline std::string format_trial_state(const TrialState& s) {
    std::string out = "phase=";
    out += trial_phase_name(s.phase);
    out += '\n';
    if (!s.image.empty()) out += "image=" + s.image + '\n';
    if (!s.previous.empty()) out += "previous=" + s.previous + '\n';
    out += "starts=" + std::to_string(s.starts) + "\nbound=" + std::to_string(s.bound_s) +
           "\nreason=" + std::to_string(static_cast<int>(s.reason)) + '\n';
    return out;
}
