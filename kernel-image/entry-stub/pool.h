// Pool buffers of the entry stub are released at every function exit through
// release_pool_ptr.
#pragma once

// FreePool(*pointer) when it is not NULL; the pointer itself is left as it is.
void release_pool_ptr(void *pointer_address);
