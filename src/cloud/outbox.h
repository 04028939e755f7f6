// The box's offline store: records the broker cannot take now wait on flash and go out once the
// session is subscribed again, QoS 1, each leaving the store only on the broker's acknowledgement.
// Event records (alarms included) always take this path, online too; tidy and battery records only
// while offline, and only with the OutboxReports setting on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cloud/outbox_file.h"

inline constexpr const char* kOutboxDir = "/iot/outbox";
inline constexpr const char* kOutboxPath = "/iot/outbox/records.bin";
inline constexpr const char* kOutboxSetAsidePath = "/iot/outbox/records.bad";  // a damaged file, kept for a look
// Tidy and battery records, and removals, are written together at most this often (device seconds);
// an event record is written before its post returns.
inline constexpr unsigned kOutboxBatchS = 60;
// Before this moment the clock has not been set: a report stamped with it is not worth keeping.
inline constexpr long kOutboxClockSetAfter = 1616223268;

// Loads the store from flash and starts its forwarder thread; once.
int init_outbox();

// One record for the broker. Events: stored, then published QoS 1. Tidy and battery: published
// QoS 0 when `online`, else stored when the setting says so. 1 when stored or handed to the
// client, 0 when dropped. Before init_outbox every record takes the plain publish.
int outbox_post(OutboxKind kind, const char* topic, const char* payload, int len, bool online);

// Whether the report tasks go on producing tidy and battery records while offline (the store is
// started, the setting is on and the clock has been set).
bool outbox_keeps_reports();

// The broker's answer to a stored record's publish.
void outbox_acked(uint64_t seq);
void outbox_refused(uint64_t seq);

struct outbox_stats_t {
    size_t records;
    size_t bytes;             // of the file the records make
    uint64_t stored;          // records taken in
    uint64_t evicted;         // pushed out by the bound
    uint64_t dropped;         // could not be written
    uint64_t sent;            // publishes of stored records (a resend counts again)
    uint64_t acked;
    uint64_t writes;          // file replacements
    uint64_t bytes_written;   // what those replacements wrote
};
outbox_stats_t get_outbox_stats();

// Test and bench seams: one forwarder step (sends what the pace allows, writes what is due) instead
// of the thread; the batched records written now; memory forgotten and the file loaded afresh.
void outbox_step();
void outbox_flush();
void outbox_reload_for_test();
// The thread started by init_outbox is not started (a test drives outbox_step itself).
void outbox_manual_for_test();
