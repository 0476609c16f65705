// The kernel image entry stub's event-log sizers, through
// publish_measurement_log: the firmware's TPM or confidential-computing log
// (TCG 1.2 or crypto-agile) and its final-events table, copied into the
// measurement log table.
//
// Input: a flags byte (bit 0: a TCG2 protocol, else the confidential-computing
// one; bit 1: the TCG2 protocol offers only the TCG 1.2 format; bit 2: a
// final-events table; bit 3: an empty log, no last entry), the last entry's
// offset in the log (u32), the final-events table's length (u32, its bytes
// the input's last ones), then the log area from the first event on.
//
// The firmware writes the events itself: the first event, the last entry and
// each of the table's NumberOfEvents events lie whole inside their areas.
// Inputs that break this are skipped, and a table claiming more events than
// it holds has NumberOfEvents cut to those; the contents of every field are
// the fuzzer's. A reference sizer that checks every read against the area
// gives the sizes the table must carry.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "efi/guids.h"
#include "efi/protocol/cc-measurement.h"
#include "efi/protocol/tcg2.h"
#include "kernel-image/entry-stub/firmware-call.h"
#include "kernel-image/entry-stub/measurement-log.h"
#include "tests/fuzz/firmware-shim.h"

namespace {

constexpr size_t HEADER = 9;

struct Area {
    const uint8_t *bytes;
    size_t size;
    bool has(uint64_t at, uint64_t n) const { return at <= size && n <= size - at; }
    uint32_t u32(uint64_t at) const {
        uint32_t v;
        memcpy(&v, bytes + at, 4);
        return v;
    }
    uint16_t u16(uint64_t at) const {
        uint16_t v;
        memcpy(&v, bytes + at, 2);
        return v;
    }
};

// The algorithm list of the log's first event when it is a Spec ID event,
// as the stub reads it (the first event lies whole in the log).
std::vector<uint32_t> spec_id_algorithms(const Area &log) {
    if (log.u32(0) != 0 || log.u32(4) != EV_NO_ACTION) return {};
    for (int i = 8; i < 28; i++)
        if (log.bytes[i]) return {};
    uint32_t data_size = log.u32(28);
    if (data_size < 28 || memcmp(log.bytes + 32, "Spec ID Event03", 16) != 0) return {};
    uint32_t count = log.u32(32 + 24);
    if (count == 0 || count > 8 || 28 + 4ull * count > data_size) return {};
    std::vector<uint32_t> list;
    for (uint32_t i = 0; i < count; i++) list.push_back(log.u32(32 + 28 + 4 * i));  // id | size << 16
    return list;
}

// A crypto-agile event at `at`: false when the event does not lie whole in
// the area, else its size (0: not to be trusted).
bool reference_event2_size(const Area &area, uint64_t at, const std::vector<uint32_t> &algorithms, uint64_t *size) {
    *size = 0;
    if (algorithms.empty()) return true;
    if (!area.has(at, 12)) return false;
    if (area.u32(at + 8) != algorithms.size()) return true;
    uint64_t p = at + 12;
    for (size_t d = 0; d < algorithms.size(); d++) {
        if (!area.has(p, 2)) return false;
        uint16_t id = area.u16(p);
        size_t i = 0;
        while (i < algorithms.size() && (uint16_t)algorithms[i] != id) i++;
        if (i == algorithms.size()) return true;
        p += 2 + (algorithms[i] >> 16);
    }
    if (!area.has(p, 4)) return false;
    uint32_t data_size = area.u32(p);
    if (!area.has(p + 4, data_size)) return false;
    if (area.u32(at + 4) == 0 && data_size == 0) return true;
    *size = p + 4 + data_size - at;
    return true;
}

struct Fake {
    uint32_t flags;
    uint64_t location, last_entry;
    measurement_log_table *installed;
    int installs;
};
Fake fake;

struct MeasureProtocol {
    void *get_capability;
    void *get_event_log;
};

EFI_STATUS EFIAPI get_event_log(uint64_t, uint64_t format, uint64_t location, uint64_t last_entry, uint64_t truncated) {
    bool tcg2 = fake.flags & 1;
    if (tcg2 && (fake.flags & 2) && format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) return EFI_INVALID_PARAMETER;
    *(uint64_t *)(uintptr_t)location = fake.location;
    *(uint64_t *)(uintptr_t)last_entry = fake.last_entry;
    *(uint8_t *)(uintptr_t)truncated = 0;
    return EFI_SUCCESS;
}

MeasureProtocol protocol = {nullptr, (void *)get_event_log};

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *guid, void *, void **interface) {
    const EFI_GUID &wanted = (fake.flags & 1) ? EFI_TCG2_PROTOCOL_GUID : EFI_CC_MEASUREMENT_PROTOCOL_GUID;
    if (memcmp(guid, &wanted, sizeof(EFI_GUID)) != 0) {
        *interface = nullptr;
        return EFI_NOT_FOUND;
    }
    *interface = &protocol;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *guid, void *table) {
    if (memcmp(guid, &MEASUREMENT_LOG_TABLE_GUID, sizeof(EFI_GUID)) != 0) abort();
    fake.installed = (measurement_log_table *)table;
    fake.installs++;
    return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < HEADER || size > (1u << 20)) return -1;
    uint32_t flags = data[0], last_offset, final_length;
    memcpy(&last_offset, data + 1, 4);
    memcpy(&final_length, data + 5, 4);
    size_t rest = size - HEADER;
    bool with_final = (flags & 4) && final_length >= 16 && final_length <= rest;
    if (!with_final) final_length = 0;

    // Each area in its own block, so that a read past one is seen.
    std::vector<uint8_t> log_bytes(data + HEADER, data + size - final_length);
    std::vector<uint8_t> final_bytes(data + size - final_length, data + size);
    Area log = {log_bytes.data(), log_bytes.size()};
    bool version1 = (flags & 1) && (flags & 2);
    bool empty = flags & 8;

    // The first event is whole, and so is the last.
    if (!log.has(0, 32) || !log.has(32, log.u32(28))) return -1;
    std::vector<uint32_t> algorithms = version1 ? std::vector<uint32_t>{} : spec_id_algorithms(log);
    uint64_t expected_log = 0;
    if (!empty) {
        if (last_offset >= log.size) return -1;
        uint64_t last_size = 0;
        if (version1) {
            if (!log.has(last_offset, 32) || !log.has(last_offset + 32, log.u32(last_offset + 28))) return -1;
            last_size = 32ull + log.u32(last_offset + 28);
        } else if (!reference_event2_size(log, last_offset, algorithms, &last_size))
            return -1;
        expected_log = last_offset + last_size;
    }

    // NumberOfEvents cut to the events that lie whole in the table (and the
    // one the walk stops at); the sum as the stub makes it.
    uint64_t expected_final = 0;
    if (with_final) {
        Area table = {final_bytes.data(), final_bytes.size()};
        uint64_t declared;
        memcpy(&declared, final_bytes.data() + 8, 8);
        uint64_t at = 16, n = 0;
        while (n < declared) {
            uint64_t event_size;
            if (!reference_event2_size(table, at, algorithms, &event_size)) break;
            n++;
            if (event_size == 0 || expected_final + event_size > 0xffffffffull) break;
            expected_final += event_size;
            at += event_size;
        }
        memcpy(final_bytes.data() + 8, &n, 8);
        if (version1) expected_final = 0;
    }

    EFI_SYSTEM_TABLE *st = fuzz::system_table();
    system_table = st;
    firmware_is_native = 1;
    st->BootServices->LocateProtocol = locate_protocol;
    st->BootServices->InstallConfigurationTable = install_configuration_table;
    EFI_CONFIGURATION_TABLE tables[1];
    size_t n_tables = 0;
    if (with_final)
        tables[n_tables++] = {(flags & 1) ? EFI_TCG2_FINAL_EVENTS_TABLE_GUID : EFI_CC_FINAL_EVENTS_TABLE_GUID,
                              final_bytes.data()};
    fuzz::set_configuration_tables(tables, n_tables);

    fake = {flags, (uint64_t)(uintptr_t)log_bytes.data(),
            empty ? 0 : (uint64_t)(uintptr_t)(log_bytes.data() + last_offset), nullptr, 0};
    publish_measurement_log();

    if (fake.installs != 1) abort();
    measurement_log_table *table = fake.installed;
    if (table->log_size != expected_log || table->final_events_size != expected_final) abort();
    if (table->log_version != (version1 ? 1 : 2)) abort();
    if (memcmp(table->log_bytes, log_bytes.data(), expected_log) != 0) abort();
    for (size_t i = 0; i < MEASUREMENT_LOG_TABLE_OVERHEAD - HEADER; i++)
        if (table->log_bytes[expected_log + i] != 0) abort();
    st->BootServices->FreePool(table);
    fuzz::set_configuration_tables(nullptr, 0);
    return 0;
}
