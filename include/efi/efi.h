// One include for the common UEFI definitions.
#pragma once

#include "efi/guids.h"
#include "efi/system-table.h"
#include "efi/types.h"
