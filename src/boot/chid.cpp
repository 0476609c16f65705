// Hardware-ID matching is not built yet: no machine matches any entry and no
// .dtbauto blob is accepted, so section lookup records no .dtbauto section.
// The lookup's call sites are final; only these two bodies change when the
// matching arrives.
#include "chid.h"

#include "log.h"

EFI_STATUS chid_match(const void *hwids, size_t hwids_length, const HwidDevice **ret_device) {
    stub_assert(hwids);
    stub_assert(ret_device);
    return EFI_NOT_FOUND;
}

bool pe_use_this_dtb(const void *dtb, size_t dtb_size, const void *hwids, const HwidDevice *device, size_t section_nr) {
    stub_assert(dtb);
    return false;
}
