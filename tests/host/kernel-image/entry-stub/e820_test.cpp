// The e820 conversion of the final memory map and the sizing of its extension.
#include <cstring>
#include <memory>
#include <vector>

#include "cc-sim.h"
#include "entry-stub-test.h"
#include "kernel-image/entry-stub/e820.h"
#include "kernel-image/entry-stub/efi-options.h"

namespace {

// Descriptors 48 bytes apart, as firmware with a larger descriptor lays them out.
struct MapBuilder {
    static constexpr UINT64 stride = 48;
    std::vector<UINT8> bytes;
    UINT64 count = 0;
    MapBuilder &add(UINT32 type, UINT64 start, UINT64 pages, UINT64 attribute = 0) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = type;
        d.PhysicalStart = start;
        d.NumberOfPages = pages;
        d.Attribute = attribute;
        bytes.resize((count + 1) * stride, 0xAA);
        memcpy(bytes.data() + count * stride, &d, sizeof d);
        count++;
        return *this;
    }
};

struct E820Test : EntryStubTest {
    // Type-15 memory without a table is accepted at once: a TDX module does it.
    CcSim platform;
    E820Test() { platform.give_tdx_cpuid(); }
    std::unique_ptr<boot_params> params = std::make_unique<boot_params>();
    void SetUp() override { memset(params.get(), 0, sizeof(boot_params)); }
    EFI_STATUS convert(const MapBuilder &map, setup_data *extension = nullptr, UINT64 extension_size = 0) {
        return convert_memory_map_to_e820(params.get(), map.bytes.data(), map.count, MapBuilder::stride, extension,
                                          extension_size);
    }
    // An aligned copy of entry i: the 20-byte entries leave addr and size
    // unaligned, where a test assertion could not take a reference to them.
    struct Entry {
        uint64_t addr, size;
        uint32_t type;
    };
    static Entry aligned(const e820_entry &e) { return {e.addr, e.size, e.type}; }
    Entry entry(int i) const { return aligned(params->e820_table[i]); }
};

TEST_F(E820Test, EveryEfiTypeMapsToItsE820Type) {
    const UINT32 expected[16] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7, 1};
    MapBuilder map;
    // A gap between descriptors keeps each one its own entry.
    for (UINT32 type = 0; type < 16; type++) map.add(type, type * 0x200000ull, 1);
    ASSERT_EQ(convert(map), EFI_SUCCESS);
    ASSERT_EQ(params->e820_entries, 16);
    for (UINT32 type = 0; type < 16; type++) {
        EXPECT_EQ(entry(type).type, expected[type]) << "EFI type " << type;
        EXPECT_EQ(entry(type).addr, type * 0x200000ull);
        EXPECT_EQ(entry(type).size, 0x1000u);
    }
}

TEST_F(E820Test, SoftReservedAttributeTurnsUsableTypesIntoSoftReserved) {
    MapBuilder map;
    const UINT32 usable[] = {EfiLoaderCode, EfiLoaderData, EfiBootServicesCode, EfiBootServicesData,
                             EfiConventionalMemory};
    UINT64 at = 0;
    for (UINT32 type : usable) map.add(type, at += 0x200000, 1, EFI_MEMORY_SP);
    map.add(EfiACPIReclaimMemory, at += 0x200000, 1, EFI_MEMORY_SP);
    map.add(EfiUnacceptedMemoryType, at += 0x200000, 1, EFI_MEMORY_SP);
    ASSERT_EQ(convert(map), EFI_SUCCESS);
    for (int i = 0; i < 5; i++) EXPECT_EQ(entry(i).type, E820_SOFT_RESERVED) << i;
    EXPECT_EQ(entry(5).type, E820_ACPI);
    EXPECT_EQ(entry(6).type, E820_RAM);
}

TEST_F(E820Test, AdjacentRamMergesAndSoftReservedStartsANewEntry) {
    MapBuilder map;
    map.add(EfiConventionalMemory, 0x100000, 0x100)
        .add(EfiBootServicesData, 0x200000, 0x100)
        .add(EfiLoaderData, 0x300000, 0x100, EFI_MEMORY_SP)
        .add(EfiConventionalMemory, 0x400000, 0x100);
    ASSERT_EQ(convert(map), EFI_SUCCESS);
    ASSERT_EQ(params->e820_entries, 3);
    EXPECT_EQ(entry(0).addr, 0x100000u);
    EXPECT_EQ(entry(0).size, 0x200000u);
    EXPECT_EQ(entry(1).type, E820_SOFT_RESERVED);
    EXPECT_EQ(entry(2).type, E820_RAM);

    // With efi=nosoftreserve all four are plain RAM and merge into one.
    memset(params.get(), 0, sizeof(boot_params));
    opt_efi_nosoftreserve = true;
    ASSERT_EQ(convert(map), EFI_SUCCESS);
    ASSERT_EQ(params->e820_entries, 1);
    EXPECT_EQ(entry(0).size, 0x400000u);
    EXPECT_EQ(entry(0).type, E820_RAM);
}

