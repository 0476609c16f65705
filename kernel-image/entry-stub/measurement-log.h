// The measurement log table for the kernel: the firmware's TPM (or
// confidential-computing) event log copied into memory that survives
// ExitBootServices, with the size of the final events present at copy time.
#pragma once

#include <stdint.h>

// The table's header; the log follows at log_bytes.
struct measurement_log_table {
    uint32_t log_size;
    uint32_t final_events_size;
    uint8_t log_version;  // 1: TCG 1.2, 2: TCG 2 crypto-agile
    uint8_t log_bytes[];
};
static_assert(__builtin_offsetof(measurement_log_table, log_bytes) == 9);
// The allocation: header, log, and three zero bytes after it.
constexpr uint64_t MEASUREMENT_LOG_TABLE_OVERHEAD = 12;

// Byte size of the crypto-agile (TCG_PCR_EVENT2) event at `event`, sized
// with the algorithm list of the log's first event (the Spec ID event at
// `first`); 0 when either cannot be trusted.
uint64_t tcg2_event_size(const uint8_t *event, const uint8_t *first);
// Byte size of the TCG 1.2 event at `event`.
uint64_t tcg12_event_size(const uint8_t *event);
// Bytes of the events of a final-events table (Version u64, NumberOfEvents
// u64, events), sized against the log's first event; stops at the first
// event that cannot be sized.
uint64_t final_events_size(const uint8_t *table, const uint8_t *first);

// Copies the firmware's event log into the measurement log table.
void publish_measurement_log(void);
