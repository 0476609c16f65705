// The decompressor's ACPI reads: the RSDP search (the loader's
// acpi_rsdp_addr, the EFI configuration table of a 64-bit or 32-bit system
// table, or the EBDA and BIOS-area scan) and the RSDT/XSDT walk to the SRAT
// and its memory affinity entries, with the acpi= and acpi_rsdp= options.
//
// Input: flags (bits 0-1: 0 BIOS, 1 "EL64", 2 "EL32", 3 the loader gives
// acpi_rsdp_addr; bit 2: acpi=rsdt; bit 3: acpi=off; bit 4: acpi_rsdp=
// names the value), a u64 value (the EFI system table, acpi_rsdp_addr or
// the acpi_rsdp= address), then pieces of physical memory {u64 address, u32
// length, bytes}. Each piece lies in a block of exactly its length, or of
// what a structure at its start claims (the model of physical memory), so a
// read past a table shows; memory where no piece lies reads as zeros.
//
// A stop is allowed only where EFI firmware is claimed without a system
// table or configuration table. An RSDP found by the scan must carry the
// signature and its checksums; acpi=off leaves no immovable range, and none
// is empty.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kernel-image/core/acpi.h"
#include "kernel-image/core/boot-params.h"
#include "tests/fuzz/firmware-shim.h"
#include "tests/fuzz/physical-memory-model.h"

namespace {

constexpr uint32_t MAX_PIECE = 0x10000;
constexpr uint64_t LOW_MEMORY = 0x100000;

struct Locate {
    uint64_t rsdp;
};

void locate(void *ctx) { static_cast<Locate *>(ctx)->rsdp = locate_rsdp(); }

uint8_t sum(uint64_t address, uint32_t length) {
    uint8_t s = 0;
    for (uint32_t i = 0; i < length; i++) {
        uint8_t *p = fuzz::physical_piece(address + i);
        s = (uint8_t)(s + (p ? *p : 0));
    }
    return s;
}

uint64_t read_model(uint64_t address, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) {
        uint8_t *p = fuzz::physical_piece(address + i);
        v |= (uint64_t)(p ? *p : 0) << (8 * i);
    }
    return v;
}

// Either wholly inside one piece or clear of every piece (then it reads as
// zeros): a structure that straddles a piece's end describes no machine.
bool sound(uint64_t address, uint32_t size) {
    if (fuzz::physical_covered(address, size)) return true;
    for (uint32_t i = 0; i < size; i++)
        if (fuzz::physical_piece(address + i)) return false;
    return true;
}

// A table lies in memory: what its header claims is there. A claim that
// runs past the piece the table starts in (a pointer into the middle of
// another structure) would make every walk of it read past its block, so
// such an input is left out.
bool table_in_memory(uint64_t table) {
    if (!table) return true;
    if (!sound(table, 8)) return false;
    uint32_t length = (uint32_t)read_model(table + 4, 4);
    return !fuzz::physical_piece(table) || fuzz::physical_covered(table, length);
}

// The system table and its configuration table, as the firmware lays them
// out: the entry count the system table gives is there.
bool config_table_in_memory(uint64_t systab, bool wide) {
    if (!systab) return true;
    if (!sound(systab, wide ? 0x78 : 0x48)) return false;
    uint64_t count = read_model(systab + (wide ? 0x68 : 0x40), 4);
    uint64_t table = wide ? read_model(systab + 0x70, 8) : read_model(systab + 0x44, 4);
    uint64_t bytes = count * (wide ? 24 : 20);
    if (!table || !count) return true;
    if (!fuzz::physical_piece(table)) return bytes <= 4096 && sound(table, (uint32_t)bytes);
    return fuzz::physical_covered(table, bytes);
}

