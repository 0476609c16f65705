// Configuration-table lookup in the firmware's system table.
#pragma once

#include "efi/efi.h"

// VendorTable of the first entry whose GUID equals `guid`, or NULL.
void *lookup_config_table(const EFI_GUID *guid);
