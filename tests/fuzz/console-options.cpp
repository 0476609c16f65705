// The kernel image core's choice of the early serial console from
// earlyprintk= and console= on the boot parameter page's command line.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "kernel-image/core/boot-params.h"
#include "kernel-image/core/console.h"
#include "kernel-image/core/serial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    uint64_t address = (uint64_t)(uintptr_t)line.data();

    static boot_params page;
    page = boot_params{};
    page.hdr.cmd_line_ptr = (uint32_t)address;
    page.ext_cmd_line_ptr = (uint32_t)(address >> 32);
    boot_params_ptr = &page;
    early_console = early_console_state{};

    setup_early_console_from_options();
    boot_params_ptr = nullptr;
    return 0;
}
