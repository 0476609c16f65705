// PCI option ROMs handed to the kernel as setup_data nodes of type 3.
#pragma once

#include "bootproto/boot-params.h"

// One device's ROM: the setup_data header {next, type, len}, where the
// device is, then the ROM's bytes (len = 48 + romsize). Every field lies at
// its natural alignment.
struct pci_option_rom_node {
    uint64_t next;
    uint32_t type;
    uint32_t len;
    uint16_t vendor;  // configuration word 0
    uint16_t devid;   // configuration word 2
    uint32_t reserved;
    uint64_t romsize;
    uint64_t segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
    uint8_t romdata[];
};
static_assert(sizeof(pci_option_rom_node) == 64);
static_assert(__builtin_offsetof(pci_option_rom_node, romsize) == 24);

// Appends a node for every PCI function whose ROM the firmware keeps (at
// most 16 MiB), in handle order.
void collect_pci_option_roms(boot_params *params);
