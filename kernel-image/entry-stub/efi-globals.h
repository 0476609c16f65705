// Globals of the entry stub that more than one step reads. firmware_is_native
// and system_table belong to the firmware-call layer (firmware-call.h).
#pragma once

#include <stdint.h>

// This image's loaded-image protocol (firmware layout); set only when
// efi_stub_entry was entered without a boot_params page.
extern void *loaded_image;
// The DXE services table, or NULL when absent or not signed "DXE_SERV".
extern void *dxe_services;
// The memory attribute protocol, or NULL.
extern void *memory_attribute_protocol;
// The command-line word that turns physical randomisation off, or NULL.
extern const char *kaslr_off_word;
