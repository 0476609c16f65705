// The CPU access in use: the processor's own (cpu-uefi.cpp, cpu-host.cpp) unless
// a test puts a model in its place.
#include "boot/cpu.h"

const CpuAccess *cpu = &cpu_native;
