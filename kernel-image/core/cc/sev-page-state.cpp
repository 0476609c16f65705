// Page state under SEV-SNP: validation (PVALIDATE, or through the SVSM when
// one runs the guest below VMPL 0) and the private/shared page-state
// changes through the GHCB MSR protocol.
#include "errors.h"
#include "mem.h"
#include "page-size.h"
#include "physical-memory.h"
#include "sev-ghcb-msr.h"
#include "sev.h"

constexpr uint64_t PSC_PRIVATE = 1, PSC_SHARED = 2;

int classify_svsm_result(uint64_t rax_out) {
    // These two codes ask for the same call to be repeated; any other nonzero code is final.
    if (rax_out == 0x80000000 || rax_out == 0x80000007) return ERR_AGAIN;
    return rax_out ? ERR_INVALID : 0;
}

int call_svsm_via_msr(svsm_call_block *block) {
    // The MSR may hold the address of the GHCB in use, so its value is put back before the answer
    // is judged.
    uint64_t saved = cc_read_msr(MSR_GHCB);
    cc_write_msr(MSR_GHCB, GHCB_MSR_VMPL_REQ);  // run at VMPL 0
    uint8_t pending = 0;
    enter_svsm(block, &pending);
    uint64_t answer = cc_read_msr(MSR_GHCB);
    cc_write_msr(MSR_GHCB, saved);
    // The exchange is judged before the call: rax_out counts only once the pending byte is clear
    // and the response has no error in its upper half.
    if (pending || (answer & GHCB_MSR_CODE) != GHCB_MSR_VMPL_RESP || answer >> 32) return ERR_INVALID;
    return classify_svsm_result(block->rax_out);
}

void validate_guest_page(uint64_t address, uint64_t physical, bool validate, uint64_t calling_area,
                         uint64_t calling_area_physical) {
    if (!svsm_vmpl) {
        // PVALIDATE reports a page already in the requested state as unchanged. That is fatal too,
        // so validating a page twice ends the guest.
        bool unchanged;
        if (cc_pvalidate(address, validate, &unchanged) || unchanged)
            request_guest_termination(TERM_SET_SNP, TERM_SNP_VALIDATION);
    } else {
        // A one-entry request list at offset 8 of the calling area.
        uint8_t *list = physical_bytes(calling_area) + 8;
        // Bit 2 carries the validate flag: page 0x5000 gives 0x5004 to validate and 0x5000 to
        // rescind.
        uint64_t entry = (physical & ~(PAGE_SIZE - 1)) | (uint64_t)validate << 2;
        const uint8_t header[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        kernel_memcpy(list, header, sizeof header);
        kernel_memcpy(list + 8, &entry, sizeof entry);
        svsm_call_block block = {};
        block.caa = calling_area;
        block.rax = 1;  // core protocol, validate call
        block.rcx = calling_area_physical + 8;
        bool interrupts = cc_irq_save_disable();
        int r;
        do r = call_svsm_via_msr(&block);
        while (r == ERR_AGAIN);
        cc_irq_restore(interrupts);
        if (r) request_guest_termination(TERM_SET_SNP, TERM_SNP_VALIDATION);
    }
    if (validate && validate_touch) {
        volatile uint8_t *page = physical_bytes(address);
        (void)page[0];
        (void)page[PAGE_SIZE - 1];
    }
}

static void page_state_change(uint64_t page, uint64_t operation) {
    uint64_t saved = cc_read_msr(MSR_GHCB);
    // Keeps address bits 51:12, leaving room for the code below and the operation above: making
    // page 0x5000 private sends 0x0010000000005014.
    uint64_t frame = page & 0x000ffffffffff000ull;
    uint64_t answer = ghcb_msr_exchange(GHCB_MSR_PSC_REQ | frame | operation << 52);
    cc_write_msr(MSR_GHCB, saved);
    if ((answer & GHCB_MSR_CODE) != GHCB_MSR_PSC_RESP || answer >> 32)
        request_guest_termination(TERM_SET_SNP, TERM_SNP_PAGE_STATE_CHANGE);
}

void make_page_private(uint64_t page) {
    if (!(sev_status & SEV_STATUS_SNP)) return;
    // Only a page assigned to the guest can be validated, so the state change comes first.
    page_state_change(page, PSC_PRIVATE);
    validate_guest_page(page, page, true, svsm_calling_area, svsm_calling_area);
}

void make_page_shared(uint64_t page) {
    if (!(sev_status & SEV_STATUS_SNP)) return;
    // The reverse order of make_page_private: validation is rescinded while the page still belongs
    // to the guest.
    validate_guest_page(page, page, false, svsm_calling_area, svsm_calling_area);
    page_state_change(page, PSC_SHARED);
}

// Does not test for SNP as the single-page functions do, so the caller must. An empty range does
// nothing; with an aligned start, a partly covered last page is converted whole.
void make_range_private(uint64_t start, uint64_t end) {
    uint64_t calling_area = svsm_calling_area;
    for (uint64_t page = start; page < end; page += PAGE_SIZE) {
        page_state_change(page, PSC_PRIVATE);
        validate_guest_page(page, page, true, calling_area, calling_area);
    }
}
