#include "kernel-image/core/halt.h"
#include "kernel-image/entry-stub/boot-services.h"
#include "kernel-image/entry-stub/stub-entry.h"

void return_to_firmware(EFI_HANDLE image, EFI_STATUS status) {
    fw_exit(image, status);
    halt_processor_forever();
}
