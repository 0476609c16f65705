/*
 * Frees a pool buffer, given the address of the variable that holds it.
 */
#include "pool.h"

#include "boot-services.h"

void release_pool_ptr(void *pointer_address) {
    void *buffer = *(void **)pointer_address;
    if (buffer) fw_free_pool(buffer);
}
