// Confidential-guest detection from CPUID and the SEV status MSR.
#include "boot/confidential-guest.h"
#include "fake-cpu.h"
#include "stub-test.h"

namespace {

// Index under which describe() stores the status value and which the last test looks for in the
// log of MSR reads.
#define MSR_SEV_STATUS 0xC0010131u

// One processor as CPUID shows it. The defaults give an Intel guest under a hypervisor with no
// sign of TDX, SEV or Hyper-V, so a case sets only the fields its outcome depends on. The AMD and
// Intel fields exist side by side whatever the vendor, which lets a case plant evidence that
// belongs to another vendor.
struct CpuModel {
    const char *vendor = "GenuineIntel";
    uint32_t max_basic_leaf = 0x21;
    bool hypervisor = true;
    // AMD
    uint32_t max_extended_leaf = 0x8000001F;
    bool sev_supported = false;
    // Bits 0, 1 and 2 stand for SEV, SEV-ES and SEV-SNP; any one of them is enough.
    uint64_t sev_status = 0;
    // Intel
    const char *tdx_text = "GenuineIntel";  // leaf 0x21 text: not TDX
    // Hyper-V
    bool hyperv = false;
    uint32_t hyperv_max_leaf = 0x4000000C;
    const char *hyperv_vendor = "Microsoft Hv";
    uint32_t privileges = 0x400000;  // isolation, not root
    // Hyper-V reports 2 for SNP and 3 for TDX, and the type must fit the processor vendor.
    uint32_t isolation_type = 0;
};

// Fills the fake with the leaves of the model. It can be called again on the same fake after a
// field changes, but with hyperv false it leaves the 0x4000xxxx leaves as they were.
void describe(FakeCpu &cpu, const CpuModel &m) {
    CpuidResult l0 = {m.max_basic_leaf, 0, 0, 0};
    // Leaf 0 spells its text in the order EBX, EDX, ECX: "Genu", "ineI", "ntel".
    FakeCpu::put_text(&l0.ebx, &l0.edx, &l0.ecx, m.vendor);
    cpu.set(0, l0);
    // Bit 31 of ECX in leaf 1 tells a guest that a hypervisor is present.
    cpu.set(1, {0, 0, m.hypervisor ? 0x80000000u : 0u, 0});
    cpu.set(0x80000000u, {m.max_extended_leaf, 0, 0, 0});
    cpu.set(0x8000001Fu, {m.sev_supported ? 0x2u : 0u, 0, 0, 0});
    cpu.msrs[MSR_SEV_STATUS] = m.sev_status;
    CpuidResult tdx = {};
    FakeCpu::put_text(&tdx.ebx, &tdx.edx, &tdx.ecx, m.tdx_text);
    cpu.set(0x21, tdx);
    if (m.hyperv) {
        CpuidResult hv = {m.hyperv_max_leaf, 0, 0, 0};
        // Unlike the vendor text of leaf 0, the hypervisor text runs EBX, ECX, EDX: "Micr",
        // "osof", "t Hv".
        FakeCpu::put_text(&hv.ebx, &hv.ecx, &hv.edx, m.hyperv_vendor);
        cpu.set(0x40000000u, hv);
        cpu.set(0x40000003u, {0, m.privileges, 0, 0});
        cpu.set(0x4000000Cu, {0, m.isolation_type, 0, 0});
    }
}

struct DetectCase {
    const char *name;
    CpuModel model;
    bool expected;
};

class ConfidentialGuestTest : public StubTest, public ::testing::WithParamInterface<DetectCase> {
  protected:
    FakeCpu fake_cpu;
};

CpuModel amd() {
    CpuModel m;
    m.vendor = "AuthenticAMD";
    return m;
}

DetectCase cases[] = {
    {"bare_metal_amd_with_sev_status",
     [] {
         CpuModel m = amd();
         m.hypervisor = false;
         m.sev_supported = true;
         // 7 sets all three SEV bits, yet without the hypervisor bit the answer stays false.
         m.sev_status = 7;
         return m;
     }(),
     false},
    {"bare_metal_intel_with_tdx_text",
     [] {
         CpuModel m;
         m.hypervisor = false;
         // The four spaces fill the text to the twelve bytes that three registers hold.
         m.tdx_text = "IntelTDX    ";
         return m;
     }(),
     false},
    {"no_basic_leaves",
     [] {
         CpuModel m = amd();
         // With 0 as the highest leaf, leaf 1 and its hypervisor bit may not be relied on, even
         // though the fake still holds them.
         m.max_basic_leaf = 0;
         m.sev_supported = true;
         m.sev_status = 1;
         return m;
     }(),
     false},
    {"amd_sev",
     [] {
         CpuModel m = amd();
         m.sev_supported = true;
         m.sev_status = 1;
         return m;
     }(),
     true},
    {"amd_sev_es",
     [] {
         CpuModel m = amd();
         m.sev_supported = true;
         m.sev_status = 2;
         return m;
     }(),
     true},
    {"amd_sev_snp",
     [] {
         CpuModel m = amd();
         m.sev_supported = true;
         m.sev_status = 4;
         return m;
     }(),
     true},
    {"amd_sev_status_other_bits",
     [] {
         CpuModel m = amd();
         m.sev_supported = true;
         // Bit 3 lies just above the three bits that count.
         m.sev_status = 0x8;
         return m;
     }(),
     false},
    // SEV supported but off: Hyper-V is not asked, even when it says SNP.
    {"amd_sev_off_hyperv_snp_not_asked",
     [] {
         CpuModel m = amd();
         m.sev_supported = true;
         m.hyperv = true;
         m.isolation_type = 2;
         return m;
     }(),
     false},
    {"amd_extended_leaf_too_low",
     [] {
         CpuModel m = amd();
         // One below 0x8000001F, so the SEV leaf is out of range although it is filled in.
         m.max_extended_leaf = 0x8000001E;
         m.sev_supported = true;
         m.sev_status = 1;
         return m;
     }(),
     false},
    {"amd_no_sev_hyperv_snp",
     [] {
         CpuModel m = amd();
         m.hyperv = true;
         m.isolation_type = 2;
         return m;
     }(),
     true},
    {"amd_no_sev_hyperv_tdx_type",
     [] {
         CpuModel m = amd();
         m.hyperv = true;
         // The TDX type on an AMD processor is a mismatch and does not count.
         m.isolation_type = 3;
         return m;
     }(),
     false},
    {"intel_tdx",
     [] {
         CpuModel m;
         m.tdx_text = "IntelTDX    ";
         return m;
     }(),
     true},
    {"intel_max_leaf_0x20_even_under_hyperv",
     [] {
         CpuModel m;
         m.max_basic_leaf = 0x20;
         m.tdx_text = "IntelTDX    ";
         m.hyperv = true;
         m.isolation_type = 3;
         return m;
     }(),
     false},
    {"intel_hyperv_tdx",
     [] {
         CpuModel m;
         m.hyperv = true;
         m.isolation_type = 3;
         return m;
     }(),
     true},
    {"intel_hyperv_snp_type",
     [] {
         CpuModel m;
         m.hyperv = true;
         m.isolation_type = 2;
         return m;
     }(),
     false},
    {"hyperv_max_leaf_0x40000004",
     [] {
         CpuModel m;
         m.hyperv = true;
         m.hyperv_max_leaf = 0x40000004;
         m.isolation_type = 3;
         return m;
     }(),
     false},
    {"hyperv_max_leaf_above_range",
     [] {
         CpuModel m;
         m.hyperv = true;
         // Larger than the needed 0x4000000C but still refused, so the reported maximum is checked
         // from above as well.
         m.hyperv_max_leaf = 0x40010000;
         m.isolation_type = 3;
         return m;
     }(),
     false},
    {"hyperv_other_vendor",
     [] {
         CpuModel m;
         m.hyperv = true;
         m.hyperv_vendor = "KVMKVMKVM\0\0\0";
         m.isolation_type = 3;
         return m;
     }(),
     false},
    {"hyperv_root_partition",
     [] {
         CpuModel m;
         m.hyperv = true;
         // 0x400000 is the isolation bit and 0x1000 marks the root partition, which is no guest
         // even with isolation set.
         m.privileges = 0x401000;
         m.isolation_type = 3;
         return m;
     }(),
     false},
    {"hyperv_no_isolation_privilege",
     [] {
         CpuModel m;
         m.hyperv = true;
         m.privileges = 0;
         m.isolation_type = 3;
         return m;
     }(),
     false},
    {"hyperv_isolation_high_bits_ignored",
     [] {
         CpuModel m;
         m.hyperv = true;
         // Only the low four bits hold the type: 0xF3 & 0xF is 3, TDX.
         m.isolation_type = 0xF3;
         return m;
     }(),
     true},
    {"other_vendor",
     [] {
         CpuModel m;
         m.vendor = "KVMKVMKVM\0\0\0";
         m.tdx_text = "IntelTDX    ";
         m.sev_supported = true;
         m.sev_status = 1;
         return m;
     }(),
     false},
};

TEST_P(ConfidentialGuestTest, Detection) {
    describe(fake_cpu, GetParam().model);
    EXPECT_EQ(confidential_guest_detect(), GetParam().expected);
}

// The case names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConfidentialGuestTest, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

class DetectionTest : public StubTest {
  protected:
    FakeCpu fake_cpu;
};

TEST_F(DetectionTest, SevStatusMsrReadOnlyWhenSevIsSupported) {
    CpuModel m = amd();
    describe(fake_cpu, m);
    EXPECT_FALSE(confidential_guest_detect());
    EXPECT_TRUE(fake_cpu.msr_reads.empty());

    m.sev_supported = true;
    describe(fake_cpu, m);
    EXPECT_FALSE(confidential_guest_detect());
    // The read log is not cleared between the two halves, so a size of 1 also confirms that the
    // first call read nothing.
    ASSERT_EQ(fake_cpu.msr_reads.size(), 1u);
    EXPECT_EQ(fake_cpu.msr_reads[0], MSR_SEV_STATUS);
}

TEST_F(DetectionTest, HostDefaultProcessorIsNotAConfidentialGuest) {
    // Replaces the fake of the fixture, so none of the modelled leaves has a say in the answer.
    cpu = &cpu_native;
    EXPECT_FALSE(confidential_guest_detect());
}

}  // namespace
