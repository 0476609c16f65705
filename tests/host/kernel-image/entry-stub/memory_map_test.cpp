// The memory-map buffer, the exit from boot services with its retry and the
// efi_info record.
#include <memory>

#include "entry-stub-test.h"
#include "kernel-image/entry-stub/efi-options.h"
#include "kernel-image/entry-stub/exit-boot.h"
#include "kernel-image/entry-stub/memory-map.h"

namespace {

using MemoryMapTest = EntryStubTest;

// Returns a pointer to one static copy, which the next successful lookup overwrites. Null means
// that no live block starts at this address.
const fakefw::PoolBlock *pool_block(fakefw::FakeFirmware &fw, const void *address) {
    static fakefw::PoolBlock found;
    for (const auto &b : fw.memory.live_pool())
        if (b.address == address) return &(found = b);
    return nullptr;
}

TEST_F(MemoryMapTest, FetchFillsTheHeaderAndLeavesRoomForThirtyTwoMore) {
    // Counted before the fetch, because the fetch's own allocation can change the map.
    UINT64 descriptors = fake_map_descriptors(fw);
    boot_memmap_table *map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
    ASSERT_NE(map, nullptr);
    // The fake's descriptors are larger than the 40-byte EFI_MEMORY_DESCRIPTOR, so the map must be
    // stepped through by DescriptorSize and not by sizeof.
    EXPECT_EQ(map->DescriptorSize, 48u);
    EXPECT_EQ(map->DescriptorVersion, 1u);
    EXPECT_EQ(map->Reserved, 0u);
    EXPECT_EQ(map->MemoryMapSize, descriptors * 48);
    // Ten descriptors, for example, would give a map of 480 bytes in a buffer of 42 * 48 = 2016.
    // The spare room takes entries added after the size query, by this allocation or before a
    // later read into the same buffer.
    EXPECT_EQ(map->BufferSize, (descriptors + 32) * 48);
    EXPECT_EQ(map->MapKey, fw.memory.map_key());
    EXPECT_EQ(memmap_descriptor(map, 0)->Type, EfiConventionalMemory);

    const fakefw::PoolBlock *block = pool_block(fw, map);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->type, EfiLoaderData);
    // The 40 bytes are the table's header in front of the descriptors; BufferSize does not include
    // them.
    EXPECT_EQ(block->size, 40 + map->BufferSize);
    EXPECT_EQ(fw.config_table(BOOT_MEMMAP_TABLE_GUID), nullptr);
    fw.bs->FreePool(map);
}

TEST_F(MemoryMapTest, FetchWithInstallPublishesTheBufferInAcpiReclaimPool) {
    boot_memmap_table *map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, true), EFI_SUCCESS);
    EXPECT_EQ(fw.config_table(BOOT_MEMMAP_TABLE_GUID), map);
    ASSERT_NE(pool_block(fw, map), nullptr);
    EXPECT_EQ(pool_block(fw, map)->type, EfiACPIReclaimMemory);
    // The key was read after the installation changed the map.
    EXPECT_EQ(map->MapKey, fw.memory.map_key());
}

