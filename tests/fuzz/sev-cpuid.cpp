// The SEV-SNP CPUID table: the confidential-computing blob that a setup_data
// node names, the CPUID page it points at (copied, its count checked, its
// maxima scanned), the secrets page when an SVSM runs the guest, and then
// the table's answers (lookup_snp_cpuid) for every leaf it lists and for
// the leaves around its maxima.
//
// Input: flags (bit 0 CR4.OSXSAVE, bit 1 CR4.PKE, bit 2 the guest runs
// under an SVSM, bit 3 the real-CPUID source fails), XCR0 and XSS (u64
// each), the CPUID page length of the blob (u32), the secrets page's SVSM
// fields (u64 present, u64 calling area, u8 VMPL), then the CPUID page.
//
// The fakes: a processor that reports SEV (and nothing in the status MSR,
// so the set-up stops once the table is taken), an RMPADJUST that fails
// under an SVSM, and a real-CPUID source that answers with a fixed pattern.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kernel-image/core/cc/cc-cpu-host.h"
#include "kernel-image/core/cc/sev.h"
#include "kernel-image/core/cpu-host.h"
#include "kernel-image/core/errors.h"
#include "tests/fuzz/firmware-shim.h"
#include "tests/fuzz/physical-memory-model.h"

namespace {

constexpr uint64_t NODE_ADDRESS = 0x60000, BLOB_ADDRESS = 0x70000, SECRETS_ADDRESS = 0x71000;
constexpr uint64_t CPUID_PAGE_ADDRESS = 0x80000;
constexpr uint32_t CPUID_PAGE_ROOM = 0x4000;

uint64_t fake_xss;
bool fake_under_svsm, fake_source_fails;

// IA32_XSS, should a fix-up read it.
uint64_t read_msr(uint32_t index) { return index == 0xda0 ? fake_xss : 0; }
int rmpadjust(uint64_t, uint64_t) { return fake_under_svsm ? 1 : 0; }
uint64_t fake_xcr0;
uint64_t xgetbv(uint32_t) { return fake_xcr0; }

int real_cpuid(void *, cpuid_leaf *leaf) {
    if (fake_source_fails) return ERR_IO;
    leaf->eax = 0x11111111 ^ leaf->fn;
    leaf->ebx = 0x22222222 ^ leaf->subfn;
    leaf->ecx = 0x33333333;
    leaf->edx = 0x44444444;
    return 0;
}

uint64_t u64_at(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

uint32_t u32_at(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void detect(void *params) { detect_and_enable_sev(static_cast<boot_params *>(params)); }

void reset_state() {
    cpuid_page_copy = {};
    cpuid_std_max = cpuid_hyp_max = cpuid_ext_max = 0;
    sev_status = encryption_mask = 0;
    svsm_vmpl = 0;
    svsm_calling_area = 0;
    ghcb_protocol_version = 0;
    snp_detected = 0;
}

void ask(uint32_t fn, uint32_t subfn) {
    cpuid_leaf q = {fn, subfn, 0, 0, 0, 0};
    int r = lookup_snp_cpuid(real_cpuid, nullptr, &q);
    if (r != 0 && r != ERR_INVALID) abort();
    // Only the fix-ups that need the real answer or the XSAVE sizes fail.
    if (r == ERR_INVALID && fn != 1 && fn != 0xb && fn != 0xd && fn != 0x8000001e) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t HEADER = 1 + 8 + 8 + 4 + 8 + 8 + 1;
    if (size < HEADER || size > HEADER + CPUID_PAGE_ROOM) return -1;
    uint8_t flags = data[0];
    fake_xcr0 = u64_at(data + 1);
    fake_xss = u64_at(data + 9);
    uint32_t cpuid_length = u32_at(data + 17);
    const uint8_t *svsm = data + 21;
    const uint8_t *page = data + HEADER;
    size_t page_bytes = size - HEADER;
    fake_under_svsm = flags & 4;
    fake_source_fails = flags & 8;

    host_cpu_reset();
    host_cpu_set_leaf(0x80000000, 0, {0x8000001f, 0, 0, 0});
    host_cpu_set_leaf(0x8000001f, 0, {0x2, 51, 0, 0});
    host_cpu.cr4 = (flags & 1 ? 1u << 18 : 0) | (flags & 2 ? 1u << 22 : 0);
    host_cc = {};
    host_cc.read_msr = read_msr;
    host_cc.rmpadjust = rmpadjust;
    host_cc.xgetbv = xgetbv;
    reset_state();

    fuzz::physical_reset();
    uint8_t node[20] = {};
    node[8] = SETUP_DATA_CC_BLOB;
    node[12] = 4;
    uint32_t blob_address = (uint32_t)BLOB_ADDRESS;
    memcpy(node + 16, &blob_address, 4);
    fuzz::physical_place(NODE_ADDRESS, node, sizeof node, sizeof node);
    cc_blob blob = {};
    blob.magic = CC_BLOB_MAGIC;
    blob.secrets_address = SECRETS_ADDRESS;
    blob.secrets_length = 0x1000;
    blob.cpuid_address = CPUID_PAGE_ADDRESS;
    blob.cpuid_length = cpuid_length;
    fuzz::physical_place(BLOB_ADDRESS, &blob, sizeof blob, sizeof blob);
    std::vector<uint8_t> secrets(0x1000, 0);
    memcpy(&secrets[0x148], svsm, 8);
    memcpy(&secrets[0x150], svsm + 8, 8);
    secrets[0x15c] = svsm[16];
    fuzz::physical_place(SECRETS_ADDRESS, secrets.data(), secrets.size(), secrets.size());
    // The page is as long as the blob says, within the room the model gives it.
    uint32_t placed = cpuid_length < CPUID_PAGE_ROOM ? cpuid_length : CPUID_PAGE_ROOM;
    if (placed) fuzz::physical_place(CPUID_PAGE_ADDRESS, page, page_bytes, placed);

    static boot_params params;
    params = {};
    params.hdr.setup_data = NODE_ADDRESS;
    fuzz::physical_lend(&params, sizeof params);
    uint8_t head[4] = {};
    memcpy(head, page, page_bytes < 4 ? page_bytes : 4);
    uint32_t count = u32_at(head);  // the page reads as zero past the input
    bool page_usable = cpuid_length >= 0x1000 && count >= 1 && count <= SNP_CPUID_MAX_ENTRIES;
    bool terminated = fuzz::run_catching_halt(detect, &params);
    if (!page_usable && !terminated) abort();
    if (terminated) {
        reset_state();
        return 0;
    }
    if (params.cc_blob_address != BLOB_ADDRESS) abort();
    if (cpuid_page_copy.count != count) abort();

    for (uint32_t i = 0; i < count; i++) ask(cpuid_page_copy.entries[i].leaf, cpuid_page_copy.entries[i].subleaf);
    for (uint32_t fn = 0; fn <= 0x24; fn++) ask(fn, fn == 0xd ? 1 : 0);
    for (uint32_t subfn = 0; subfn < 4; subfn++) ask(0xd, subfn);
    for (uint32_t base : {0x40000000u, 0x80000000u})
        for (uint32_t fn = base; fn <= base + 0x22; fn++) ask(fn, 0);
    for (uint32_t fn : {cpuid_std_max, cpuid_std_max + 1, cpuid_hyp_max, cpuid_ext_max, cpuid_ext_max + 1}) ask(fn, 0);
    reset_state();
    return 0;
}
