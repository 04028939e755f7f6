// NMEA 0183 codec of the positioning subsystem: checksum, field extraction, degrees-and-minutes,
// the sentence slots, the GSV cycle collection and the fix state derived from GGA/RMC/VTG/GSA/GSV.
// Pure: text in, typed state out; the caller owns every object and does any printing or locking.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace nmea {

// A sentence slot as the location service delivers it: at most 200 characters and a terminator.
inline constexpr std::size_t kSentenceSize = 201;
inline constexpr std::size_t kMaxSentenceChars = kSentenceSize - 1;
// Extractor outputs are 32-byte, NUL-terminated buffers.
inline constexpr std::size_t kFieldSize = 32;
inline constexpr std::size_t kExtractOutputs = 4;
inline constexpr std::size_t kMaxGsvSentences = 32;
inline constexpr std::size_t kMaxSignals = 32;
inline constexpr std::size_t kGsaBytes = 33;
inline constexpr uint16_t kMaxSnrSum = 396;
inline constexpr uint8_t kMinSnr = 10;          // dB; weaker satellites do not count as heard
inline constexpr uint8_t kMinFixSatellites = 3;
inline constexpr std::size_t kBestSnrCount = 4;

using Field = std::array<char, kFieldSize>;
using Outputs = std::array<Field*, kExtractOutputs>;

enum class Slot : uint8_t { GGA = 0, VTG = 1, RMC = 2, GSA = 3, GSV = 4, GLL = 5 };
inline constexpr std::size_t kSlotCount = 6;

enum class Constellation : uint8_t { None = 0, GPS = 1, GLONASS = 2, Galileo = 3, BeiDou = 4 };

// The XOR between the first '$' and the first '*', and the two hex digits after '*'.
struct Checksum {
    uint8_t computed = 0;
    uint8_t received = 0;
    bool operator==(const Checksum&) const = default;
};
// Both sums of a sentence that carries them; nullopt without '$', '*' or two hex digits after it.
std::optional<Checksum> checksum_of(std::string_view sentence);
// 1 when the sentence carries both sums and they are equal.
int check_data_invalid(std::string_view sentence);
// Copies up to four consecutive fields from field n on into the present outputs (absent ones still
// count); 1 when at least one character was stored. Keeps the documented empty-field quirks.
int get_offset_value_list(std::string_view sentence, int n, const Outputs& out);
// Degrees-and-minutes text with 2 (latitude) or 3 (longitude) degree digits to micro-degrees; 0 for
// text that is not the degree digits followed by minutes (below 60, may be absent).
uint32_t name_text_2_float(std::string_view text, int degree_digits);
// The same, nullopt for malformed text (too short, stray characters, minutes of 60 or more).
std::optional<uint32_t> degrees_minutes(std::string_view text, int degree_digits);
// Descending bubble sort.
void zq_quicksort(std::span<uint8_t> bytes);

// Leading integer of a field the way the receiver's numbers are read: "545.4" is 545, ",09" is 0.
int32_t field_int(const Field& f);
std::string_view field_text(const Field& f);

// The latest sentence of each type, GP talker only.
class SentenceSlots {
public:
    // The slot the sentence went to, or false when it is not stored (other talker or type, too long).
    bool store(std::string_view sentence, Slot* stored = nullptr);
    std::string_view get(Slot s) const;
    void clear();

    // The six slots as one buffer of 6 x 201 bytes, in slot order (the positioning thread's copy).
    static constexpr std::size_t kBufferSize = kSlotCount * kSentenceSize;
    void copy_to(std::span<char, kBufferSize> out) const;
    // Takes a buffer as copy_to makes it; every slot ends at its last byte at the latest.
    static SentenceSlots from_buffer(std::span<const char, kBufferSize> in);

private:
    std::array<std::array<char, kSentenceSize>, kSlotCount> slots_{};
};

struct GsvCycle {
    std::size_t count = 0;
    std::array<std::array<char, kSentenceSize>, kMaxGsvSentences> sentences{};
    std::string_view sentence(std::size_t i) const;
};

