// The fuzz targets' firmware shim: see firmware-shim.h.
#include "firmware-shim.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "host-seam.h"

namespace fuzz {
namespace {

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
    if (!buffer) return EFI_INVALID_PARAMETER;
    // Fresh pool memory is not zeroed on firmware either.
    void *p = malloc(size ? size : 1);
    if (!p) return EFI_OUT_OF_RESOURCES;
    // A nonzero fill makes code that counts on zeroed memory go wrong the same way on each run.
    memset(p, 0xAF, size);
    *buffer = p;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(void *buffer) {
    if (!buffer) return EFI_INVALID_PARAMETER;
    free(buffer);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *, void *, void **interface) {
    // Cleared so that a caller ignoring the status does not go on with a stale pointer.
    if (interface) *interface = NULL;
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE, const EFI_GUID *, void **interface) {
    if (interface) *interface = NULL;
    return EFI_UNSUPPORTED;
}

// Returns at once, so delays in the code under test do not slow fuzzing.
EFI_STATUS EFIAPI stall(UINTN) { return EFI_SUCCESS; }

// Shared by all inputs: an attribute set during one run is still there in the next.
SIMPLE_TEXT_OUTPUT_MODE console_mode = {1, 0, 0x07, 0, 0, 0};

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
    // Read every unit up to the NUL, as a console would.
    volatile CHAR16 sink = 0;
    // The volatile sink keeps these reads from being optimised away, so a missing NUL shows up as
    // an overrun.
    for (const CHAR16 *p = text; *p; p++) sink = *p;
    (void)sink;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attribute) {
    console_mode.Attribute = (INT32)attribute;
    return EFI_SUCCESS;
}

// The tables point at sibling members, so a Shim must not be copied or moved once built.
struct Shim {
    EFI_SYSTEM_TABLE st{};
    EFI_BOOT_SERVICES bs{};
    EFI_RUNTIME_SERVICES rt{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
    std::vector<EFI_CONFIGURATION_TABLE> tables;

    Shim() {
        bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
        bs.AllocatePool = allocate_pool;
        bs.FreePool = free_pool;
        bs.LocateProtocol = locate_protocol;
        bs.HandleProtocol = handle_protocol;
        bs.Stall = stall;
        rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
        con_out.OutputString = output_string;
        con_out.SetAttribute = set_attribute;
        con_out.Mode = &console_mode;
        st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
        st.Hdr.Revision = 0x00020046;
        st.ConOut = &con_out;
        st.BootServices = &bs;
        st.RuntimeServices = &rt;
    }
};

Shim &shim() {
    static Shim instance;
    return instance;
}

// The innermost active run's jump buffer, or NULL when a halt should abort.
jmp_buf *armed_catcher = NULL;

}  // namespace

EFI_SYSTEM_TABLE *system_table() { return &shim().st; }

void set_configuration_tables(const EFI_CONFIGURATION_TABLE *tables, size_t count) {
    Shim &s = shim();
    s.tables.assign(tables, tables + count);
    // Set again after each assign, which may move the entries. Only the entries are copied; the
    // tables they point to remain the caller's and must outlive their use.
    s.st.ConfigurationTable = s.tables.empty() ? NULL : s.tables.data();
    s.st.NumberOfTableEntries = s.tables.size();
}

// Saving the outer catcher lets runs nest. On a halt, setjmp returns a second time with 1 and the
// rest of fn is skipped, so blocks it had yet to free stay allocated.
bool run_catching_halt(void (*fn)(void *), void *ctx) {
    jmp_buf catcher;
    jmp_buf *outer = armed_catcher;
    armed_catcher = &catcher;
    if (setjmp(catcher) != 0) {
        armed_catcher = outer;
        return true;
    }
    fn(ctx);
    armed_catcher = outer;
    return false;
}

}  // namespace fuzz

extern "C" [[noreturn]] void host_halt(const char *why) {
    if (fuzz::armed_catcher) {
        jmp_buf *catcher = fuzz::armed_catcher;
        // Disarmed before the jump; run_catching_halt then puts the outer catcher back.
        fuzz::armed_catcher = NULL;
        longjmp(*catcher, 1);
    }
    fprintf(stderr, "host_halt: %s\n", why ? why : "");
    abort();
}
