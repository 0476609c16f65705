// The pointer to the boot parameter page that the core's routines (option
// scanners, console cursor, address randomisation, firmware-table lookups)
// read.
#pragma once

#include "bootproto/boot-params.h"

// The boot parameter page in use; NULL until a flow sets it (the decompressor
// main flow, the identity-map set-up, the paging switch, the firmware entry
// stub). Readers treat NULL as "no page": no command line, no cursor.
extern struct boot_params *boot_params_ptr;
