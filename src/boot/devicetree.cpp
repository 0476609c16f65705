#include "boot/devicetree.h"

#include "boot/log.h"
#include "boot/util.h"
#include "efi/protocol/dt-fixup.h"
#include "fundamental/memory.h"
#include "fundamental/string-util.h"

namespace {

constexpr uint32_t FDT_BEGIN_NODE = 1;
constexpr uint32_t FDT_PROP = 3;
constexpr uint32_t FDT_NOP = 4;

constexpr char COMPATIBLE[] = "compatible";

// Header fields, big-endian words at these byte offsets.
constexpr size_t FDT_TOTALSIZE = 4;
constexpr size_t FDT_OFF_DT_STRUCT = 8;
constexpr size_t FDT_OFF_DT_STRINGS = 12;
constexpr size_t FDT_OFF_MEM_RSVMAP = 16;
constexpr size_t FDT_SIZE_DT_STRINGS = 32;
constexpr size_t FDT_SIZE_DT_STRUCT = 36;

// A reservation entry: address and size, two big-endian u64.
constexpr uint64_t FDT_RESERVE_ENTRY_SIZE = 16;

inline uint32_t be32(const void *p) {
    const uint8_t *b = (const uint8_t *)p;
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

inline uint32_t header_field(const void *dtb, size_t offset) { return be32((const uint8_t *)dtb + offset); }

}  // namespace

const char *devicetree_get_compatible(const void *dtb) {
    stub_assert(dtb);

    uintptr_t base = (uintptr_t)dtb;
    if (base % 4 != 0) return NULL;
    if (header_field(dtb, 0) != FDT_MAGIC) return NULL;

    uint32_t total_size = header_field(dtb, FDT_TOTALSIZE);
    uintptr_t end;
    if (__builtin_add_overflow(base, (uintptr_t)total_size, &end)) return NULL;

    uint32_t strings_offset = header_field(dtb, FDT_OFF_DT_STRINGS);
    uint32_t strings_size = header_field(dtb, FDT_SIZE_DT_STRINGS);
    uint32_t strings_end;
    if (__builtin_add_overflow(strings_offset, strings_size, &strings_end) || strings_end > total_size) return NULL;

    uint32_t struct_offset = header_field(dtb, FDT_OFF_DT_STRUCT);
    uint32_t struct_size = header_field(dtb, FDT_SIZE_DT_STRUCT);
    if (struct_offset % 4 != 0 || struct_size % 4 != 0) return NULL;
    uint32_t struct_end;
    if (__builtin_add_overflow(struct_offset, struct_size, &struct_end) || struct_end > strings_offset ||
        struct_end == 0)
        return NULL;

    const uint8_t *words = (const uint8_t *)dtb + struct_offset;
    const char *strings = (const char *)dtb + strings_offset;
    const uint64_t n_words = struct_size / 4;

    // Every index and length below is 64-bit, so no field of the blob can
    // wrap a bound into passing.
    for (uint64_t i = 0; i < n_words;) {
        uint32_t token = be32(words + 4 * i);
        if (token == FDT_NOP) {
            i++;
            continue;
        }
        if (token == FDT_BEGIN_NODE) {
            // Only the root node, whose name is empty, is looked at.
            if (i + 1 >= n_words || be32(words + 4 * (i + 1)) != 0) return NULL;
            i += 2;
            continue;
        }
        if (token != FDT_PROP) return NULL;

        // The length, the name offset and at least one word of value.
        if (i + 3 >= n_words) return NULL;
        uint64_t length = be32(words + 4 * (i + 1));
        uint64_t name_offset = be32(words + 4 * (i + 2));
        uint64_t value_words = (length + 3) / 4;
        uint64_t value_index = i + 3;

        bool is_compatible = name_offset + sizeof(COMPATIBLE) <= strings_size &&
                             str8_compare_n(strings + name_offset, COMPATIBLE, SIZE_MAX) == 0;
        if (is_compatible) {
            if (length == 0) return NULL;
            if (value_words > n_words - value_index) return NULL;
            const char *value = (const char *)(words + 4 * value_index);
            if (value[length - 1] != 0) return NULL;
            return value;
        }
        i = value_index + value_words;
    }
    return NULL;
}

EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t dtb_size, const char *compatible) {
    stub_assert(dtb);

    if ((uintptr_t)dtb % 4 != 0) return EFI_INVALID_PARAMETER;
    if (dtb_size < FDT_HEADER_SIZE || dtb_size < header_field(dtb, FDT_TOTALSIZE)) return EFI_INVALID_PARAMETER;

    const char *root = devicetree_get_compatible(dtb);
    if (!root) return EFI_INVALID_PARAMETER;
    return str8_compare_n(root, compatible, SIZE_MAX) == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// A block of `size` bytes at `offset` lies after the header and inside the blob.
static bool block_inside(uint64_t offset, uint64_t size, uint64_t total_size) {
    return offset >= FDT_HEADER_SIZE && offset <= total_size && size <= total_size - offset;
}

bool devicetree_check(const void *dtb, size_t dtb_size) {
    stub_assert(dtb);

    if (dtb_size < FDT_HEADER_SIZE) return false;
    if (header_field(dtb, 0) != FDT_MAGIC) return false;
    uint64_t total_size = header_field(dtb, FDT_TOTALSIZE);
    if (total_size < FDT_HEADER_SIZE || total_size > dtb_size) return false;

    if (!block_inside(header_field(dtb, FDT_OFF_DT_STRUCT), header_field(dtb, FDT_SIZE_DT_STRUCT), total_size))
        return false;
    if (!block_inside(header_field(dtb, FDT_OFF_DT_STRINGS), header_field(dtb, FDT_SIZE_DT_STRINGS), total_size))
        return false;

    // The reservation map has no size of its own: it ends with an all-zero
    // entry, which must come before the blob ends.
    const uint8_t *bytes = (const uint8_t *)dtb;
    for (uint64_t at = header_field(dtb, FDT_OFF_MEM_RSVMAP); block_inside(at, FDT_RESERVE_ENTRY_SIZE, total_size);
         at += FDT_RESERVE_ENTRY_SIZE) {
        bool zero = true;
        for (uint64_t i = 0; i < FDT_RESERVE_ENTRY_SIZE; i++) zero = zero && bytes[at + i] == 0;
        if (zero) return true;
    }
    return false;
}

EFI_STATUS devicetree_allocate(DtInstallState *state, size_t size) {
    stub_assert(state);

    UINTN n_pages = (UINTN)((size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
    EFI_PHYSICAL_ADDRESS addr = 0;
    EFI_STATUS err = BS->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, n_pages, &addr);
    if (err != EFI_SUCCESS) return err;
    state->addr = addr;
    state->n_pages = n_pages;
    return EFI_SUCCESS;
}

void *devicetree_table_in_force(void) {
    for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
        if (efi_guid_equal(ST->ConfigurationTable[i].VendorGuid, EFI_DTB_TABLE_GUID))
            return ST->ConfigurationTable[i].VendorTable;
    return NULL;
}

static EFI_STATUS fixup(EFI_DT_FIXUP_PROTOCOL *protocol, const DtInstallState *copy, UINTN *buffer_size) {
    *buffer_size = copy->n_pages * EFI_PAGE_SIZE;
    return protocol->Fixup(protocol, PHYSICAL_ADDRESS_TO_POINTER(copy->addr), buffer_size,
                           EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY);
}

// A copy that was never installed goes straight back.
static EFI_STATUS discard(const DtInstallState *copy, EFI_STATUS err) {
    BS->FreePages(copy->addr, copy->n_pages);
    return err;
}

EFI_STATUS devicetree_install_from_memory(DtInstallState *state, const void *dtb_buffer, size_t dtb_length,
                                          DtInstallState *ret_replaced) {
    stub_assert(state);
    stub_assert(dtb_buffer && dtb_length > 0);

    if (ret_replaced) *ret_replaced = {};

    // The state takes the new copy only once it is the table in force: a
    // failed install must not make the clean-up put back (and free) the copy
    // that is in force now, nor leave it a copy nobody installed. The table
    // to put back stays the one from before the stub's first install, so
    // that the loader's next entry gets the loader's table again.
    DtInstallState copy = {};
    copy.previous_table = state->n_pages > 0 ? state->previous_table : devicetree_table_in_force();
    EFI_STATUS err = devicetree_allocate(&copy, dtb_length);
    if (err != EFI_SUCCESS) return err;
    memcpy(PHYSICAL_ADDRESS_TO_POINTER(copy.addr), dtb_buffer, dtb_length);

    EFI_DT_FIXUP_PROTOCOL *protocol = NULL;
    if (locate_protocol(&protocol) == EFI_SUCCESS && protocol) {
        UINTN buffer_size;
        err = fixup(protocol, &copy, &buffer_size);
        if (err == EFI_BUFFER_TOO_SMALL) {
            // A firmware that asks for no more than it was offered would only
            // fail again, and pages sized by its report could not take the blob.
            if (buffer_size <= copy.n_pages * EFI_PAGE_SIZE) return discard(&copy, err);

            DtInstallState old = copy;
            err = devicetree_allocate(&copy, buffer_size);
            if (err != EFI_SUCCESS) return discard(&old, err);
            memcpy(PHYSICAL_ADDRESS_TO_POINTER(copy.addr), PHYSICAL_ADDRESS_TO_POINTER(old.addr), dtb_length);
            err = BS->FreePages(old.addr, old.n_pages);
            if (err != EFI_SUCCESS) return discard(&copy, err);

            err = fixup(protocol, &copy, &buffer_size);
        }
        if (err != EFI_SUCCESS) return discard(&copy, err);
    }

    err = BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, PHYSICAL_ADDRESS_TO_POINTER(copy.addr));
    if (err != EFI_SUCCESS) return discard(&copy, err);

    // No table points at the copy this one replaced any more.
    if (ret_replaced)
        *ret_replaced = *state;
    else
        devicetree_free_copy(state);
    *state = copy;
    return EFI_SUCCESS;
}

void devicetree_free_copy(DtInstallState *copy) {
    stub_assert(copy);

    if (copy->n_pages > 0) BS->FreePages(copy->addr, copy->n_pages);
    *copy = {};
}

void devicetree_put_back(DtInstallState *state, DtInstallState *replaced) {
    stub_assert(state);
    stub_assert(replaced);

    if (state->n_pages == 0) return;
    void *table = replaced->n_pages > 0 ? PHYSICAL_ADDRESS_TO_POINTER(replaced->addr) : state->previous_table;
    if (BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, table) != EFI_SUCCESS) {
        // The newer copy stays in force; the one it replaced is nobody's.
        devicetree_free_copy(replaced);
        return;
    }
    BS->FreePages(state->addr, state->n_pages);
    *state = *replaced;
    *replaced = {};
}

void devicetree_restore(DtInstallState *state) {
    stub_assert(state);

    if (state->n_pages == 0) return;
    // Pages the table still points at must never be freed.
    if (BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, state->previous_table) != EFI_SUCCESS) return;
    BS->FreePages(state->addr, state->n_pages);
    *state = {};
}
