// NMEA input as the location service would deliver it: lines into the six sentence slots and the
// GSV cycle collection, then the parser once per GGA, as the positioning thread runs it. A second
// pass takes the first 1206 bytes as a raw slot buffer (slots without terminators included).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "gnss/nmea.h"

namespace {

// Traps instead of using assert, so a broken rule stops the run even in a build with NDEBUG.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Holds after every parser run, whatever the input: the satellite count is either 0 or at least
// kMinFixSatellites, so a value in between traps.
void check_state(const nmea::FixState& state) {
    check(state.fix().gps_snr_num <= nmea::kMaxSnrSum);
    check(state.iot_gpgsa().count >= 0 && state.iot_gpgsa().count <= static_cast<int32_t>(nmea::kMaxSignals));
    check(state.fix().satellites_countV == 0 || state.fix().satellites_countV >= nmea::kMinFixSatellites);
}

void slots_and_parser(std::string_view text) {
    nmea::SentenceSlots slots;
    nmea::GsvCollector gsv;
    nmea::FixState state;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // The newline stays part of the line, so even a blank line has length 1 and remove_prefix
        // always shortens the text; without that the loop would not end.
        const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        // Parsing comes before this GGA is stored, so the parser sees what the lines before it
        // left in the slots; the first GGA may find them empty.
        if (line.find("GGA") != std::string_view::npos) {
            state.check_gps_nmea_data(slots, gsv);
            check_state(state);
        }
        nmea::Slot slot{};
        if (slots.store(line, &slot)) {
            check(slots.get(slot).size() <= nmea::kMaxSentenceChars);
            std::optional<nmea::Checksum> refused;
            if (slot == nmea::Slot::GSV) gsv.rx820_get_all_gpgsv_data(line, &refused);
            check(!refused || refused->computed != refused->received);
        }
        const auto sums = nmea::checksum_of(line);
        // Despite its name, check_data_invalid returns 1 for a matching checksum; a line without a
        // readable one must not give 1.
        check((sums && sums->computed == sums->received) == (nmea::check_data_invalid(line) == 1));
        nmea::SignalList list;
        if (gsv.complete()) {
            nmea::rx820_get_excellent_gpgsv_data(gsv.cycle(), list);
            check(list.count >= 0 && list.count <= static_cast<int32_t>(nmea::kMaxSignals));
        }
        std::array<nmea::Field, 4> f{};
        // The length picks the second argument, 0 to 23: 70 characters give 22. The null
        // destination leaves f[2] zeroed.
        nmea::get_offset_value_list(line, static_cast<int>(line.size() % 24), {&f[0], &f[1], nullptr, &f[3]});
        for (const auto& field : f) check(field.back() == '\0');
        nmea::name_text_2_float(line.substr(0, 16), line.size() % 2 ? 2 : 3);
    }
    // No GGA follows the last lines, so they need a run of their own.
    state.check_gps_nmea_data(slots, gsv);
    check_state(state);
    std::array<uint8_t, 1 + 3 * nmea::kMaxSignals> out{};
    // out[0] counts bytes in groups of three: 12 means four groups, 13 traps.
    if (state.rx820_get_excellent_gpgsa_data(out) == 1) check(out[0] % 3 == 0 && out[0] / 3 <= nmea::kMaxSignals);
}

void raw_buffer(std::span<const uint8_t> data) {
    // The fixed-size span below needs kBufferSize readable bytes; any beyond that are ignored.
    if (data.size() < nmea::SentenceSlots::kBufferSize) return;
    const auto* chars = reinterpret_cast<const char*>(data.data());
    const auto slots = nmea::SentenceSlots::from_buffer(std::span<const char, nmea::SentenceSlots::kBufferSize>(
        chars, nmea::SentenceSlots::kBufferSize));
    nmea::GsvCollector gsv;
    gsv.rx820_get_all_gpgsv_data(slots.get(nmea::Slot::GSV));
    nmea::FixState state;
    state.check_gps_nmea_data(slots, gsv);
    check_state(state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    slots_and_parser(std::string_view(reinterpret_cast<const char*>(data), size));
    raw_buffer({data, size});
    return 0;
}
