// The stub's SMBIOS walk and string lookups. The input is a flags byte (bit
// 0: install the SMBIOS 3 entry point, bit 1: the SMBIOS 2 one), the 24-byte
// SMBIOS 3 and the 31-byte SMBIOS 2 entry point, then the structure table.
// The target points both entry points at the table and gives its true size:
// the firmware's own description of where its table lies is not in question.
#include <sanitizer/asan_interface.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "boot/smbios.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "tests/fuzz/firmware-shim.h"

static constexpr size_t EP3_SIZE = 0x18, EP2_SIZE = 0x1F, HEADER = 1 + EP3_SIZE + EP2_SIZE;
static constexpr size_t TABLE_MAX = 0xFFFF, GUARD = 0x2000, AREA = GUARD + TABLE_MAX + GUARD;

// The SMBIOS 2 entry point holds a 32-bit table address: the table lives in
// memory below 2 GiB, poisoned for AddressSanitizer except where the table
// of the current input lies.
static uint8_t *low_area() {
    static uint8_t *area = nullptr;
    if (!area) {
        void *p = mmap(nullptr, AREA, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED) abort();
        area = (uint8_t *)p;
        ASAN_POISON_MEMORY_REGION(area, AREA);
    }
    return area;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < HEADER || size - HEADER > TABLE_MAX) return -1;
    ST = fuzz::system_table();
    BS = ST->BootServices;
    RT = ST->RuntimeServices;

    std::vector<uint8_t> ep3(data + 1, data + 1 + EP3_SIZE), ep2(data + 1 + EP3_SIZE, data + HEADER);
    uint32_t table_size = (uint32_t)(size - HEADER);
    uint8_t *table = low_area() + GUARD;
    ASAN_UNPOISON_MEMORY_REGION(table, table_size);
    memcpy(table, data + HEADER, table_size);
    uint64_t address = (uint64_t)(uintptr_t)table;
    memcpy(ep3.data() + 0x0C, &table_size, 4);
    memcpy(ep3.data() + 0x10, &address, 8);
    uint16_t table_size16 = (uint16_t)table_size;
    uint32_t address32 = (uint32_t)address;
    memcpy(ep2.data() + 0x16, &table_size16, 2);
    memcpy(ep2.data() + 0x18, &address32, 4);

    EFI_CONFIGURATION_TABLE tables[2];
    size_t n = 0;
    if (data[0] & 1) tables[n++] = {EFI_SMBIOS3_TABLE_GUID, ep3.data()};
    if (data[0] & 2) tables[n++] = {EFI_SMBIOS_TABLE_GUID, ep2.data()};
    fuzz::set_configuration_tables(tables, n);

    for (uint8_t type : {(uint8_t)0, (uint8_t)1, (uint8_t)SMBIOS_TYPE_OEM_STRINGS, (uint8_t)SMBIOS_TYPE_END}) {
        size_t left = 0;
        const SmbiosHeader *header = smbios_table_find_type(type, sizeof(SmbiosHeader), &left);
        if (!header) continue;
        for (size_t nr = 0; nr < 8; nr++) smbios_get_string(header, nr, left);
    }
    smbios_find_oem_string("io.vostrel.stub.kernel-cmdline-extra");
    smbios_find_oem_string("a");
    fuzz::set_configuration_tables(NULL, 0);
    ASAN_POISON_MEMORY_REGION(table, table_size);
    return 0;
}
