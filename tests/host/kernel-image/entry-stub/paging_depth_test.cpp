// The firmware path's paging-depth change: the trampoline pages prepared
// below 4 GiB before the exit, and the switch after it, against the core's
// processor model.
#include <cstring>
#include <vector>

#include "efi/protocol/memory-attribute.h"
#include "entry-stub-test.h"
#include "kernel-image/core/cc/sev.h"
#include "kernel-image/core/cpu-host.h"
#include "kernel-image/core/paging-switch.h"
#include "kernel-image/core/physical-memory-host.h"
#include "kernel-image/entry-stub/efi-globals.h"
#include "kernel-image/entry-stub/efi-options.h"
#include "kernel-image/entry-stub/firmware-call.h"
#include "kernel-image/entry-stub/paging-depth.h"

namespace {

// The bit in ECX of CPUID leaf 7, subleaf 0, by which the processor offers five-level paging.
// CR4_LA57 is a different thing: the control-register bit that tells whether five-level paging is
// active now. The tests set the two separately.
constexpr uint32_t LA57_BIT = 1u << 16;

struct AttributeCall {
    char op;
    UINT64 base, length, attributes;
};
// Both recorders append here, so the order of the entries is the order of the calls. It has to
// live outside the fixture because the recorders are plain EFI callbacks with no pointer to the
// running test; the fixture's constructor empties it.
std::vector<AttributeCall> attribute_calls;

EFI_STATUS EFIAPI record_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                             UINT64 attributes) {
    attribute_calls.push_back({'S', base, length, attributes});
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI record_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                               UINT64 attributes) {
    attribute_calls.push_back({'C', base, length, attributes});
    return EFI_SUCCESS;
}

struct PagingDepthTest : EntryStubTest {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL attribute{};
    // One page of 512 eight-byte entries. The page alignment leaves the low 12 bits of the address
    // zero, so flags such as 0x63 can be OR-ed into an entry or into CR3 and masked off again
    // without losing address bits.
    alignas(4096) uint64_t firmware_top[512] = {};
    alignas(4096) uint64_t first_level4[512] = {};
    // Static because the trampoline hook is a lambda without captures and cannot reach the fixture
    // object. Values would therefore survive from one test to the next if the constructor did not
    // reset them.
    static inline uint64_t called_code, called_table;
    static inline std::vector<uint64_t> table_seen;

    // The processor model is the core's global: put back what the test found,
    // so that the tests after it in the same run see no paging-depth offer.
    host_cpu_model found_cpu = host_cpu;

    // found_cpu has a default initializer, so the model is copied before this body resets it.
    // Moving the copy below host_cpu_reset would make the destructor restore the wrong state.
    PagingDepthTest() {
        host_cpu_reset();
        encryption_mask = 0;
        attribute_calls.clear();
        called_code = called_table = 0;
        table_seen.clear();
        // Stands in for the jump into the trampoline. It copies the whole top-level table at the
        // moment of the switch, so the tests can check what the processor would have walked.
        host_cpu.trampoline_hook = [](uint64_t code, uint64_t table) {
            called_code = code;
            called_table = table;
            const uint64_t *entries = (const uint64_t *)(uintptr_t)table;
            table_seen.assign(entries, entries + 512);
        };
    }
    ~PagingDepthTest() override {
        encryption_mask = 0;
        host_cpu = found_cpu;
    }
    // max_leaf goes into leaf 0 as the highest leaf the processor answers. With 6 there, the LA57
    // bit is still planted in leaf 7, so only code that checks the maximum first will turn the
    // offer down.
    void offer_la57(bool la57, uint32_t max_leaf = 7) {
        host_cpu_set_leaf(0, 0, {max_leaf, 0, 0, 0});
        host_cpu_set_leaf(7, 0, {0, 0, la57 ? LA57_BIT : 0, 0});
    }
    const uint8_t *page() const { return (const uint8_t *)(uintptr_t)trampoline_page; }
};

