// Making the kernel's code ranges executable through the memory attribute
// protocol or the DXE services.
#include <vector>

#include "efi/protocol/dxe-services.h"
#include "efi/protocol/memory-attribute.h"
#include "entry-stub-test.h"
#include "kernel-image/entry-stub/code-protect.h"
#include "kernel-image/entry-stub/efi-globals.h"

namespace {

// Checks unprotect_code_range against recording fakes of the two firmware interfaces it can use.
// The firmware callbacks take no context argument for a fake, so they find their state through
// attribute_fake and dxe_fake, which the fixture's constructor points at its own members. A test
// chooses the route by setting memory_attribute_protocol or dxe_services, then compares the
// recorded calls, the status and the console text. With both set the protocol wins; its failures
// are returned, while failures on the DXE route only warn.
struct AttributeCall {
    char op;  // 'S' set, 'C' clear
    UINT64 base, length, attributes;
};

// Both operations record into one list, so a test can check their order as well as their
// arguments.
struct FakeMemoryAttribute {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;
    EFI_STATUS set_status = EFI_SUCCESS, clear_status = EFI_SUCCESS;
    std::vector<AttributeCall> calls;
};
FakeMemoryAttribute *attribute_fake;

EFI_STATUS EFIAPI fake_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                           UINT64 attributes) {
    EXPECT_EQ(self, &attribute_fake->protocol);
    attribute_fake->calls.push_back({'S', base, length, attributes});
    return attribute_fake->set_status;
}
EFI_STATUS EFIAPI fake_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                             UINT64 attributes) {
    attribute_fake->calls.push_back({'C', base, length, attributes});
    return attribute_fake->clear_status;
}

struct SetSpaceCall {
    UINT64 base, length, attributes;
};

struct FakeDxe {
    EFI_DXE_SERVICES table{};
    std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> space;
    EFI_STATUS set_status = EFI_SUCCESS;
    std::vector<UINT64> lookups;
    std::vector<SetSpaceCall> sets;
};
FakeDxe *dxe_fake;