TEST_F(MemoryMapTest, FetchFailuresLeaveNothingBehind) {
    // The tap numbers the GetMemoryMap calls from 1: the first is the size query, the second the
    // read. The count runs on between fetches, so it is reset before each new scenario.
    GetMemoryMapTap tap;
    tap.install(fw);
    boot_memmap_table *map = nullptr;

    // A size query answered with anything but EFI_BUFFER_TOO_SMALL.
    tap.before_call = [](int call) { return call == 1 ? EFI_DEVICE_ERROR : EFI_SUCCESS; };
    // The firmware's own error is replaced here, whereas a failed read, tested last, is passed on
    // unchanged.
    EXPECT_EQ(fetch_memory_map(&map, true), EFI_LOAD_ERROR);

    // No pool for the buffer.
    tap.calls = 0;
    tap.before_call = nullptr;
    fw.memory.fail_nth_allocation = 1;
    EXPECT_EQ(fetch_memory_map(&map, true), EFI_OUT_OF_RESOURCES);

    // The map read itself fails: the table is removed again and the buffer freed.
    tap.calls = 0;
    tap.before_call = [](int call) { return call == 2 ? EFI_DEVICE_ERROR : EFI_SUCCESS; };
    EXPECT_EQ(fetch_memory_map(&map, true), EFI_DEVICE_ERROR);

    // The caller's pointer stays null through all three failures, so there is no freed buffer for
    // it to use by mistake.
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(fw.config_table(BOOT_MEMMAP_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.memory.live_pool_count(), 0u);
}

EFI_STATUS EFIAPI refuse_table(const EFI_GUID *, void *) { return EFI_OUT_OF_RESOURCES; }
EFI_STATUS EFIAPI exit_boot_services_device_error(EFI_HANDLE, UINTN) { return EFI_DEVICE_ERROR; }

TEST_F(MemoryMapTest, FetchFreesTheBufferWhenTheTableCannotBeInstalled) {
    fw.bs->InstallConfigurationTable = refuse_table;
    boot_memmap_table *map = nullptr;
    EXPECT_EQ(fetch_memory_map(&map, true), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.memory.live_pool_count(), 0u);
}

// ---- exit_boot_services_retry

struct RetryTest : EntryStubTest {
    std::unique_ptr<boot_params> params = std::make_unique<boot_params>();
    // Takes addresses from params, so it must be declared after it: members are initialised in
    // declaration order.
    exit_boot_context context{params.get(), &params->efi_info};
    static inline int callbacks;
    static inline EFI_STATUS callback_status;
    // Counts the calls, then either does the real recording or returns the chosen error. It is
    // passed as a plain function pointer, so its state is static and the constructor resets it for
    // each test.
    static EFI_STATUS counting_callback(boot_memmap_table *map, const exit_boot_context *ctx) {
        callbacks++;
        return callback_status == EFI_SUCCESS ? record_boot_memmap(map, ctx) : callback_status;
    }
    RetryTest() {
        callbacks = 0;
        callback_status = EFI_SUCCESS;
    }
};

TEST_F(RetryTest, ExitsAtOnceWhenTheMapIsUnchanged) {
    ASSERT_EQ(exit_boot_services_retry(fw.image_handle, &context, counting_callback), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited);
    EXPECT_EQ(fw.exit_boot_services_calls, 1u);
    EXPECT_EQ(callbacks, 1);
    EXPECT_NE(fw.config_table(BOOT_MEMMAP_TABLE_GUID), nullptr);
}

TEST_F(RetryTest, AChangedMapIsReadAgainIntoTheSameBufferOnce) {
    fw.exit_boot_services_failures = 1;
    // Exactly one allocation is allowed beyond this count. Another one on the retry could change
    // the map again and make the fresh key stale.
    UINT64 allocations = fw.memory.allocations;
    ASSERT_EQ(exit_boot_services_retry(fw.image_handle, &context, counting_callback), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited);
    EXPECT_EQ(fw.exit_boot_services_calls, 2u);
    EXPECT_EQ(callbacks, 2);
    EXPECT_EQ(fw.memory.allocations, allocations + 1) << "the retry must not allocate";
    // The size query, the first read and the read after the refused exit; the retry needs no size
    // query.
    EXPECT_EQ(fw.call_count("GetMemoryMap"), 3u);
}

TEST_F(RetryTest, ASecondInvalidParameterIsTheResult) {
    // Both attempts are refused, so the second refusal is returned instead of leading to a third
    // try.
    fw.exit_boot_services_failures = 2;
    EXPECT_EQ(exit_boot_services_retry(fw.image_handle, &context, counting_callback), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(fw.boot_services_exited);
    EXPECT_EQ(fw.exit_boot_services_calls, 2u);
}

TEST_F(RetryTest, OtherFailuresAreReturnedWithoutRetry) {
    callback_status = EFI_ABORTED;
    EXPECT_EQ(exit_boot_services_retry(fw.image_handle, &context, counting_callback), EFI_ABORTED);
    // The callback runs before the exit, so its error stops the sequence while boot services are
    // still untouched.
    EXPECT_EQ(fw.exit_boot_services_calls, 0u);

    callback_status = EFI_SUCCESS;
    callbacks = 0;
    fw.bs->ExitBootServices = exit_boot_services_device_error;
    EXPECT_EQ(exit_boot_services_retry(fw.image_handle, &context, counting_callback), EFI_DEVICE_ERROR);
    // One callback shows that there was no second round: a retry is for EFI_INVALID_PARAMETER, the
    // sign of a stale map key.
    EXPECT_EQ(callbacks, 1);
}

TEST_F(RetryTest, PciBusMastersAreQuiescedOnlyOnRequest) {
    exit_boot_services_retry(fw.image_handle, &context, counting_callback);
    // Finding the PCI devices would need a handle search, so no such call means the step was left
    // out.
    EXPECT_EQ(fw.call_count("LocateHandleBuffer"), 0u);
}

TEST_F(RetryTest, RecordBootMemmapFillsEfiInfo) {
    boot_memmap_table *map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
    ASSERT_EQ(record_boot_memmap(map, &context), EFI_SUCCESS);
    const efi_info_block &efi = params->efi_info;
    EXPECT_EQ(memcmp(&efi.efi_loader_signature, "EL64", 4), 0);
    // efi_info stores 64-bit addresses as two 32-bit halves. The high half is widened before the
    // shift, since shifting a 32-bit value by 32 is undefined.
    UINT64 systab = (UINT64)efi.efi_systab | (UINT64)efi.efi_systab_hi << 32;
    UINT64 memmap = (UINT64)efi.efi_memmap | (UINT64)efi.efi_memmap_hi << 32;
    EXPECT_EQ(systab, reinterpret_cast<UINT64>(fw.st));
    // The recorded address is that of the first descriptor, not of the table header before it.
    EXPECT_EQ(memmap, reinterpret_cast<UINT64>(map->descriptors));
    EXPECT_EQ(efi.efi_memdesc_size, 48u);
    EXPECT_EQ(efi.efi_memdesc_version, 1u);
    EXPECT_EQ(efi.efi_memmap_size, map->MemoryMapSize);
    fw.bs->FreePool(map);
}

}  // namespace
