#include "measurement-log.h"

#include "boot-services.h"
#include "config-table.h"
#include "core/mem.h"
#include "efi-log.h"
#include "efi/guids.h"
#include "efi/protocol/cc-measurement.h"
#include "efi/protocol/tcg2.h"
#include "firmware-layout.h"

// TCG 1.2 event (TCG_PCClientPCREvent): PCRIndex, EventType, SHA-1 digest,
// EventSize, data.
constexpr uint32_t TCG12_PCR_INDEX = 0, TCG12_EVENT_TYPE = 4, TCG12_DIGEST = 8, TCG12_EVENT_SIZE = 28;
constexpr uint32_t TCG12_HEADER = 32;
// TCG_PCR_EVENT2: PCRIndex, EventType, digest count, digests.
constexpr uint32_t TCG2_EVENT_TYPE = 4, TCG2_DIGEST_COUNT = 8, TCG2_DIGESTS = 12;
// The Spec ID event's data: signature (16 bytes), platform class, versions
// and UINTN size (8), algorithm count, then {algorithm id u16, digest size u16}.
constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";
constexpr uint32_t SPEC_ID_ALGORITHM_COUNT = 24, SPEC_ID_ALGORITHMS = 28;
// Hash algorithms the TCG registry defines for event logs (SHA-1, SHA-256,
// SHA-384, SHA-512, SM3-256, SHA3-256, SHA3-384, SHA3-512): a Spec ID event
// listing more is corrupt.
constexpr uint32_t KNOWN_ALGORITHM_COUNT = 8;
// Final-events table: Version u64, NumberOfEvents u64, events.
constexpr uint32_t FINAL_EVENTS_COUNT = 8, FINAL_EVENTS_FIRST = 16;

static uint32_t read_u32(const uint8_t *p) {
    uint32_t value;
    kernel_memcpy(&value, p, sizeof(value));
    return value;
}

static uint16_t read_u16(const uint8_t *p) {
    uint16_t value;
    kernel_memcpy(&value, p, sizeof(value));
    return value;
}

uint64_t tcg12_event_size(const uint8_t *event) { return (uint64_t)read_u32(event + TCG12_EVENT_SIZE) + TCG12_HEADER; }

// The algorithm count of a well-formed Spec ID event, whose algorithm list
// lies inside the event; 0 otherwise.
static uint32_t spec_id_algorithm_count(const uint8_t *first) {
    if (read_u32(first + TCG12_PCR_INDEX) != 0 || read_u32(first + TCG12_EVENT_TYPE) != EV_NO_ACTION) return 0;
    for (uint32_t i = 0; i < 20; i++)
        if (first[TCG12_DIGEST + i]) return 0;
    uint32_t data_size = read_u32(first + TCG12_EVENT_SIZE);
    const uint8_t *data = first + TCG12_HEADER;
    if (data_size < SPEC_ID_ALGORITHMS) return 0;
    for (uint32_t i = 0; i < sizeof(SPEC_ID_SIGNATURE); i++)
        if (data[i] != (uint8_t)SPEC_ID_SIGNATURE[i]) return 0;
    uint32_t count = read_u32(data + SPEC_ID_ALGORITHM_COUNT);
    if (count == 0 || count > KNOWN_ALGORITHM_COUNT) return 0;
    if (SPEC_ID_ALGORITHMS + 4ull * count > data_size) return 0;
    return count;
}

uint64_t tcg2_event_size(const uint8_t *event, const uint8_t *first) {
    uint32_t algorithms = spec_id_algorithm_count(first);
    if (algorithms == 0 || read_u32(event + TCG2_DIGEST_COUNT) != algorithms) return 0;
    const uint8_t *list = first + TCG12_HEADER + SPEC_ID_ALGORITHMS;
    const uint8_t *p = event + TCG2_DIGESTS;
    for (uint32_t d = 0; d < algorithms; d++) {
        uint16_t id = read_u16(p);
        uint32_t i = 0;
        while (i < algorithms && read_u16(list + 4 * i) != id) i++;
        if (i == algorithms) return 0;
        p += 2 + read_u16(list + 4 * i + 2);
    }
    uint32_t data_size = read_u32(p);
    if (read_u32(event + TCG2_EVENT_TYPE) == 0 && data_size == 0) return 0;
    return (uint64_t)(p - event) + 4 + data_size;
}

