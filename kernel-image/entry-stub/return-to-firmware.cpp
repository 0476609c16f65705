/*
 * Exits the image with its status, halting if that returns.
 */
#include "boot-services.h"
#include "core/halt.h"
#include "efi-main.h"

void return_to_firmware(EFI_HANDLE image, EFI_STATUS status) {
    fw_exit(image, status);
    halt_processor_forever();
}
