#include "kernel-image/entry-stub/pool.h"

#include "kernel-image/entry-stub/boot-services.h"

void release_pool_ptr(void *pointer_address) {
    void *buffer = *(void **)pointer_address;
    if (buffer) fw_free_pool(buffer);
}
