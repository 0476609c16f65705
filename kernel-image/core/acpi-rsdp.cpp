#include "kernel-image/core/acpi.h"

#include "kernel-image/core/boot-params.h"

// PLACEHOLDER (does nothing yet): no RSDP is searched for.
uint64_t locate_rsdp(void) { return boot_params_ptr ? boot_params_ptr->acpi_rsdp_addr : 0; }
