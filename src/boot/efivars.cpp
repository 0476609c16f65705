/*
 * Wraps the firmware's GetVariable and SetVariable for the stub. Reads go in two steps, the size
 * first and the contents second, while the number writer formats its value as text and hands it to
 * the string writer, which works out the size. The firmware's status comes back to the caller.
 */
#include "boot/efivars.h"

#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/util.h"

EFI_STATUS efivar_get_raw(const EFI_GUID *vendor, const CHAR16 *name, char **ret_data, size_t *ret_size) {
    stub_assert(vendor);
    stub_assert(name);

    UINTN size = 0;
    EFI_STATUS err = RT->GetVariable(name, vendor, NULL, &size, NULL);
    if (err != EFI_BUFFER_TOO_SMALL) return err;

    char *buf = (char *)xmalloc(size);
    err = RT->GetVariable(name, vendor, NULL, &size, buf);
    if (EFI_ERROR(err)) {
        free_pool(buf);
        return err;
    }

    if (ret_data)
        *ret_data = buf;
    else
        free_pool(buf);
    if (ret_size) *ret_size = size;
    return EFI_SUCCESS;
}

EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const CHAR16 *name, const CHAR16 *value) {
    stub_assert(vendor);
    stub_assert(name);

    UINTN size = 0;
    // The size is in bytes and counts the NUL: u"ab" gives (2 + 1) * 2 = 6.
    if (value) {
        while (value[size]) size++;
        size = (size + 1) * sizeof(CHAR16);
    }
    return RT->SetVariable(name, vendor, EFI_VARIABLE_STUB_ATTRIBUTES, size, value);
}

EFI_STATUS efivar_set_uint64_str16(const EFI_GUID *vendor, const CHAR16 *name, uint64_t value) {
    CHAR16 *text = xprintf16("%lu", value);
    EFI_STATUS err = efivar_set_str16(vendor, name, text);
    free_pool(text);
    return err;
}