TEST_F(E820Test, GapsKeepEntriesApartAndUnknownTypesLeaveNoTrace) {
    MapBuilder map;
    map.add(EfiConventionalMemory, 0x100000, 0x10)
        .add(EfiConventionalMemory, 0x120000, 0x10)   // gap of 0x10000 before it
        .add(16, 0x130000, 0x10)                      // no entry
        .add(0x70000000, 0x140000, 0x10)              // OEM type: no entry
        .add(EfiConventionalMemory, 0x130000, 0x10);  // continues the entry before the unknown ones
    ASSERT_EQ(convert(map), EFI_SUCCESS);
    ASSERT_EQ(params->e820_entries, 2);
    EXPECT_EQ(entry(1).addr, 0x120000u);
    EXPECT_EQ(entry(1).size, 0x20000u);
}

// n descriptors that cannot merge (alternating types, each adjacent to the next).
static MapBuilder unmergeable(int n) {
    MapBuilder map;
    for (int i = 0; i < n; i++) map.add(i % 2 ? EfiACPIReclaimMemory : EfiConventionalMemory, i * 0x1000ull, 1);
    return map;
}

TEST_F(E820Test, ExactlyOneHundredTwentyEightEntriesNeedNoExtension) {
    ASSERT_EQ(convert(unmergeable(128)), EFI_SUCCESS);
    EXPECT_EQ(params->e820_entries, 128);
    EXPECT_EQ(params->hdr.setup_data, 0u);
}

TEST_F(E820Test, EntriesBeyondTheTableGoToTheExtensionAtTheEndOfTheChain) {
    MapBuilder map = unmergeable(131);
    UINT64 size = e820_extension_size(131);
    std::vector<UINT8> storage(size, 0xEE);
    setup_data *extension = reinterpret_cast<setup_data *>(storage.data());
    setup_data earlier{};  // a node already in the chain (an option ROM)
    params->hdr.setup_data = reinterpret_cast<UINT64>(&earlier);

    ASSERT_EQ(convert(map, extension, size), EFI_SUCCESS);
    EXPECT_EQ(params->e820_entries, 128);
    EXPECT_EQ(earlier.next, reinterpret_cast<UINT64>(extension));
    EXPECT_EQ(extension->next, 0u);
    EXPECT_EQ(extension->type, SETUP_DATA_E820_EXT);
    EXPECT_EQ(extension->len, 3 * sizeof(e820_entry));
    const e820_entry *beyond = reinterpret_cast<const e820_entry *>(extension->data);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(aligned(beyond[i]).addr, (128 + i) * 0x1000ull);
        EXPECT_EQ(aligned(beyond[i]).type, (128 + i) % 2 ? E820_ACPI : E820_RAM);
    }
}

TEST_F(E820Test, AppendCutsALoopingChainAfterItsLastSoundNode) {
    // A loader's chain of two nodes naming each other, or naming a node
    // past any physical address: the new node goes where the walk stopped.
    setup_data a{}, b{}, added{};
    struct Case {
        const char *name;
        uint64_t b_next;
    } cases[] = {{"loop", reinterpret_cast<UINT64>(&a)}, {"wild pointer", 0x5a5a5a5a5a5a5a5aull}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        a = {reinterpret_cast<UINT64>(&b), 7, 0};
        b = {c.b_next, 7, 0};
        params->hdr.setup_data = reinterpret_cast<UINT64>(&a);
        append_setup_data(params.get(), &added);
        if (c.b_next == reinterpret_cast<UINT64>(&a)) {
            // The walk ends at the node bound on b (an even count).
            EXPECT_EQ(a.next, reinterpret_cast<UINT64>(&b));
        }
        EXPECT_EQ(b.next, reinterpret_cast<UINT64>(&added));
        EXPECT_EQ(added.next, 0u);
    }
}

TEST_F(E820Test, MergingJoinsTheLastTableEntryWithWhatWouldStartTheExtension) {
    // The 128th entry is ACPI at 127 × 4 KiB; an adjacent ACPI descriptor merges into it.
    MapBuilder map = unmergeable(128);
    map.add(EfiACPIReclaimMemory, 128 * 0x1000ull, 1);
    ASSERT_EQ(convert(map), EFI_SUCCESS);  // no extension needed, none given
    EXPECT_EQ(params->e820_entries, 128);
    EXPECT_EQ(entry(127).size, 0x2000u);
    EXPECT_EQ(params->hdr.setup_data, 0u);
}

TEST_F(E820Test, A129thEntryWithoutRoomFailsWithBufferTooSmall) {
    MapBuilder map = unmergeable(131);
    EXPECT_EQ(convert(map), EFI_BUFFER_TOO_SMALL);

    // Room for fewer than the three remaining descriptors is refused as well.
    std::vector<UINT8> storage(2 * sizeof(e820_entry) + sizeof(setup_data));
    memset(params.get(), 0, sizeof(boot_params));
    EXPECT_EQ(convert(map, reinterpret_cast<setup_data *>(storage.data()), storage.size()), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(params->hdr.setup_data, 0u);
}

TEST_F(E820Test, ExtensionSizeCoversTheSpareDescriptors) {
    EXPECT_EQ(e820_extension_size(0), 0u);
    EXPECT_EQ(e820_extension_size(96), 0u);
    EXPECT_EQ(e820_extension_size(97), 36u);
    EXPECT_EQ(e820_extension_size(200), 104u * 20 + 16);
}

}  // namespace