// The first matching descriptor wins, so entries should not overlap. One of length 0 matches any
// address from its base up, which lets a test offer a piece that cannot move the walk forward.
EFI_STATUS EFIAPI fake_get_descriptor(EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *out) {
    dxe_fake->lookups.push_back(address);
    // Turns an endless walk into a test failure; EFI_NOT_FOUND then makes the caller stop.
    if (dxe_fake->lookups.size() > 64) {
        ADD_FAILURE() << "descriptor walk does not end";
        return EFI_NOT_FOUND;
    }
    for (const auto &d : dxe_fake->space)
        if (address >= d.BaseAddress && (address < d.BaseAddress + d.Length || d.Length == 0)) {
            *out = d;
            return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI fake_set_space(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
    dxe_fake->sets.push_back({base, length, attributes});
    return dxe_fake->set_status;
}

struct CodeProtectTest : EntryStubTest {
    FakeMemoryAttribute attribute;
    FakeDxe dxe;
    // Wires up the fakes but leaves both service pointers alone, since setting one is how a test
    // picks its route.
    CodeProtectTest() {
        attribute_fake = &attribute;
        attribute.protocol.SetMemoryAttributes = fake_set;
        attribute.protocol.ClearMemoryAttributes = fake_clear;
        dxe_fake = &dxe;
        dxe.table.Hdr.Signature = EFI_DXE_SERVICES_SIGNATURE;
        dxe.table.GetMemorySpaceDescriptor = fake_get_descriptor;
        dxe.table.SetMemorySpaceAttributes = fake_set_space;
    }
    void add_space(UINT64 base, UINT64 length, EFI_GCD_MEMORY_TYPE type, UINT64 attributes) {
        EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
        d.BaseAddress = base;
        d.Length = length;
        d.GcdMemoryType = type;
        d.Attributes = attributes;
        dxe.space.push_back(d);
    }
};

TEST_F(CodeProtectTest, AttributeProtocolMakesTheWholePagesReadOnlyAndExecutable) {
    memory_attribute_protocol = &attribute.protocol;
    dxe_services = &dxe.table;  // not used while the protocol exists
    // The start rounds down to 0x1000000 and the end, 0x1002123, rounds up to 0x1003000, which
    // gives the length 0x3000.
    ASSERT_EQ(unprotect_code_range(0x1000123, 0x2000), EFI_SUCCESS);
    ASSERT_EQ(attribute.calls.size(), 2u);
    EXPECT_EQ(attribute.calls[0].op, 'S');
    EXPECT_EQ(attribute.calls[0].base, 0x1000000u);
    EXPECT_EQ(attribute.calls[0].length, 0x3000u);
    EXPECT_EQ(attribute.calls[0].attributes, EFI_MEMORY_RO);
    // Write access goes before execution is allowed, so the pages are at no point both writable
    // and executable.
    EXPECT_EQ(attribute.calls[1].op, 'C');
    EXPECT_EQ(attribute.calls[1].length, 0x3000u);
    EXPECT_EQ(attribute.calls[1].attributes, EFI_MEMORY_XP);
    EXPECT_TRUE(dxe.lookups.empty());
    EXPECT_EQ(console(), "");
}

TEST_F(CodeProtectTest, AttributeProtocolFailuresAreReturnedWithAWarning) {
    memory_attribute_protocol = &attribute.protocol;
    attribute.set_status = EFI_ACCESS_DENIED;
    EXPECT_EQ(unprotect_code_range(0x1000000, 0x1000), EFI_ACCESS_DENIED);
    // A failed set ends the attempt: clearing XP anyway would leave the range writable and
    // executable.
    EXPECT_EQ(attribute.calls.size(), 1u);
    EXPECT_EQ(console(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");

    fw.con_out.clear_capture();
    attribute.set_status = EFI_SUCCESS;
    attribute.clear_status = EFI_UNSUPPORTED;
    EXPECT_EQ(unprotect_code_range(0x1000000, 0x1000), EFI_UNSUPPORTED);
    EXPECT_EQ(console(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

TEST_F(CodeProtectTest, DxeServicesClearProtectionOfSystemMemoryPieces) {
    dxe_services = &dxe.table;
    add_space(0, 16 * MiB, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB);
    add_space(16 * MiB, 4 * MiB, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB | EFI_MEMORY_XP);
    add_space(20 * MiB, 4 * MiB, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_XP);
    add_space(24 * MiB, 8 * MiB, EfiGcdMemoryTypeMoreReliable, EFI_MEMORY_RO);
    // The range ends at 27 MiB + 0x123, so it touches all four pieces. The first has no protection
    // to clear and the third is not system memory, though it has XP set; only the second and
    // fourth are changed.
    ASSERT_EQ(unprotect_code_range(15 * MiB + 0x123, 12 * MiB), EFI_SUCCESS);
    // The first lookup uses the start as given; each later one uses the end of the descriptor
    // before it.
    EXPECT_EQ(dxe.lookups, (std::vector<UINT64>{15 * MiB + 0x123, 16 * MiB, 20 * MiB, 24 * MiB}));
    ASSERT_EQ(dxe.sets.size(), 2u);
    EXPECT_EQ(dxe.sets[0].base, 16 * MiB);
    EXPECT_EQ(dxe.sets[0].length, 4 * MiB);
    // Only the protection bits are dropped; the cache attribute stays.
    EXPECT_EQ(dxe.sets[0].attributes, EFI_MEMORY_WB);
    EXPECT_EQ(dxe.sets[1].base, 24 * MiB);
    // The piece runs to 32 MiB but is clipped to the rounded end, 27 MiB + 0x1000, less its base
    // of 24 MiB.
    EXPECT_EQ(dxe.sets[1].length, 3 * MiB + 0x1000);  // up to the end of the last page of the range
}

TEST_F(CodeProtectTest, DxeFailuresOnlyWarnAndEndTheWalk) {
    dxe_services = &dxe.table;
    add_space(16 * MiB, 4 * MiB, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP);
    add_space(20 * MiB, 4 * MiB, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP);
    dxe.set_status = EFI_DEVICE_ERROR;
    // The first piece fails, so the second is never tried, and the caller still gets success. The
    // warning names that piece alone, 16 MiB to 20 MiB.
    EXPECT_EQ(unprotect_code_range(16 * MiB, 8 * MiB), EFI_SUCCESS);
    EXPECT_EQ(dxe.sets.size(), 1u);
    EXPECT_EQ(console(),
              "EFI stub: WARNING: Unable to unprotect memory range [01000000,01400000]: 8000000000000007\r\n");

    // No descriptor for an address: the walk stops quietly.
    dxe.space.clear();
    // The fake's record is cumulative, so it is emptied before the second walk is counted.
    dxe.lookups.clear();
    EXPECT_EQ(unprotect_code_range(16 * MiB, 8 * MiB), EFI_SUCCESS);
    EXPECT_EQ(dxe.lookups.size(), 1u);
}

TEST_F(CodeProtectTest, DxeDescriptorOfLengthZeroEndsTheWalk) {
    dxe_services = &dxe.table;
    // The next address would be base plus 0, the same one again; a single lookup shows that the
    // walk stops instead of repeating it.
    add_space(16 * MiB, 0, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP);
    EXPECT_EQ(unprotect_code_range(16 * MiB, 8 * MiB), EFI_SUCCESS);
    EXPECT_EQ(dxe.lookups.size(), 1u);
}

TEST_F(CodeProtectTest, NeitherServiceMeansNothingToDo) {
    // Having no interface to call counts as success, so the caller can carry on.
    EXPECT_EQ(unprotect_code_range(16 * MiB, 8 * MiB), EFI_SUCCESS);
    EXPECT_TRUE(attribute.calls.empty());
    EXPECT_TRUE(dxe.lookups.empty());
}

}  // namespace