// Collects GSV sentences into cycles; a complete cycle is handed over through the finish flag:
// the producer writes the complete cycle only while the flag is clear and sets it last.
class GsvCollector {
public:
    // 0 when the cycle fields are missing; 1 otherwise, also for a sentence ignored by a bad
    // checksum (both sums into `mismatch` when given) or a cycle still waiting to be consumed.
    int rx820_get_all_gpgsv_data(std::string_view sentence, std::optional<Checksum>* mismatch = nullptr);
    bool complete() const { return finish_.load(std::memory_order_acquire) != 0; }
    const GsvCycle& cycle() const { return info_; }  // read only while complete()
    void consume() { finish_.store(0, std::memory_order_release); }

private:
    GsvCycle data_;  // cycle in progress
    int32_t data_total_ = 0;  // its number of sentences, from its sentence 1
    GsvCycle info_;  // last complete cycle
    std::atomic<uint8_t> finish_{0};
};

struct SignalEntry {
    Field number{};
    Field snr{};
};

struct SignalList {
    int32_t count = 0;
    // The satellite count of a sentence that claimed more than 31 (then limited to 32); 0 if none.
    int32_t oversized_count = 0;
    std::array<SignalEntry, kMaxSignals> entries{};
};

struct UsedSignals {
    int32_t count = 0;
    std::array<uint8_t, kMaxSignals> constellation{};
    std::array<uint8_t, kMaxSignals> number{};
    std::array<uint8_t, kMaxSignals> snr{};
};

// Builds the list of satellites heard at kMinSnr dB or more from a complete cycle; 1, or 0 when an
// extraction fails (entries already added stay).
int rx820_get_excellent_gpgsv_data(const GsvCycle& cycle, SignalList& list);

struct Fix {
    uint32_t latitudeV = 0;
    uint32_t longitudeV = 0;
    char lat_pV = 0;
    char longi_pV = 0;
    int32_t altitudeV = 0;
    uint8_t satellites_countV = 0;
    uint8_t gps_rateV = 0;  // km/h
    int32_t azimuthV = 0;   // degrees
    uint16_t gps_snr_num = 0;
    uint32_t last_printed_lat = 0;
    uint32_t last_printed_lon = 0;
};

// What a call of check_gps_nmea_data changed that the caller may want to print.
struct ParseReport {
    bool gga = false;               // a fix with 3 or more satellites was taken
    bool position_changed = false;  // differs from the last printed position (now updated)
    bool snr_updated = false;
    // Per slot: the sums of a sentence the parser refused for its checksum.
    std::array<std::optional<Checksum>, kSlotCount> crc_mismatch{};
};

class FixState {
public:
    // Parses GGA and, only when that succeeds, RMC, VTG, GSA and the complete GSV cycle. Returns 0.
    int check_gps_nmea_data(const SentenceSlots& slots, GsvCollector& gsv, ParseReport* report = nullptr);
    int parse_gga(std::string_view s, ParseReport* report = nullptr);
    void parse_rmc(std::string_view s, ParseReport* report = nullptr);
    void parse_vtg(std::string_view s, ParseReport* report = nullptr);
    void parse_gsa(std::string_view s, ParseReport* report = nullptr);
    // SNR sum over the used satellites of the complete cycle; always releases the cycle.
    void parse_gsv(GsvCollector& gsv, ParseReport* report = nullptr);
    // Count byte (3 × n) then n triples {constellation, number, SNR}; 0 without a usable fix.
    int rx820_get_excellent_gpgsa_data(std::span<uint8_t> out);
    void clear() { *this = FixState{}; }

    const Fix& fix() const { return fix_; }
    const std::array<uint8_t, kGsaBytes>& gpgsa_info() const { return gpgsa_info_; }
    const UsedSignals& iot_gpgsa() const { return iot_gpgsa_; }

private:
    Fix fix_;
    std::array<uint8_t, kGsaBytes> gpgsa_info_{};
    UsedSignals iot_gpgsa_;
};

}  // namespace nmea
