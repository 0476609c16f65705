// Host builds: the kernel that unpack_kernel_image decodes, which tests set.
#pragma once

#include "unpack.h"

extern packed_kernel host_carried_kernel;
