// SEV guest set-up against the simulated platform: detection, the GHCB MSR
// protocol, the confidential-computing blob and its CPUID table, the SVSM,
// page-state changes around validation and the unsupported-feature stop.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cc-guest-fixture.h"
#include "efi/guids.h"
#include "kernel-image/core/cc/cc-cpu-host.h"
#include "kernel-image/core/cpu-features.h"
#include "kernel-image/core/cpu-host.h"
#include "kernel-image/core/identity-map.h"
#include "kernel-image/core/paging-switch.h"

namespace {

// Guest physical addresses, used as offsets into host_low_memory. They lie below 0x90000, the span
// that DetectionAndItsTerminations zeroes between its cases.
constexpr uint64_t BLOB = 0x80000, CPUID_PAGE = 0x81000, SECRETS = 0x83000, NODE = 0x84000;

struct SevTest : CcGuestTest {
    cc_blob *blob() { return reinterpret_cast<cc_blob *>(host_low_memory + BLOB); }
    snp_cpuid_table *cpuid_page() { return reinterpret_cast<snp_cpuid_table *>(host_low_memory + CPUID_PAGE); }
    uint8_t *secrets() { return host_low_memory + SECRETS; }
    // A blob below 4 GiB named by a setup_data node of type 7.
    void give_blob(uint32_t entries = 3) {
        *blob() = {CC_BLOB_MAGIC, 2, 0, SECRETS, 0x1000, 0, CPUID_PAGE, 0x1000, 0};
        snp_cpuid_table *t = cpuid_page();
        t->count = entries;
        // Filler leaves from 0x40000001 upwards, distinct from the three real ones below. The
        // writes stop at 64 entries while count keeps the requested number, so 65 tests the count
        // without writing a 65th entry.
        for (uint32_t i = 0; i < entries && i < 64; i++) t->entries[i].leaf = 0x40000001 + i;
        if (entries >= 3) {
            // EAX of the first two entries gives the highest standard and extended leaf, which the
            // guest later holds as cpuid_std_max 0x10 and cpuid_ext_max 0x80000021.
            t->entries[0] = {0, 0, 0, 0, 0x10, 0, 0, 0, 0};
            t->entries[1] = {0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0, 0};
            t->entries[2] = {0x8000001f, 0, 0, 0, 0x1b, 0x33, 0, 0, 0};
        }
        // The node is a next pointer of 0 that ends the list, a type, a length of 4, and then the
        // blob's 32-bit address as its data.
        put(host_low_memory + NODE, (uint64_t)0);
        put(host_low_memory + NODE + 8, (uint32_t)SETUP_DATA_CC_BLOB);
        put(host_low_memory + NODE + 12, (uint32_t)4);
        put(host_low_memory + NODE + 16, (uint32_t)BLOB);
        params.hdr.setup_data = NODE;
    }
    // The non-zero word at 0x148 says that an SVSM is present; left at zero, the guest stops with
    // TERM_SNP_NO_SVSM. 0x150 holds the calling area's address and 0x15c the guest's VMPL, here 2.
    void give_svsm_secrets() {
        put(secrets() + 0x148, (uint64_t)1);
        put(secrets() + 0x150, (uint64_t)0x85000);
        secrets()[0x15c] = 2;
    }
    // True means that the guest halted, not that SEV was found.
    bool detect() {
        return halts([this] { detect_and_enable_sev(&params); });
    }
};

TEST_F(SevTest, WithoutSevOnlyTheBlobAddressIsCleared) {
    // A leftover value, so that the 0 expected below has to come from the guest code.
    params.cc_blob_address = 0x1234;
    EXPECT_FALSE(detect());
    EXPECT_EQ(params.cc_blob_address, 0u);
    EXPECT_EQ(sev_status, 0u);
    EXPECT_EQ(read_sev_status(), 0u);
    EXPECT_TRUE(sim.msr_requests.empty());

    sim.set_cpuid(0x80000000, 0, {0x80000021, 0, 0, 0});
    sim.set_cpuid(0x8000001f, 0, {0x1, 0, 0, 0});  // no SEV bit
    // The MSR claims every level up to SNP, but CPUID has no SEV bit, so the status must still
    // read as 0.
    sim.msr[MSR_SEV_STATUS] = 7;
    EXPECT_FALSE(detect());
    EXPECT_EQ(read_sev_status(), 0u);
}

// Each case starts from a working SEV processor and arranges one situation. The blob cases that
// leave the status MSR at 0 stop before a GHCB version is agreed, which is why they expect version
// 0.
TEST_F(SevTest, DetectionAndItsTerminations) {
    struct Case {
        const char *name;
        std::function<void(SevTest &)> arrange;
        bool halted;
        int set, reason;  // -1: no termination
        uint16_t version;
    } cases[] = {
        {"SEV only", [](SevTest &t) { t.sim.msr[MSR_SEV_STATUS] = 1; }, false, -1, -1, 0},
        {"SEV-ES, highest 5",
         [](SevTest &t) {
             t.sim.msr[MSR_SEV_STATUS] = 3;
             // The host offers 1 to 5 and the guest settles on 2, the highest version it speaks.
             t.sim.sev_info_highest = 5;
         },
         false, -1, -1, 2},
        {"SEV-ES, lowest 3",
         [](SevTest &t) {
             t.sim.msr[MSR_SEV_STATUS] = 3;
             // The host's lowest version, 3, is above the guest's 2, so the two have none in
             // common.
             t.sim.sev_info_lowest = 3;
         },
         true, TERM_SET_GENERAL, TERM_GENERAL_GHCB_VERSION, 0},
        {"SEV-ES, highest 0",
         [](SevTest &t) {
             t.sim.msr[MSR_SEV_STATUS] = 3;
             t.sim.sev_info_highest = 0;
             t.sim.sev_info_lowest = 0;
         },
         true, TERM_SET_GENERAL, TERM_GENERAL_GHCB_VERSION, 0},
        {"SNP with version 1",
         [](SevTest &t) {
             t.sim.msr[MSR_SEV_STATUS] = 7;
             // Version 1 is agreed and stored first; only then does SNP turn it down, so the
             // expected version is 1 and not 0.
             t.sim.sev_info_highest = 1;
         },
         true, TERM_SET_GENERAL, TERM_GENERAL_SNP_UNUSABLE, 1},
        {"SNP without the SNP feature",
         [](SevTest &t) {
             t.sim.msr[MSR_SEV_STATUS] = 7;
             // Bit 5 (several VMPLs) is set but bit 0 (SNP) is not.
             t.sim.hv_features = 0x20;
         },
         true, TERM_SET_GENERAL, TERM_GENERAL_SNP_UNUSABLE, 2},
        {"SNP", [](SevTest &t) { t.sim.msr[MSR_SEV_STATUS] = 7; }, false, -1, -1, 2},
        {"blob with a bad magic",
         [](SevTest &t) {
             t.give_blob();
             t.blob()->magic = 0x12345678;
         },
         true, TERM_SET_GENERAL, TERM_GENERAL_SNP_UNUSABLE, 0},
        {"CPUID page missing",
         [](SevTest &t) {
             t.give_blob();
             t.blob()->cpuid_address = 0;
         },
         true, TERM_SET_SNP, TERM_SNP_CPUID_PAGE, 0},
        {"CPUID page too short",
         [](SevTest &t) {
             t.give_blob();
             // One byte less than the page the table needs.
             t.blob()->cpuid_length = 0xfff;
         },
         true, TERM_SET_SNP, TERM_SNP_CPUID_PAGE, 0},
        {"CPUID table of 0 entries", [](SevTest &t) { t.give_blob(0); }, true, TERM_SET_SNP, TERM_SNP_CPUID_PAGE, 0},
        {"CPUID table of 65 entries", [](SevTest &t) { t.give_blob(65); }, true, TERM_SET_SNP, TERM_SNP_CPUID_PAGE, 0},
        {"SVSM without a secrets page",
         [](SevTest &t) {
             t.give_blob();
             // A failing RMPADJUST tells the guest that it is not at VMPL 0, so it must find an
             // SVSM through the secrets page.
             t.sim.rmpadjust_rc = 6;
             t.blob()->secrets_address = 0;
         },
         true, TERM_SET_SNP, TERM_SNP_SECRETS_PAGE, 0},
        {"SVSM with a short secrets page",
         [](SevTest &t) {
             t.give_blob();
             t.sim.rmpadjust_rc = 6;
             t.blob()->secrets_length = 0x800;
         },
         true, TERM_SET_SNP, TERM_SNP_SECRETS_PAGE, 0},
        {"secrets page without an SVSM",
         [](SevTest &t) {
             t.give_blob();
             t.sim.rmpadjust_rc = 6;
         },
         true, TERM_SET_SNP, TERM_SNP_NO_SVSM, 0},
        {"secrets page with VMPL 0",
         [](SevTest &t) {
             t.give_blob();
             t.sim.rmpadjust_rc = 6;
             t.give_svsm_secrets();
             // VMPL 0 contradicts the RMPADJUST failure, which already showed a lower privilege.
             t.secrets()[0x15c] = 0;
         },
         true, TERM_SET_SNP, TERM_SNP_VMPL_ZERO, 0},
        {"calling area not page-aligned",
         [](SevTest &t) {
             t.give_blob();
             t.sim.rmpadjust_rc = 6;
             t.give_svsm_secrets();
             put(t.secrets() + 0x150, (uint64_t)0x85010);
         },
         true, TERM_SET_SNP, TERM_SNP_CALLING_AREA, 0},
        {"SVSM without several VMPLs",
         [](SevTest &t) {
             t.give_blob();
             t.sim.rmpadjust_rc = 6;
             t.give_svsm_secrets();
             // With the status at SNP the guest gets as far as the hypervisor's features, where
             // the default of 1 lacks bit 5. Version 2 has been agreed by then.
             t.sim.msr[MSR_SEV_STATUS] = 7;
         },
         true, TERM_SET_SNP, TERM_SNP_SVSM_NEEDS_VMPLS, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the guest's globals back. The simulator is a member that lives through the whole
        // loop, so the knobs the cases turn are reset by hand below; a case that turns another
        // knob needs a reset here too.
        SetUp();
        sim.msr.clear();
        sim.terminated = false;
        sim.sev_info_highest = 2;
        sim.sev_info_lowest = 1;
        sim.hv_features = 1;
        sim.rmpadjust_rc = 0;
        std::memset(host_low_memory, 0, 0x90000);
        sim.give_sev_cpuid();
        c.arrange(*this);
        EXPECT_EQ(detect(), c.halted);
        // A set of -1 stands for no termination request.
        EXPECT_EQ(sim.terminated, c.set >= 0);
        if (c.set >= 0) expect_termination(c.set, c.reason);
        EXPECT_EQ(ghcb_protocol_version, c.version);
        // The mask comes from the encryption bit number 51 that give_sev_cpuid reports.
        if (!c.halted) EXPECT_EQ(encryption_mask, 1ull << 51);
    }
}

TEST_F(SevTest, BlobTableAndSvsmAreTaken) {
    sim.give_sev_cpuid();
    give_blob(64);
    // A second entry for 0x8000001f in the last slot, so that the fix-up checked below has to go
    // through the whole table and not stop at the first match.
    cpuid_page()->entries[63] = {0x8000001f, 0, 0, 0, 0x1b, 0, 0, 0, 0};
    cpuid_page()->entries[40].eax = 0xdeadbeef;
    sim.rmpadjust_rc = 6;
    give_svsm_secrets();
    sim.msr[MSR_SEV_STATUS] = 7;
    // Bit 0 for SNP and bit 5 for several VMPLs, both of which a guest under an SVSM needs.
    sim.hv_features = 0x21;
    ASSERT_FALSE(detect());
    EXPECT_EQ(params.cc_blob_address, BLOB);
    EXPECT_EQ(cpuid_page_copy.count, 64u);
    EXPECT_EQ(cpuid_page_copy.entries[40].eax, 0xdeadbeefu);  // the whole 0xc10 bytes
    EXPECT_EQ(cpuid_std_max, 0x10u);
    EXPECT_EQ(cpuid_ext_max, 0x80000021u);
    EXPECT_EQ(svsm_vmpl, 2);
    EXPECT_EQ(svsm_calling_area, 0x85000u);
    // The guest adds bit 28 to its own copy to announce the SVSM: 0x1b becomes 0x1000001b.
    // detect_snp_guest looks for an SVSM by the same bit.
    EXPECT_EQ(cpuid_page_copy.entries[2].eax, 0x1bu | 1u << 28);
    EXPECT_EQ(cpuid_page_copy.entries[63].eax, 0x1bu | 1u << 28);
    EXPECT_EQ(cpuid_page()->entries[2].eax, 0x1bu);  // the page itself is left alone
}

TEST_F(SevTest, BlobAbove4GiBIsNotPassedOnTruncated) {
    sim.give_sev_cpuid();
    give_blob();
    // The same blob, found through a configuration table at a host address
    // above 4 GiB.
    static cc_blob high_blob;
    high_blob = *blob();
    // Checks the premise, since the host's loader decides where a static object lands.
    ASSERT_GT((uint64_t)(uintptr_t)&high_blob, 0xffffffffull);
    // A minimal EFI system table: the number of configuration tables at 0x68 and their address at
    // 0x70. The one entry is a 16-byte GUID followed by an 8-byte pointer.
    std::vector<uint8_t> system_table(0x78, 0), entry(24, 0);
    memcpy(entry.data(), &CC_BLOB_TABLE_GUID, 16);
    put(entry.data() + 16, address_of(&high_blob));
    put(system_table.data() + 0x68, (uint64_t)1);
    put(system_table.data() + 0x70, address_of(entry.data()));
    params.efi_info.efi_loader_signature = 0x34364c45;
    params.efi_info.efi_systab = (uint32_t)address_of(system_table.data());
    params.efi_info.efi_systab_hi = (uint32_t)(address_of(system_table.data()) >> 32);
    sim.msr[MSR_SEV_STATUS] = 7;
    ASSERT_FALSE(detect());
    // The setup_data node still names the low copy, so 0 instead of BLOB shows that the high blob
    // was the one taken. Its address does not fit the 32-bit field.
    EXPECT_EQ(params.cc_blob_address, 0u);
    // The blob was used all the same: its three CPUID entries were copied.
    EXPECT_EQ(cpuid_page_copy.count, 3u);
}

TEST_F(SevTest, BlobWithoutSnpInTheStatusStops) {
    sim.give_sev_cpuid();
    give_blob();
    sim.msr[MSR_SEV_STATUS] = 3;
    EXPECT_TRUE(detect());
    // The guest halts with a printed message and sends the hypervisor no termination request.
    EXPECT_FALSE(sim.terminated);
    EXPECT_NE(printed().find("SEV-SNP supported indicated by CC blob, but not SEV status MSR."), std::string::npos);
}

// The node names the blob in its first 4 bytes of data: one whose len is
// shorter carries no address, whatever lies after it, so there is no blob
// and an SEV-ES guest goes on as one.
TEST_F(SevTest, ANodeTooShortForTheAddressNamesNoBlob) {
    sim.give_sev_cpuid();
    give_blob();
    // One byte short. The blob and its address stay intact, so the length alone decides the
    // outcome.
    put(host_low_memory + NODE + 12, (uint32_t)3);
    sim.msr[MSR_SEV_STATUS] = 3;
    EXPECT_FALSE(detect());
    EXPECT_EQ(params.cc_blob_address, 0u);
    EXPECT_EQ(printed().find("SEV-SNP supported indicated by CC blob"), std::string::npos);
}

TEST_F(SevTest, NullParametersSkipTheBlob) {
    sim.give_sev_cpuid();
    give_blob();
    sim.msr[MSR_SEV_STATUS] = 7;
    EXPECT_FALSE(halts([] { detect_and_enable_sev(nullptr); }));
    // The blob is in memory, but without boot parameters nothing leads to it; the status is still
    // taken from the MSR.
    EXPECT_EQ(cpuid_page_copy.count, 0u);
    EXPECT_EQ(sev_status, 7u);
}

TEST_F(SevTest, CpuidThroughTheMsrProtocol) {
    sim.give_sev_cpuid();
    sim.set_cpuid(4, 0, {1, 2, 3, 4});
    // The protocol's request has room for a leaf and a register number but not for a subleaf, so
    // subleaf 1 is refused with -22.
    cpuid_leaf leaf = {4, 1, 0, 0, 0, 0};
    EXPECT_EQ(cpuid_via_msr_protocol(&leaf), -22);
    leaf = {4, 0, 0, 0, 0, 0};
    EXPECT_EQ(cpuid_via_msr_protocol(&leaf), 0);
    EXPECT_EQ(leaf.eax, 1u);
    EXPECT_EQ(leaf.edx, 4u);
    // The answer then carries no response code, which gives -5 from the plain call and a
    // termination from the variant below.
    sim.answer_msr_cpuid = false;
    EXPECT_EQ(cpuid_via_msr_protocol(&leaf), -5);
    EXPECT_TRUE(halts([&] { cpuid_via_msr_or_terminate(nullptr, &leaf); }));
    expect_termination(TERM_SET_SNP, TERM_SNP_CPUID_FAILED);
}

int real_cpuid_calls;
// Plays the processor's own CPUID. Each register repeats a different digit, so a test can see
// which bits of a merged result came from here.
int count_real_cpuid(void *, cpuid_leaf *leaf) {
    real_cpuid_calls++;
    leaf->eax = 0xaaaaaaaa;
    leaf->ebx = 0xbbbbbbbb;
    leaf->ecx = 0xcccccccc;
    leaf->edx = 0xdddddddd;
    return 0;
}

TEST_F(SevTest, CpuidTableLookups) {
    cpuid_leaf leaf = {1, 0, 0, 0, 0, 0};
    // With an empty table the lookup reports -95 instead of answering, and a caller can tell that
    // apart from a leaf of zeros.
    EXPECT_EQ(lookup_snp_cpuid(count_real_cpuid, nullptr, &leaf), -95);

    cpuid_page_copy.count = 5;
    cpuid_page_copy.entries[0] = {1, 0, 0, 0, 0x11, 0x00ffffff, 0, 0, 0};
    // The third field is the XCR0 value an entry was made for, and the fifth to eighth are EAX,
    // EBX, ECX and EDX.
    cpuid_page_copy.entries[1] = {0xd, 1, 1, 0, 0x0, 0, 0, 0, 0};  // subleaf 1 without XSAVEC/XSAVES
    cpuid_page_copy.entries[2] = {0x8000001e, 0, 0, 0, 1, 0x1100, 0x2200, 0, 0};
    cpuid_page_copy.entries[3] = {4, 1, 0, 0, 0x44, 0, 0, 0, 0};
    cpuid_page_copy.entries[4] = {0xd, 0, 1, 0, 0x0, 0, 0, 0, 0};
    cpuid_std_max = 0xd;
    cpuid_ext_max = 0x8000001f;
    host_cpu.cr4 = 1u << 18;

    real_cpuid_calls = 0;
    leaf = {1, 0, 0, 0, 0, 0};
    ASSERT_EQ(lookup_snp_cpuid(count_real_cpuid, nullptr, &leaf), 0);
    EXPECT_EQ(leaf.eax, 0x11u);
    // The top byte is replaced: 0x00ffffff from the table and 0xbb000000 from the real answer.
    EXPECT_EQ(leaf.ebx, 0xbbffffffu);         // the APIC id from the real answer
    EXPECT_EQ(leaf.edx, 0xdddddddd & 0x200);  // bit 9 from the real answer
    EXPECT_EQ(leaf.ecx, 1u << 27);            // OSXSAVE from CR4
    EXPECT_EQ(real_cpuid_calls, 1);

    leaf = {4, 1, 0, 0, 0, 0};
    ASSERT_EQ(lookup_snp_cpuid(count_real_cpuid, nullptr, &leaf), 0);
    EXPECT_EQ(leaf.eax, 0x44u);
    // Leaf 4 lies below the maximum of 0xd, so a missing subleaf is a successful answer of zeros,
    // not an error.
    leaf = {4, 2, 0, 0, 0, 0};  // no entry for this subleaf: zeros
    ASSERT_EQ(lookup_snp_cpuid(count_real_cpuid, nullptr, &leaf), 0);
    EXPECT_EQ(leaf.eax, 0u);

    real_cpuid_calls = 0;
    // The registers start at 9 so that the zeros have to be written. The table settles this
    // without asking the real CPUID.
    leaf = {0x20, 0, 9, 9, 9, 9};  // above the standard maximum, below 0x40000000
    ASSERT_EQ(lookup_snp_cpuid(count_real_cpuid, nullptr, &leaf), 0);
    EXPECT_EQ(leaf.eax | leaf.ebx | leaf.ecx | leaf.edx, 0u);
    EXPECT_EQ(real_cpuid_calls, 0);

    // The entry reports neither XSAVEC nor XSAVES, so there is no compacted size to give and the
    // lookup fails.
    leaf = {0xd, 1, 0, 0, 0, 0};
    EXPECT_EQ(lookup_snp_cpuid(count_real_cpuid, nullptr, &leaf), -22);
    leaf = {0xd, 0, 0, 0, 0, 0};  // XCR0 7 enables bit 2 without a table entry for it
    EXPECT_EQ(lookup_snp_cpuid(count_real_cpuid, nullptr, &leaf), -22);
    host_cpu.cr4 = 0;  // without OSXSAVE only x87 state: the legacy area
    leaf = {0xd, 0, 0, 0, 0, 0};
    ASSERT_EQ(lookup_snp_cpuid(count_real_cpuid, nullptr, &leaf), 0);
    // 512 bytes of legacy state and a 64-byte header make 0x240.
    EXPECT_EQ(leaf.ebx, 0x240u);

    leaf = {0x8000001e, 0, 0, 0, 0, 0};
    ASSERT_EQ(lookup_snp_cpuid(count_real_cpuid, nullptr, &leaf), 0);
    // EAX is the real answer whole, while EBX and ECX take only its low byte: 0x1100 with 0xbb
    // gives 0x11bb.
    EXPECT_EQ(leaf.eax, 0xaaaaaaaau);
    EXPECT_EQ(leaf.ebx, 0x11bbu);
    EXPECT_EQ(leaf.ecx, 0x22ccu);
}

TEST_F(SevTest, PageStateChangesAroundValidation) {
    sev_status = 7;
    sim.msr[MSR_GHCB] = 0xabc000;
    // Starts private and validated, so that withdrawing the validation is a real change; a
    // PVALIDATE that changes nothing counts as a failure.
    sim.pages[0x20000] = {true, true};
    make_page_private(0x10000);
    make_page_shared(0x20000);
    // The order is the rule here. A page becomes private before it is validated, and loses its
    // validation before it becomes shared. The log prints addresses in decimal: 65536 is 0x10000.
    std::vector<std::string> expected = {"psc private 65536", "validate 65536 1", "validate 131072 0",
                                         "psc shared 131072"};
    EXPECT_EQ(sim.page_log, expected);
    // The page-state request and its answer travel in this MSR, so the GHCB address in it has to
    // be saved and put back.
    EXPECT_EQ(sim.msr[MSR_GHCB], 0xabc000u);  // restored after each change

    sev_status = 3;  // not SNP: no effect
    sim.page_log.clear();
    make_page_private(0x10000);
    EXPECT_TRUE(sim.page_log.empty());
}

TEST_F(SevTest, ValidationFailures) {
    sev_status = 7;
    // One way for making a page private to fail per case. Each must end the guest, since it cannot
    // go on with a page it failed to validate.
    struct Case {
        const char *name;
        std::function<void(SevTest &)> arrange;
        uint64_t page;
        bool validate;
        int reason;
    } cases[] = {
        {"page-state change refused", [](SevTest &t) { t.sim.psc_error = 1; }, 0x10000, true,
         TERM_SNP_PAGE_STATE_CHANGE},
        {"PVALIDATE fails", [](SevTest &t) { t.sim.pvalidate_rc = 1; }, 0x10000, true, TERM_SNP_VALIDATION},
        {"PVALIDATE leaves the page as it was", [](SevTest &t) { t.sim.pages[0x10000].validated = true; }, 0x10000,
         true, TERM_SNP_VALIDATION},
        {"SVSM refuses",
         [](SevTest &t) {
             // A non-zero VMPL sends the validation to the SVSM instead of the PVALIDATE
             // instruction.
             svsm_vmpl = 2;
             t.sim.svsm_failure = 0x80000001;
         },
         0x10000, true, TERM_SNP_VALIDATION},
        {"SVSM leaves its call pending",
         [](SevTest &t) {
             svsm_vmpl = 2;
             // The SVSM answers 0 here, so the guest must also look at the pending byte to notice
             // that its call was not taken.
             t.sim.svsm_leaves_pending = true;
         },
         0x10000, true, TERM_SNP_VALIDATION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.terminated = false;
        sim.psc_error = 0;
        sim.pvalidate_rc = 0;
        // A case can leave 0x10000 validated in the model, and a later PVALIDATE of it would then
        // report no change and fail for the wrong reason.
        sim.pages.clear();
        sim.svsm_failure = 0;
        sim.svsm_leaves_pending = false;
        svsm_vmpl = 0;
        svsm_calling_area = 0x85000;
        c.arrange(*this);
        EXPECT_TRUE(halts([&] { make_page_private(c.page); }));
        expect_termination(TERM_SET_SNP, c.reason);
    }
}

TEST_F(SevTest, BusySvsmIsAskedAgainWithInterruptsOff) {
    sev_status = 7;
    svsm_vmpl = 2;
    svsm_calling_area = 0x85000;
    sim.svsm_busy_answers = 5;
    // Interrupts start enabled, so the check further down shows that they were restored after the
    // last retry.
    host_cc.interrupts_enabled = true;
    sim.msr[MSR_GHCB] = 0x1234000;
    make_page_private(0x30000);
    // Five busy answers and the one that succeeds.
    EXPECT_EQ(sim.svsm_calls, 6u);
    EXPECT_TRUE(sim.pages[0x30000].validated);
    EXPECT_TRUE(host_cc.interrupts_enabled);
    EXPECT_EQ(sim.msr[MSR_GHCB], 0x1234000u);
    // The one-entry request list: count 1, then the page with the validate bit.
    EXPECT_EQ(host_low_memory[0x85008], 1);
    uint64_t entry;
    memcpy(&entry, host_low_memory + 0x85010, 8);
    // The page address and the validate flag share one word, 0x30004, which the simulated SVSM
    // splits again into page 0x30000 and bit 2.
    EXPECT_EQ(entry, 0x30000u | 4);
}

TEST_F(SevTest, UnsupportedFeatures) {
    EXPECT_EQ(unsupported_snp_features(0x3 | 0x8), 0u);  // bit 2 clear: whatever else is set
    EXPECT_EQ(unsupported_snp_features(0x7 | 0x8), 0x8u);
    EXPECT_EQ(unsupported_snp_features(0x7 | 0x80), 0u);

    sev_status = 0x7 | 0x80;
    EXPECT_FALSE(halts([] { stop_on_unsupported_snp_features(); }));

    sev_status = 0x7 | 0x8;
    // Version 1 leaves only the MSR protocol, whose request carries a set and a reason but not the
    // offending feature bits.
    ghcb_protocol_version = 1;
    EXPECT_TRUE(halts([] { stop_on_unsupported_snp_features(); }));
    expect_termination(TERM_SET_GENERAL, TERM_GENERAL_SNP_UNUSABLE);
    EXPECT_FALSE(sim.terminated_through_ghcb);

    sim.terminated = false;
    ghcb_protocol_version = 2;
    // With version 2 and a GHCB in use the stop goes through the page, which has room for the
    // unsupported bits: 0xf leaves 0x8.
    ghcb_in_use = early_ghcb_page;
    EXPECT_TRUE(halts([] { stop_on_unsupported_snp_features(); }));
    EXPECT_TRUE(sim.terminated_through_ghcb);
    expect_termination(TERM_SET_GENERAL, TERM_GENERAL_SNP_UNUSABLE);
    EXPECT_EQ(sim.ghcb_term_info2, 0x8u);
    EXPECT_EQ(sim.ghcb_versions.back(), 2);
}

TEST_F(SevTest, GhcbRegistrationMustEchoTheFrame) {
    register_ghcb_address(0x7000);
    // 0x7000 is registered by its frame number, 0x7000 >> 12.
    EXPECT_EQ(sim.registered_frame, 7u);
    EXPECT_FALSE(sim.terminated);
    // The answer now names frame 8 for a request of frame 7, which must stop the guest.
    sim.registration_frame_delta = 1;
    EXPECT_TRUE(halts([] { register_ghcb_address(0x7000); }));
    expect_termination(TERM_SET_SNP, TERM_SNP_GHCB_REGISTRATION);
}

TEST_F(SevTest, SnpGuestIsDetectedOnceAndFindsAnSvsmByCpuid) {
    // A negative answer is not kept: the same call finds the guest below once CPUID and the MSR
    // say so.
    EXPECT_FALSE(detect_snp_guest());
    sim.give_sev_cpuid(1u << 28);
    sim.msr[MSR_SEV_STATUS] = 7;
    sim.msr[MSR_SVSM_CALLING_AREA] = 0x86000;
    EXPECT_TRUE(detect_snp_guest());
    // This path reads no secrets page that could give the level, so it records 0xff instead. The
    // calling area comes from its MSR.
    EXPECT_EQ(svsm_vmpl, 0xff);
    EXPECT_EQ(svsm_calling_area, 0x86000u);
    sim.msr[MSR_SEV_STATUS] = 0;
    // A positive answer is remembered in snp_detected even though the MSR now reads 0. SetUp
    // clears that variable, or the answer would carry over into other tests.
    EXPECT_TRUE(detect_snp_guest());
}

TEST_F(SevTest, Leaf7FixUpTouchesSubleafZeroOnly) {
    // OSPKE (ECX bit 4) belongs to subleaf 0; subleaf 1's ECX bit 4 is
    // another feature and keeps the table's value.
    cpuid_page_copy.count = 2;
    cpuid_page_copy.entries[0] = {7, 0, 0, 0, 0, 0, 0, 0, 0};
    cpuid_page_copy.entries[1] = {7, 1, 0, 0, 0, 0, 0x10, 0, 0};
    cpuid_std_max = 7;
    // Subleaf 0 follows CR4 bit 22: the table's ECX of 0 becomes 0x10 when the bit is set. Subleaf
    // 1 keeps its 0x10 whatever CR4 says.
    struct Case {
        uint32_t subleaf;
        uint64_t cr4;
        uint32_t ecx;
    } cases[] = {{0, 1u << 22, 0x10}, {0, 0, 0}, {1, 0, 0x10}, {1, 1u << 22, 0x10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "subleaf " << c.subleaf << " cr4 " << c.cr4);
        host_cpu.cr4 = c.cr4;
        cpuid_leaf leaf = {7, c.subleaf, 0, 0, 0, 0};
        ASSERT_EQ(lookup_snp_cpuid(count_real_cpuid, nullptr, &leaf), 0);
        EXPECT_EQ(leaf.ecx, c.ecx);
    }
}

// Bits 0 to 3, one more than the simulator's default of 7, so component 3 counts in the size.
uint64_t xcr0_x87_sse_avx_bndregs(uint32_t) { return 0xf; }

TEST_F(SevTest, CompactedXsaveSizeAlignsComponentsInOrderAndNeedsNoXssRead) {
    // Component 2 of 8 bytes leaves the area unaligned; component 3 asks for
    // 64-byte alignment (ECX bit 1). Its entry comes first in the table: the
    // compacted layout still follows the component numbers.
    host_cc.xgetbv = xcr0_x87_sse_avx_bndregs;
    host_cpu.cr4 = 1u << 18;
    cpuid_page_copy.count = 4;
    // For a component's subleaf EAX is the size, EBX the offset in the standard format, and bit 1
    // of ECX the alignment request.
    cpuid_page_copy.entries[0] = {0xd, 3, 0, 0, 0x40, 0x3c0, 2, 0, 0};
    cpuid_page_copy.entries[1] = {0xd, 2, 0, 0, 8, 0x240, 0, 0, 0};
    cpuid_page_copy.entries[2] = {0xd, 1, 1, 0, 0x8 | 0x2, 0, 0, 0, 0};  // XSAVES and XSAVEC
    cpuid_page_copy.entries[3] = {0xd, 0, 1, 0, 0, 0, 0, 0, 0};
    cpuid_std_max = 0xd;
    // A supervisor state in IA32_XSS that the table has no size for: the
    // size must not depend on it (the MSR is not read).
    sim.msr[0xda0] = 1u << 8;

    cpuid_leaf leaf = {0xd, 1, 0, 0, 0, 0};
    ASSERT_EQ(lookup_snp_cpuid(count_real_cpuid, nullptr, &leaf), 0);
    EXPECT_EQ(leaf.ebx, 0x2c0u);  // 0x240 + 8, up to 0x280, + 0x40

    leaf = {0xd, 0, 0, 0, 0, 0};  // standard format: the furthest component end
    ASSERT_EQ(lookup_snp_cpuid(count_real_cpuid, nullptr, &leaf), 0);
    // Component 2 ends at 0x240 + 8 = 0x248 and component 3 at 0x3c0 + 0x40 = 0x400. The offsets
    // come from the table, so nothing is aligned here.
    EXPECT_EQ(leaf.ebx, 0x400u);
}

struct EncryptionBitCase {
    const char *name;
    uint64_t status;
    bool rdrand_reported;
    // How many attempts fail before RDRAND delivers. RDRAND_ATTEMPTS - 1 still succeeds on the
    // last try; RDRAND_ATTEMPTS exhausts them.
    uint32_t rdrand_failures;
    bool terminates;
};

TEST_F(SevTest, VerifyEncryptionBitNeedsAWorkingRdrand) {
    const EncryptionBitCase cases[] = {
        {"SEV, RDRAND works", SEV_STATUS_SEV, true, 0, false},
        {"SEV-ES, RDRAND works after 9 failures", SEV_STATUS_SEV | SEV_STATUS_ES, true, RDRAND_ATTEMPTS - 1, false},
        {"SEV, no RDRAND", SEV_STATUS_SEV, false, 0, true},
        {"SEV-ES, no RDRAND", SEV_STATUS_SEV | SEV_STATUS_ES, false, 0, true},
        {"SEV, RDRAND fails every attempt", SEV_STATUS_SEV, true, RDRAND_ATTEMPTS, true},
    };
    for (const EncryptionBitCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim.terminated = false;
        sim.msr_requests.clear();
        sev_status = c.status;
        encryption_mask = 1ull << 51;
        // ECX bit 30 of leaf 1 is how the guest learns of RDRAND.
        sim.set_cpuid(1, 0, {0, 0, c.rdrand_reported ? 1u << 30 : 0, 0});
        host_cpu.rdrand_failures = c.rdrand_failures;
        host_cpu.rdrand_attempts = 0;
        host_cpu.rdrand_value = 0x5eed5eed5eed5eedull;
        host_cpu.cr3 = 0x111000;
        host_cpu.cr4 = 0x80;  // PGE, off only for the check

        uint64_t result = 0;
        EXPECT_EQ(halts([&] { result = verify_encryption_bit(0x222000); }), c.terminates);
        if (c.terminates) {
            expect_termination(TERM_SET_SNP, TERM_SNP_NO_RDRAND);
            EXPECT_LE(host_cpu.rdrand_attempts, (uint32_t)RDRAND_ATTEMPTS);
        } else {
            EXPECT_FALSE(sim.terminated);
            // On success the function hands back the page-table address it was given.
            EXPECT_EQ(result, 0x222000u);
            EXPECT_EQ(canary, 0x5eed5eed5eed5eedull);
        }
        // The check runs on other tables with PGE off, so both registers must hold their old
        // values afterwards, on the stopping paths as well.
        EXPECT_EQ(host_cpu.cr3, 0x111000u);
        EXPECT_EQ(host_cpu.cr4, 0x80u);
        // Under SEV-ES the CPUID instruction would raise a #VC: the
        // hypervisor is asked through the MSR protocol instead.
        bool asked_hypervisor = false;
        for (uint64_t code : sim.msr_requests) asked_hypervisor |= code == 0x004;
        EXPECT_EQ(asked_hypervisor, (c.status & SEV_STATUS_ES) != 0);
    }
}

// The boot GHCB page under identity tables in host memory: one 2 MiB leaf
// covers it, and the page buffer holds `spare` pages for the split.
struct BootGhcbTest : SevTest {
    // Eight pages for tables and one of slack, because the vector's data need not start on a page
    // boundary.
    std::vector<uint8_t> pages = std::vector<uint8_t>(8 * 4096 + 4096);
    uint64_t ghcb = (uint64_t)(uintptr_t)early_ghcb_page;

    uint64_t saved_mask = physical_address_mask;
    void TearDown() override {
        // build_tables changes this global, and a mask left altered would affect tests that run
        // later in the process.
        physical_address_mask = saved_mask;
        SevTest::TearDown();
    }
    void build_tables(uint32_t spare) {
        encryption_mask = 1ull << 51;
        // As the identity-map set-up leaves it: the encryption bit is no address bit.
        physical_address_mask = saved_mask & ~encryption_mask;
        // Rounds up to the next 4 KiB boundary, which the extra page leaves room for.
        uint64_t base = ((uint64_t)(uintptr_t)pages.data() + 4095) & ~4095ull;
        memset((void *)(uintptr_t)base, 0, 8 * 4096);
        identity_page_buffer = {base, 8 * 4096, 0};
        identity_mapping = {take_table_page,
                            nullptr,
                            &identity_page_buffer,
                            encryption_mask | LARGE_LEAF_FLAGS,
                            0,
                            false,
                            encryption_mask | TABLE_ENTRY_FLAGS,
                            0};
        identity_mapping.top = take_table_page(&identity_page_buffer);
        // The start of the 2 MiB region around the GHCB page, so that a single large leaf maps it.
        uint64_t start = ghcb & ~0x1fffffull;
        ASSERT_EQ(kernel_ident_mapping_init(&identity_mapping, identity_mapping.top, start, start + 0x200000), 0);
        // Shrinks the buffer to what the tables used plus the spare pages. With 0 spare the next
        // request for a table page fails, and the large leaf cannot be split.
        identity_page_buffer.size = identity_page_buffer.used + spare * 4096;
        host_cpu.cr3 = identity_mapping.top;
    }
    // CPUID with leaf 1, which reports RDRAND or not.
    void give_rdrand(bool present) {
        sim.set_cpuid(0, 0, {1, 0, 0, 0});
        sim.set_cpuid(1, 0, {0, 0, present ? 1u << 30 : 0, 0});
        // Drops the features gathered earlier, so those of a previous case do not hide the new
        // CPUID answer.
        cpu_features = {};
    }
    // The 4 KiB entry of the GHCB page; 0 while its 2 MiB mapping is whole.
    uint64_t ghcb_entry() {
        // Strips the encryption bit, through physical_address_mask, and the low 12 flag bits to
        // get the next table's address.
        auto next = [](uint64_t entry) { return (uint64_t *)(uintptr_t)(entry & physical_address_mask & ~0xfffull); };
        uint64_t e = next(identity_mapping.top)[(ghcb >> 39) & 511];
        e = next(e)[(ghcb >> 30) & 511];
        e = next(e)[(ghcb >> 21) & 511];
        if (e & PTE_LARGE) return 0;
        return next(e)[(ghcb >> 12) & 511];
    }
};

TEST_F(BootGhcbTest, SetUpDecryptsTheOnePageAndReleaseEncryptsAndUnmapsIt) {
    for (uint64_t status : {SEV_STATUS_SEV | SEV_STATUS_ES, SEV_STATUS_SEV | SEV_STATUS_ES | SEV_STATUS_SNP}) {
        SCOPED_TRACE(status);
        // The one spare page becomes the table of 4 KiB entries that replaces the 2 MiB leaf. Each
        // pass builds afresh because the release leaves the page unmapped.
        build_tables(1);
        sev_status = status;
        sim.page_log.clear();
        sim.registered_frame = 0;
        give_rdrand(true);
        sim.pages[ghcb] = {true, true};  // a private, validated page of the image
        // Old content that set-up has to clear; the first and last bytes are checked below.
        memset(early_ghcb_page, 0xa5, sizeof early_ghcb_page);

        bool ok = false;
        ASSERT_FALSE(halts([&] { ok = setup_boot_ghcb(); }))
            << printed() << sim.terminated << sim.term_set << sim.term_reason;
        ASSERT_TRUE(ok);
        EXPECT_EQ(ghcb_in_use, early_ghcb_page);
        EXPECT_EQ(early_ghcb_page[0] | early_ghcb_page[4095], 0);
        uint64_t entry = ghcb_entry();
        // The split must keep the mapping: the new entry still points at the GHCB page itself and
        // only loses the encryption bit.
        EXPECT_EQ(entry & physical_address_mask & ~0xfffull, ghcb);
        EXPECT_EQ(entry & encryption_mask, 0u);
        EXPECT_TRUE(entry & PTE_PRESENT);
        bool snp = status & SEV_STATUS_SNP;
        // SNP alone requires the registration, so under plain SEV-ES the frame stays at the 0 set
        // above.
        EXPECT_EQ(sim.registered_frame, snp ? ghcb >> 12 : 0u);
        // An address anywhere inside the page matches; 0x1000 further on is the next page.
        EXPECT_TRUE(is_boot_ghcb_page(ghcb + 0x800));
        EXPECT_FALSE(is_boot_ghcb_page(ghcb + 0x1000));

        ASSERT_FALSE(halts([] { release_boot_ghcb(); }))
            << printed() << sim.terminated << sim.term_set << sim.term_reason;
        EXPECT_EQ(ghcb_in_use, nullptr);
        entry = ghcb_entry();
        EXPECT_EQ(entry & encryption_mask, encryption_mask);
        EXPECT_FALSE(entry & PTE_PRESENT);
        // Under SNP the page went shared for its use and private again.
        bool shared = false, private_again = false;
        for (const std::string &line : sim.page_log) {
            shared |= line.rfind("psc shared", 0) == 0;
            // Counts only after a line that made the page shared, so the order of the two changes
            // is checked and not just their presence.
            private_again |= shared && line.rfind("psc private", 0) == 0;
        }
        EXPECT_EQ(shared, snp);
        EXPECT_EQ(private_again, snp);

        release_boot_ghcb();  // nothing in use: nothing to do
        EXPECT_EQ(ghcb_entry(), entry);
    }
}

TEST_F(BootGhcbTest, SetUpWithoutAPageForTheSplitFails) {
    build_tables(0);
    sev_status = SEV_STATUS_SEV | SEV_STATUS_ES;
    // The failure comes back as false without a halt, which leaves the stop to the caller.
    EXPECT_FALSE(setup_boot_ghcb());
    EXPECT_EQ(ghcb_in_use, nullptr);
}

TEST_F(BootGhcbTest, AFailedReEncryptionIsReportedWithTheGhcbStillInUse) {
    // The page was never split (no page left for it now): re-encryption
    // fails, and the message needs the GHCB for its port output.
    build_tables(0);
    sev_status = SEV_STATUS_SEV | SEV_STATUS_ES;
    // The release checks for RDRAND as well, so it must be present for the run to reach the
    // re-encryption.
    give_rdrand(true);
    ghcb_in_use = early_ghcb_page;
    EXPECT_TRUE(halts([] { release_boot_ghcb(); }));
    EXPECT_NE(printed().find("Can't map GHCB page encrypted"), std::string::npos);
    EXPECT_EQ(ghcb_in_use, early_ghcb_page);
}

TEST_F(BootGhcbTest, ReleaseWithoutRdrandStops) {
    build_tables(1);
    sev_status = SEV_STATUS_SEV | SEV_STATUS_ES;
    ASSERT_TRUE(setup_boot_ghcb());
    // Taken away only after set-up has succeeded, so the halt can come from the release alone.
    give_rdrand(false);
    EXPECT_TRUE(halts([] { release_boot_ghcb(); }));
    EXPECT_NE(printed().find("RDRAND instruction not supported"), std::string::npos);
}

}  // namespace
