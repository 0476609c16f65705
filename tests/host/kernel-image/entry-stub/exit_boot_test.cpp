// The exit step of the main flow: efi_info, alt_mem_k, the e820 table and the
// extension allocated before boot services end.
#include <cstring>
#include <memory>

#include "entry-stub-test.h"
#include "hw-models.h"
#include "kernel-image/core/console.h"
#include "kernel-image/core/port-io.h"
#include "kernel-image/entry-stub/e820.h"
#include "kernel-image/entry-stub/exit-boot.h"
#include "kernel-image/entry-stub/memory-map.h"

namespace {

struct ExitBootTest : EntryStubTest {
    std::unique_ptr<boot_params> params = std::make_unique<boot_params>();
    ExitBootTest() { memset(params.get(), 0, sizeof(boot_params)); }
    // Live loader-data pool blocks of `size` bytes.
    size_t live_loader_data(UINTN size) {
        size_t n = 0;
        for (const auto &b : fw.memory.live_pool()) n += b.type == EfiLoaderData && b.size == size;
        return n;
    }
};

TEST_F(ExitBootTest, PublishesTheFinalMapAndConvertsIt) {
    ASSERT_EQ(exit_boot(params.get(), fw.image_handle), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited);
    EXPECT_EQ(params->alt_mem_k, 0x8000u);

    auto *table = static_cast<boot_memmap_table *>(fw.config_table(BOOT_MEMMAP_TABLE_GUID));
    ASSERT_NE(table, nullptr);
    const efi_info_block &efi = params->efi_info;
    EXPECT_EQ(memcmp(&efi.efi_loader_signature, "EL64", 4), 0);
    EXPECT_EQ((UINT64)efi.efi_memmap | (UINT64)efi.efi_memmap_hi << 32, reinterpret_cast<UINT64>(table->descriptors));
    EXPECT_EQ(efi.efi_memmap_size, table->MemoryMapSize);

    // Every usable byte of the published map is RAM in the e820 table, and
    // the entries follow the map's order.
    UINT64 usable = 0, ram = 0;
    for (UINT64 i = 0; i < memmap_descriptor_count(table); i++)
        if (e820_type_of(memmap_descriptor(table, i)) == E820_RAM)
            usable += memmap_descriptor(table, i)->NumberOfPages * EFI_PAGE_SIZE;
    ASSERT_GT(params->e820_entries, 0);
    for (int i = 0; i < params->e820_entries; i++) {
        if (params->e820_table[i].type == E820_RAM) ram += params->e820_table[i].size;
        // Values, not references: the 20-byte entries leave addr unaligned.
        if (i) EXPECT_GT(UINT64{params->e820_table[i].addr}, UINT64{params->e820_table[i - 1].addr});
    }
    EXPECT_EQ(ram, usable);

    // Only the published map is left of the stub's pool.
    EXPECT_EQ(fw.memory.live_pool_count(), 1u);
    EXPECT_EQ(params->hdr.setup_data, 0u);
}

TEST_F(ExitBootTest, NinetySixDescriptorsNeedNoExtension) {
    grow_fake_map_to(fw, 96);
    ASSERT_EQ(exit_boot(params.get(), fw.image_handle), EFI_SUCCESS);
    EXPECT_EQ(fw.memory.live_pool_count(), 1u);
}

TEST_F(ExitBootTest, NinetySevenDescriptorsAllocateARoomForOneMoreEntry) {
    grow_fake_map_to(fw, 97);
    ASSERT_EQ(exit_boot(params.get(), fw.image_handle), EFI_SUCCESS);
    // Allocated in advance; not needed by a map of 97 entries, so it stays empty and unlinked.
    EXPECT_EQ(live_loader_data(36), 1u);
    EXPECT_EQ(params->hdr.setup_data, 0u);
}

TEST_F(ExitBootTest, EntriesBeyondTheTableAreLinkedAsAnExtension) {
    grow_fake_map_to(fw, 150);
    UINT64 descriptors = fake_map_descriptors(fw);
    ASSERT_EQ(exit_boot(params.get(), fw.image_handle), EFI_SUCCESS);
    EXPECT_EQ(params->e820_entries, 128);
    auto *extension = reinterpret_cast<setup_data *>(params->hdr.setup_data);
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->type, SETUP_DATA_E820_EXT);
    EXPECT_EQ(extension->next, 0u);
    EXPECT_GT(extension->len, 0u);
    EXPECT_EQ(extension->len % 20, 0u);
    EXPECT_EQ(live_loader_data(e820_extension_size(descriptors)), 1u);
}

TEST_F(ExitBootTest, FailuresBeforeTheExitFreeWhatTheStepAllocated) {
    grow_fake_map_to(fw, 97);
    // No pool for the extension: the pre-exit map is freed as well.
    fw.memory.fault = [](const fakefw::AllocationRequest &r) {
        return r.pool && r.memory_type == EfiLoaderData && r.size == 36 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    };
    EXPECT_EQ(exit_boot(params.get(), fw.image_handle), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.memory.live_pool_count(), 0u);
    EXPECT_FALSE(fw.boot_services_exited);
}

TEST_F(ExitBootTest, AfterARefusedExitNothingIsFreed) {
    // ExitBootServices refused twice: its status, and after the first
    // refusal only the map is read again and the exit tried once more. The
    // extension stays allocated: boot services may be shutting down.
    grow_fake_map_to(fw, 97);
    fw.exit_boot_services_failures = 2;
    EXPECT_EQ(exit_boot(params.get(), fw.image_handle), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(fw.boot_services_exited);
    EXPECT_EQ(live_loader_data(36), 1u);
    EXPECT_EQ(fw.calls_after_failed_exit, (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
}

TEST_F(ExitBootTest, APreExitMapFailureEndsTheStep) {
    GetMemoryMapTap tap;
    tap.before_call = [](int call) { return call == 1 ? EFI_DEVICE_ERROR : EFI_SUCCESS; };
    tap.install(fw);
    EXPECT_EQ(exit_boot(params.get(), fw.image_handle), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.exit_boot_services_calls, 0u);
}

TEST_F(ExitBootTest, AConversionFailureAfterTheExitHaltsInsteadOfReturning) {
    // The map grows by 40 descriptors after the pre-exit read (which saw 96
    // and so allocated no extension): the final map needs 136 entries.
    grow_fake_map_to(fw, 96);
    GetMemoryMapTap tap;
    fakefw::FakeFirmware *firmware = &fw;
    tap.before_call = [firmware](int call) {
        if (call == 3) add_reserved_entries(*firmware, 40);
        return EFI_SUCCESS;
    };
    tap.install(fw);
    // The early serial console that the command line names carries the
    // report: the firmware's console is gone.
    std::string line = "earlyprintk=serial,ttyS0,115200";
    params->hdr.cmd_line_ptr = (uint32_t)(uintptr_t)line.c_str();
    params->ext_cmd_line_ptr = (uint32_t)((uintptr_t)line.c_str() >> 32);
    HardwareModels hw;
    hw.install();
    EFI_STATUS status = EFI_SUCCESS;
    EXPECT_HALT(status = exit_boot(params.get(), fw.image_handle), "processor halted");
    EXPECT_TRUE(fw.boot_services_exited);
    EXPECT_EQ(status, EFI_SUCCESS) << "returned instead of halting";
    EXPECT_EQ(hw.uart.transmitted,
              "EFI stub: ERROR: exit_boot() failed!\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n");
    EXPECT_EQ(hw.uart.divisor(), 1u);
    EXPECT_EQ(console(), "");
    port_io = {};
    early_console = {};
    boot_params_ptr = nullptr;
}

}  // namespace
