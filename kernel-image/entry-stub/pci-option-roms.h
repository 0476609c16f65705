// PCI option ROMs handed to the kernel as setup_data nodes of type 3.
#pragma once

#include "kernel-image/core/boot-params.h"

void collect_pci_option_roms(boot_params *params);
