// One include for the common UEFI definitions.
#pragma once

#include "efi/types.h"
#include "efi/system-table.h"
#include "efi/guids.h"
