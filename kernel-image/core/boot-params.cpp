#include "kernel-image/core/boot-params.h"

boot_params *boot_params_ptr;
