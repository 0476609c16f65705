// cpio archives of side-loaded and embedded files for the kernel.
#pragma once

#include "boot/iovec.h"
#include "boot/measurement-state.h"
#include "boot/pe.h"
#include "efi/protocol/loaded-image.h"

// Slots 2 to 5 of the initrd slot table: credentials, global credentials,
// system extensions, configuration extensions.
void generate_sidecar_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec *initrds, MeasurementStates *states);

// Slots 6 to 9: .pcrsig, .pcrpkey, .osrel and .profile as archives.
void generate_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                               iovec *initrds);
