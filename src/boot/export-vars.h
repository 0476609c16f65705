// Boot-loader-interface variables that tell the booted system how it was
// started.
#pragma once

#include <stdint.h>

#include "efi/protocol/loaded-image.h"

// LoaderDevicePartUUID, LoaderImageIdentifier, LoaderFirmwareInfo and
// LoaderFirmwareType, each only when a boot loader has not set it.
void export_common_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

// StubInfo, StubFeatures, StubProfile, StubDevicePartUUID, StubImageIdentifier.
void export_stub_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile);
