// The pointer to the boot parameter page that the core's routines (option
// scanners, console cursor, address randomisation, firmware-table lookups)
// read.
#pragma once

#include "bootproto/boot-params.h"

// The boot parameter page in use; NULL until a flow sets it (the decompressor
// main flow, the identity-map set-up, the paging switch, the firmware entry
// stub). Readers treat NULL as "no page": no command line, no cursor.
extern struct boot_params *boot_params_ptr;

// When the sentinel byte (0x1ef) is not 0, the loader did not clear the page
// before filling in its fields: everything but the fields a loader is known
// to set is zeroed (the sentinel, acpi_rsdp_addr and the ext_* halves among
// them). A sentinel of 0 leaves the page untouched.
void sanitise_boot_params(boot_params *params);