// The RSDP, the root table and the SRAT that collect_immovable_ranges would
// walk.
bool walked_tables_in_memory(uint64_t rsdp, bool force_rsdt) {
    if (!rsdp) return true;
    if (!sound(rsdp, 16) || !sound(rsdp, read_model(rsdp + 15, 1) > 1 ? 36 : 20)) return false;
    uint64_t xsdt = read_model(rsdp + 15, 1) > 1 ? read_model(rsdp + 24, 8) : 0;
    bool use_xsdt = !force_rsdt && xsdt;
    uint64_t root = use_xsdt ? xsdt : read_model(rsdp + 16, 4);
    if (!table_in_memory(root)) return false;
    uint32_t length = (uint32_t)read_model(root + 4, 4), entry = use_xsdt ? 8 : 4;
    if (!root || length < 36 + entry) return true;
    for (uint32_t i = 0; i < (length - 36) / entry; i++) {
        uint64_t table = read_model(root + 36 + (uint64_t)i * entry, entry);
        if (table && !sound(table, 4)) return false;
        if (table && read_model(table, 4) == 0x54415253) return table_in_memory(table);  // "SRAT"
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9 || size > 0x10000) return -1;
    uint8_t flags = data[0];
    uint64_t value;
    memcpy(&value, data + 1, 8);
    data += 9;
    size -= 9;

    static boot_params params;
    params = {};
    fuzz::physical_reset();
    fuzz::physical_lend(&params, sizeof params);
    // The first MiB is memory throughout (the BIOS data area, the EBDA, the
    // BIOS area the scan reads in 16-byte steps): one block, with room for a
    // 36-byte read at its last candidate, and the input's pieces below 1 MiB
    // copied into it.
    static std::vector<uint8_t> low(LOW_MEMORY + 0x1000, 0);
    static std::vector<std::pair<uint64_t, size_t>> written;  // cleared again on the next input
    for (auto &w : written) memset(&low[w.first], 0, w.second);
    written.clear();
    while (size >= 12) {
        uint64_t address;
        uint32_t length;
        memcpy(&address, data, 8);
        memcpy(&length, data + 8, 4);
        data += 12;
        size -= 12;
        uint32_t available = length < size ? length : (uint32_t)size;
        std::vector<uint8_t> piece(data, data + available);
        data += available;
        size -= available;
        // Memory holds at least what a structure in it claims: a table the
        // length in its header (the rest reads as zeros), an RSDP of revision
        // 2 its 36 bytes, anything a table entry may name its header's first
        // 8 bytes. A walk may read all of that, and no more.
        uint32_t claimed = length;
        if (piece.size() >= 16 && memcmp(piece.data(), "RSD PTR ", 8) == 0 && piece[15] > 1 && claimed < 36)
            claimed = 36;
        if (piece.size() >= 8) {
            uint32_t header_length;
            memcpy(&header_length, &piece[4], 4);
            if (header_length > MAX_PIECE) {
                header_length = MAX_PIECE;
                memcpy(&piece[4], &header_length, 4);
            }
            if (header_length > claimed) claimed = header_length;
        }
        if (claimed < 8) claimed = 8;
        if (address < LOW_MEMORY) {
            if (!piece.empty() && address + piece.size() <= low.size()) {
                memcpy(&low[address], piece.data(), piece.size());
                written.push_back({address, piece.size()});
            }
            continue;
        }
        // Overlapping or wrapping pieces are left out.
        fuzz::physical_place(address, piece.data(), piece.size(), claimed < MAX_PIECE ? claimed : MAX_PIECE);
    }

    fuzz::physical_map(0, low.data(), low.size());

    int firmware = flags & 3;
    if (firmware == 1 || firmware == 2) {
        params.efi_info.efi_loader_signature = firmware == 1 ? 0x34364c45 : 0x32334c45;  // "EL64", "EL32"
        params.efi_info.efi_systab = (uint32_t)value;
        params.efi_info.efi_systab_hi = (uint32_t)(value >> 32);
    } else if (firmware == 3) {
        params.acpi_rsdp_addr = value;
    }
    std::string line;
    if (flags & 4) line += "acpi=rsdt ";
    if (flags & 8) line += "acpi=off ";
    if (flags & 16) {
        char text[40];
        snprintf(text, sizeof text, "acpi_rsdp=0x%llx", (unsigned long long)value);
        line += text;
    }
    uint64_t line_address = (uint64_t)(uintptr_t)line.c_str();
    params.hdr.cmd_line_ptr = (uint32_t)line_address;
    params.ext_cmd_line_ptr = (uint32_t)(line_address >> 32);
    boot_params_ptr = &params;

    if ((firmware == 1 || firmware == 2) && !config_table_in_memory(value, firmware == 1)) {
        boot_params_ptr = nullptr;
        fuzz::physical_reset();
        return -1;
    }
    Locate found{0};
    if (fuzz::run_catching_halt(locate, &found)) {
        if (firmware != 1 && firmware != 2) abort();
    } else {
        uint64_t rsdp = found.rsdp;
        // A loader's acpi_rsdp_addr of 0 names nothing, and the scan runs as
        // on a BIOS machine.
        bool loader_names_rsdp = firmware == 3 && value;
        if (loader_names_rsdp && rsdp != value) abort();
        if ((firmware == 0 || (firmware == 3 && !value)) && rsdp) {
            // The scan takes only a well-formed RSDP, 16-byte aligned.
            uint8_t *p = fuzz::physical_piece(rsdp);
            if (!p || rsdp % 16 || memcmp(p, "RSD PTR ", 8) != 0 || sum(rsdp, 20) != 0) abort();
            if (p[15] > 1 && sum(rsdp, 36) != 0) abort();
        }
        params.acpi_rsdp_addr = rsdp;
    }

    uint64_t srat_rsdp = flags & 16 && value ? value : params.acpi_rsdp_addr;
    if (!walked_tables_in_memory(srat_rsdp, flags & 4)) {
        boot_params_ptr = nullptr;
        fuzz::physical_reset();
        return -1;
    }
    int count = collect_immovable_ranges();
    if (count < 0 || count >= IMMOVABLE_RANGE_CAPACITY) abort();
    if (flags & 8 && count) abort();
    for (int i = 0; i < count; i++)
        if (!immovable_ranges[i].size) abort();

    boot_params_ptr = nullptr;
    fuzz::physical_reset();
    return 0;
}
