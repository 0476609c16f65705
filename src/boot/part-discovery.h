// The GPT partition an image was loaded from.
#pragma once

#include "efi/efi.h"

// Text of the unique partition GUID of the first GPT hard-drive node in the
// device path of `device` ("%08X-%04X-...", upper case, no braces), as a new
// pool string; NULL without a handle, device path or GPT node.
CHAR16 *partition_uuid_from_device(EFI_HANDLE device);