uint64_t final_events_size(const uint8_t *table, const uint8_t *first) {
    int32_t count = (int32_t)read_u32(table + FINAL_EVENTS_COUNT);
    uint64_t total = 0;
    for (int32_t i = 0; i < count; i++) {
        uint64_t size = tcg2_event_size(table + FINAL_EVENTS_FIRST + total, first);
        // The sum goes into a 32-bit field.
        if (size == 0 || total + size > 0xffffffffull) break;
        total += size;
    }
    return total;
}

struct event_log {
    uint64_t location;
    uint64_t last_entry;
    uint8_t version;
    const uint8_t *final_events;
};

static EFI_STATUS get_event_log(void *protocol, uint32_t format, event_log *log) {
    uint8_t truncated = 0;
    log->location = log->last_entry = 0;
    // The two addresses are EFI_PHYSICAL_ADDRESS, 64 bits in either width.
    return firmware_call_member(protocol, MEASURE_GET_EVENT_LOG, MEASURE32_GET_EVENT_LOG, fw_ptr(protocol),
                                fw_word(format), fw_ptr(&log->location), fw_ptr(&log->last_entry), fw_ptr(&truncated));
}

// The log, its format and the final-events table that goes with it.
static bool find_event_log(event_log *log) {
    void *tcg2 = nullptr, *cc = nullptr;
    if (fw_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, &tcg2) == EFI_SUCCESS) {
        if (get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log) == EFI_SUCCESS && log->location) {
            log->version = 2;
            log->final_events = (const uint8_t *)lookup_config_table(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
            return true;
        }
        if (get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log) != EFI_SUCCESS) return false;
        log->version = 1;
        log->final_events = nullptr;
        return true;
    }
    if (fw_locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc) != EFI_SUCCESS) return false;
    if (get_event_log(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, log) != EFI_SUCCESS) return false;
    log->version = 2;
    log->final_events = (const uint8_t *)lookup_config_table(&EFI_CC_FINAL_EVENTS_TABLE_GUID);
    return true;
}

void publish_measurement_log(void) {
    event_log log;
    if (!find_event_log(&log) || log.location == 0) return;
    const uint8_t *first = (const uint8_t *)(uintptr_t)log.location;

    uint64_t log_size = 0;
    if (log.last_entry) {
        // A last entry below the log's start is no log at all.
        if (log.last_entry < log.location) return;
        const uint8_t *last = (const uint8_t *)(uintptr_t)log.last_entry;
        uint64_t last_size = log.version == 1 ? tcg12_event_size(last) : tcg2_event_size(last, first);
        log_size = (log.last_entry - log.location) + last_size;
    }
    // log_size is a 32-bit field, and 32-bit firmware's pool size is too.
    if (log_size > 0xffffffffull - MEASUREMENT_LOG_TABLE_OVERHEAD) return;

    measurement_log_table *table = nullptr;
    if (fw_allocate_pool(EfiACPIReclaimMemory, MEASUREMENT_LOG_TABLE_OVERHEAD + log_size, (void **)&table) !=
        EFI_SUCCESS) {
        stub_error("Unable to allocate memory for event log\n");
        return;
    }
    uint64_t final_size = 0;
    if (log.version == 2 && log.final_events) final_size = final_events_size(log.final_events, first);

    kernel_memset(table, 0, MEASUREMENT_LOG_TABLE_OVERHEAD + log_size);
    table->log_size = (uint32_t)log_size;
    table->final_events_size = (uint32_t)final_size;
    table->log_version = log.version;
    kernel_memcpy(table->log_bytes, first, log_size);
    if (fw_install_configuration_table(&MEASUREMENT_LOG_TABLE_GUID, table) != EFI_SUCCESS) fw_free_pool(table);
}