TEST_F(PagingDepthTest, NoTrampolineWithoutFiveLevelPagingOrOn32BitFirmware) {
    struct Case {
        const char *name;
        bool la57;
        uint32_t max_leaf;
        bool native;
    } cases[] = {
        {"no LA57", false, 7, true},
        {"leaf 7 not there", true, 6, true},
        {"32-bit firmware", true, 7, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host_cpu_reset();
        offer_la57(c.la57, c.max_leaf);
        firmware_is_native = c.native;
        // No trampoline is a normal outcome here, so setup reports success, and the page count
        // shows that it did not allocate and leave pages behind.
        size_t before = fw.memory.live_page_count();
        EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
        EXPECT_EQ(trampoline_page, 0u);
        EXPECT_EQ(fw.memory.live_page_count(), before);
    }
    // Undoes the last row's setting. The processor still offers LA57, CR4 is clear and no5lvl is
    // off, so all the inputs ask for a switch to five levels and just the zero trampoline_page
    // holds it back.
    firmware_is_native = 1;
    opt_no5lvl = false;
    host_cpu.cr4 = 0;
    toggle_paging_depth();
    EXPECT_EQ(host_cpu.trampoline_calls, 0u) << "nothing to switch with";
}

TEST_F(PagingDepthTest, TrampolinePagesBelowFourGiB) {
    offer_la57(true);
    memory_attribute_protocol = &attribute;
    attribute.SetMemoryAttributes = record_set;
    attribute.ClearMemoryAttributes = record_clear;
    uint64_t limit = 0;
    // Runs on an allocation request and lets it through by returning success. For a page request,
    // the address field holds the highest address allowed, which must be the last byte below 4
    // GiB.
    fw.memory.fault = [&](const fakefw::AllocationRequest &r) -> EFI_STATUS {
        if (!r.pool) limit = r.address;
        return EFI_SUCCESS;
    };
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    ASSERT_NE(trampoline_page, 0u);
    EXPECT_EQ(limit, 0xffffffffu);
    EXPECT_EQ(trampoline_page % 4096, 0u);

    // The template with its far jump made absolute, then 0x90 to the end of the page.
    uint32_t jump, template_jump;
    std::memcpy(&jump, page() + paging_trampoline_patch_offset, 4);
    std::memcpy(&template_jump, paging_trampoline + paging_trampoline_patch_offset, 4);
    // The template's operand is an offset from the start of the page, so the page's address is
    // added to it: an operand of 0x50 in a page at 0x7f000000 would become 0x7f000050. 32 bits are
    // enough because the page lies below 4 GiB.
    EXPECT_EQ(jump, template_jump + (uint32_t)trampoline_page);
    EXPECT_EQ(std::memcmp(page(), paging_trampoline, paging_trampoline_patch_offset), 0);
    for (int i = paging_trampoline_length; i < 4096; i++) ASSERT_EQ(page()[i], 0x90) << i;

    // The code page becomes read-only and executable.
    ASSERT_EQ(attribute_calls.size(), 2u);
    // Set comes before clear, so the page is not writable and executable at the same time. The
    // length of 4096 leaves out the second page, which must stay writable for the page table.
    EXPECT_EQ(attribute_calls[0].op, 'S');
    EXPECT_EQ(attribute_calls[0].base, trampoline_page);
    EXPECT_EQ(attribute_calls[0].length, 4096u);
    EXPECT_EQ(attribute_calls[1].op, 'C');
    EXPECT_EQ(attribute_calls[1].attributes, EFI_MEMORY_XP);
}

TEST_F(PagingDepthTest, AFailedAllocationIsReturned) {
    offer_la57(true);
    // Fails page requests but not pool requests, so the error can only come from the trampoline's
    // pages. trampoline_page must stay 0, the value that makes toggle_paging_depth do nothing.
    fw.memory.fault = [](const fakefw::AllocationRequest &r) -> EFI_STATUS {
        return r.pool ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
    };
    EXPECT_EQ(efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(trampoline_page, 0u);
}

struct ToggleCase {
    const char *name;
    bool five_level_active, no5lvl;
    bool switches;
};

// A switch is due exactly when five_level_active equals no5lvl: both false means five levels are
// wanted but not active, both true means they are active but refused. One setup call serves all
// four rows, so the call counter is cleared for each.
TEST_F(PagingDepthTest, SwitchOnlyWhenTheDepthDiffers) {
    offer_la57(true);
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    const ToggleCase cases[] = {
        {"4-level, 5-level wanted", false, false, true},
        {"4-level, no5lvl", false, true, false},
        {"5-level, no5lvl", true, true, true},
        {"5-level, kept", true, false, false},
    };
    for (const ToggleCase &c : cases) {
        SCOPED_TRACE(c.name);
        host_cpu.trampoline_calls = 0;
        host_cpu.cr4 = c.five_level_active ? CR4_LA57 : 0;
        firmware_top[0] = (uint64_t)(uintptr_t)first_level4 | 0x63;
        host_cpu.cr3 = (uint64_t)(uintptr_t)firmware_top;
        opt_no5lvl = c.no5lvl;
        toggle_paging_depth();
        EXPECT_EQ(host_cpu.trampoline_calls, c.switches ? 1u : 0u);
        EXPECT_EQ((host_cpu.cr4 & CR4_LA57) != 0, !c.no5lvl);
        if (!c.switches) continue;
        EXPECT_EQ(called_code, trampoline_page);
        // A GDT limit is the offset of the last valid byte: three descriptors of 8 bytes give 24 -
        // 1 = 0x17. After the null entry come a 32-bit and a 64-bit code segment, since LA57
        // cannot change while long mode is active and the trampoline has to leave it and return.
        EXPECT_EQ(host_cpu.gdt_limit, 0x17);
        const uint64_t *gdt = (const uint64_t *)(uintptr_t)host_cpu.gdt_base;
        EXPECT_EQ(gdt[0], 0u);
        EXPECT_EQ(gdt[1], 0x00cf9b000000ffffull);
        EXPECT_EQ(gdt[2], 0x00af9b000000ffffull);
    }
}

TEST_F(PagingDepthTest, GoingToFiveLevelNestsTheFirmwareHierarchy) {
    offer_la57(true);
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    encryption_mask = 1ull << 51;
    // The encryption bit and the low flag bits must not reach the new entry: firmware_top | 1<<51
    // | 0x18 in CR3 has to come out as firmware_top | 0x67.
    host_cpu.cr3 = (uint64_t)(uintptr_t)firmware_top | encryption_mask | 0x18;
    // Without this fill, a page that happened to be zero would hide a missing clear. Entry 0
    // carries the old hierarchy with its 256 TiB, and stale bytes in the other 511 entries would
    // be taken for mappings.
    std::memset((void *)(uintptr_t)(trampoline_page + 4096), 0xee, 4096);  // whatever lay there
    toggle_paging_depth();
    EXPECT_EQ(called_table, trampoline_page + 4096);
    ASSERT_EQ(table_seen.size(), 512u);
    EXPECT_EQ(table_seen[0], (uint64_t)(uintptr_t)firmware_top | 0x67);
    for (int i = 1; i < 512; i++) ASSERT_EQ(table_seen[i], 0u) << i;
}

TEST_F(PagingDepthTest, GoingToFourLevelMovesAHighTableBelowFourGiB) {
    offer_la57(true);
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    opt_no5lvl = true;
    host_cpu.cr4 = CR4_LA57;
    encryption_mask = 1ull << 47;
    // Gives each entry its own value, for example 0x800000e3 for entry 2, so a partial or shifted
    // copy fails the comparison.
    for (int i = 0; i < 512; i++) first_level4[i] = 0x40000000ull * i | 0xe3;
    // A precondition of the test: a table already below 4 GiB would be used where it is, and the
    // copy would not be exercised. The copy is needed because 32-bit code can load only 32 bits
    // into CR3.
    ASSERT_GT((uint64_t)(uintptr_t)first_level4, 0xffffffffull) << "the host's tables lie above 4 GiB";
    firmware_top[0] = (uint64_t)(uintptr_t)first_level4 | encryption_mask | 0x63;
    host_cpu.cr3 = (uint64_t)(uintptr_t)firmware_top;
    toggle_paging_depth();
    EXPECT_EQ(called_table, trampoline_page + 4096);
    EXPECT_EQ(std::memcmp(table_seen.data(), first_level4, 4096), 0);
}

TEST_F(PagingDepthTest, GoingToFourLevelUsesALowTableInPlace) {
    offer_la57(true);
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    opt_no5lvl = true;
    host_cpu.cr4 = CR4_LA57;
    // A firmware hierarchy in the first MiB: the core's low-memory model.
    std::memset(host_low_memory, 0, 0x30000);
    // Offsets in host_low_memory are physical addresses: CR3 names the five-level table at
    // 0x10000, whose first entry names the four-level table at 0x20000. With the flags 0x63
    // removed, 0x20000 itself must reach the trampoline, not the spare page.
    uint64_t entry = 0x20000 | 0x63;
    std::memcpy(host_low_memory + 0x10000, &entry, 8);
    host_cpu.cr3 = 0x10000;
    toggle_paging_depth();
    EXPECT_EQ(called_table, 0x20000u);
}

}  // namespace
