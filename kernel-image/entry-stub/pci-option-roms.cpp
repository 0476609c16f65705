#include "kernel-image/entry-stub/pci-option-roms.h"

// PLACEHOLDER (does nothing yet): no ROM is copied.
void collect_pci_option_roms(boot_params *params) {}
