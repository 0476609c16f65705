// Installing devicetree copies: pages, the fixup protocol and its one retry,
// the embedded and add-on steps with their measurements, and the restore
// when control returns.
#include <gtest/gtest.h>

#include "boot/devicetree.h"
#include "boot/measure.h"
#include "boot/stub.h"
#include "efi/guids.h"
#include "fdt-builder.h"
#include "stub-test.h"

using fakefw::Bytes;

namespace {

// Not a valid devicetree, only a pattern in which a moved or missing byte shows up. It serves the
// tests in which size and placement matter and not the contents.
Bytes blob_of_size(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) b[i] = (uint8_t)(seed + i * 7);
    return b;
}

// Copies out of raw memory, so the address must still be allocated and n bytes long.
Bytes bytes_at(EFI_PHYSICAL_ADDRESS addr, size_t n) {
    const uint8_t *p = (const uint8_t *)(uintptr_t)addr;
    return Bytes(p, p + n);
}

// Looks for a released page block that contains the address, not only one that starts there. Pool
// blocks are left out because devicetree copies live in pages.
bool was_freed(const fakefw::FakeFirmware &fw, const void *table) {
    for (const auto &f : fw.memory.freed)
        if (!f.pool && f.address <= (uint64_t)(uintptr_t)table && (uint64_t)(uintptr_t)table < f.address + f.size)
            return true;
    return false;
}

}  // namespace

class DevicetreeInstallTest : public StubTest {
  protected:
    void *dt_table() const { return fw.config_table(EFI_DTB_TABLE_GUID); }
    // A firmware devicetree of its own, in pool, as an earlier loader leaves it.
    void install_firmware_table() {
        // Kept in a member because the configuration table stores just the pointer; the tree has
        // to stay alive until the test is over.
        firmware_tree = FdtBuilder::with_compatible("firmware").build();
        ASSERT_EQ(BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, firmware_tree.data()), EFI_SUCCESS);
    }
    // Fails AllocatePages of ACPI-reclaim memory from the nth such call on.
    void fail_reclaim_pages(int from_call) {
        // The hook sees every allocation, so it lets pool requests and other memory types through
        // and counts the rest. With from_call = 1 the first such request already fails, and so do
        // all later ones.
        fw.memory.fault = [this, from_call](const fakefw::AllocationRequest &r) -> EFI_STATUS {
            if (r.pool || r.memory_type != EfiACPIReclaimMemory) return EFI_SUCCESS;
            return ++reclaim_calls >= from_call ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
        };
    }

    Bytes firmware_tree;
    int reclaim_calls = 0;
    // All zero means that nothing is installed.
    DtInstallState state = {};
};

// 5000 bytes take two pages, and the fixup protocol is told about all 8192 of them, so it can grow
// the tree into the space behind the blob.
TEST_F(DevicetreeInstallTest, CopyInReclaimPagesWholeAllocationOfferedToFixup) {
    fakefw::FakeDtFixup &fixup = fw.install_dt_fixup();
    Bytes blob = blob_of_size(5000, 1);

    ASSERT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), EFI_SUCCESS);
    EXPECT_EQ(state.n_pages, 2u);
    EXPECT_EQ(state.previous_table, nullptr);
    ASSERT_EQ(fixup.calls.size(), 1u);
    EXPECT_EQ(fixup.calls[0].buffer_size, 8192u);
    // Both actions are asked for in a single call.
    EXPECT_EQ(fixup.calls[0].flags, EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY);
    // The fixup has to work on the copy that gets installed, not on the caller's blob.
    EXPECT_EQ(fixup.calls[0].fdt, (void *)(uintptr_t)state.addr);
    EXPECT_EQ(dt_table(), (void *)(uintptr_t)state.addr);
    EXPECT_EQ(bytes_at(state.addr, blob.size()), blob);
    bool reclaim = false;
    // ACPI reclaim memory is kept by the operating system until it has read the tables, so the
    // devicetree must lie there and not in loader memory.
    for (const auto &p : fw.memory.live_pages())
        if (p.address == state.addr) reclaim = p.type == EfiACPIReclaimMemory && p.pages == 2;
    EXPECT_TRUE(reclaim);

    devicetree_restore(&state);
    EXPECT_EQ(dt_table(), nullptr);  // the firmware had none: the entry is gone again
    EXPECT_EQ(fw.config_table_count(), 0u);
}

// The protocol is optional: when it is absent, the install still succeeds with the plain copy.
TEST_F(DevicetreeInstallTest, WithoutFixupProtocolTheBlobIsInstalledUnchanged) {
    Bytes blob = FdtBuilder::with_compatible("board-a").build();
    ASSERT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), EFI_SUCCESS);
    EXPECT_EQ(state.n_pages, 1u);
    EXPECT_EQ(bytes_at((EFI_PHYSICAL_ADDRESS)(uintptr_t)dt_table(), blob.size()), blob);
    devicetree_restore(&state);
}

// The size reported by the protocol decides the new allocation: 20000 bytes round up to 5 pages,
// and the second call is offered all 20480 bytes.
TEST_F(DevicetreeInstallTest, BufferTooSmallMovesTheCopyAndRetriesOnce) {
    fakefw::FakeDtFixup &fixup = fw.install_dt_fixup();
    int calls = 0;
    fixup.fixup = [&](void *fdt, UINTN *size, UINT32) -> EFI_STATUS {
        // Only the first call refuses. It also raises *size, which is how the protocol says how
        // much room it needs.
        if (calls++ == 0) {
            *size = 20000;
            return EFI_BUFFER_TOO_SMALL;
        }
        ((uint8_t *)fdt)[0] ^= 0xFF;  // a recognisable fix-up
        return EFI_SUCCESS;
    };
    Bytes blob = blob_of_size(5000, 3);

    ASSERT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), EFI_SUCCESS);
    ASSERT_EQ(fixup.calls.size(), 2u);
    EXPECT_EQ(fixup.calls[0].buffer_size, 8192u);
    EXPECT_EQ(fixup.calls[1].buffer_size, 20480u);
    EXPECT_EQ(state.n_pages, 5u);
    EXPECT_EQ(fixup.calls[1].fdt, (void *)(uintptr_t)state.addr);
    EXPECT_EQ(dt_table(), (void *)(uintptr_t)state.addr);
    // The first copy went back once the blob was moved.
    EXPECT_TRUE(was_freed(fw, fixup.calls[0].fdt));
    // Besides the one byte changed by the second call, the moved copy must equal the blob.
    Bytes expected = blob;
    expected[0] ^= 0xFF;
    EXPECT_EQ(bytes_at(state.addr, blob.size()), expected);
    devicetree_restore(&state);
}

// Whatever way the fixup fails, the result is the same: its status is returned, the table is not
// touched and no page stays allocated.
TEST_F(DevicetreeInstallTest, FixupFailuresLeaveTheCopyUninstalled) {
    struct Case {
        const char *what;
        std::vector<std::pair<EFI_STATUS, UINTN>> answers;  // status, reported size
        EFI_STATUS expected;
        size_t calls;
    };
    // The calls column follows from the reported size. 20000 and 9000 exceed the 8192 bytes
    // offered and earn one retry; 100, 0 and 8192 do not, so a second attempt could not do better.
    // A second refusal is final, even with the larger report of 40000.
    const Case cases[] = {
        {"too small twice", {{EFI_BUFFER_TOO_SMALL, 20000}, {EFI_BUFFER_TOO_SMALL, 40000}}, EFI_BUFFER_TOO_SMALL, 2},
        {"other error", {{EFI_DEVICE_ERROR, 0}}, EFI_DEVICE_ERROR, 1},
        {"second call fails", {{EFI_BUFFER_TOO_SMALL, 9000}, {EFI_INVALID_PARAMETER, 0}}, EFI_INVALID_PARAMETER, 2},
        // Sizing new pages by a report this small would not even hold the blob.
        {"too small, reporting less than the blob", {{EFI_BUFFER_TOO_SMALL, 100}}, EFI_BUFFER_TOO_SMALL, 1},
        {"too small, reporting 0", {{EFI_BUFFER_TOO_SMALL, 0}}, EFI_BUFFER_TOO_SMALL, 1},
        {"too small, reporting the buffer's own size", {{EFI_BUFFER_TOO_SMALL, 8192}}, EFI_BUFFER_TOO_SMALL, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fakefw::FakeDtFixup &fixup = fw.install_dt_fixup();
        size_t n = 0;
        fixup.fixup = [&](void *, UINTN *size, UINT32) {
            // Each call takes the next scripted answer, so the list must have one for every
            // expected call.
            auto [status, reported] = c.answers[n++];
            if (status == EFI_BUFFER_TOO_SMALL) *size = reported;
            return status;
        };
        Bytes blob = blob_of_size(5000, 9);
        state = {};
        // The counter keeps running over all cases, so only the difference belongs to this one.
        uint64_t allocations = fw.memory.allocations;

        EXPECT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), c.expected);
        EXPECT_EQ(fixup.calls.size(), c.calls);
        EXPECT_EQ(dt_table(), nullptr);
        // One allocation, and a second only for a report larger than the buffer.
        EXPECT_EQ(fw.memory.allocations - allocations, c.calls);
        // A copy that was not installed is gone, and the state knows nothing of it.
        EXPECT_EQ(fw.memory.live_page_count(), 0u);
        EXPECT_EQ(state.n_pages, 0u);
    }
}

// A failed install must change neither the table nor the state; otherwise the restore would put
// back the wrong table or free the wrong pages.
TEST_F(DevicetreeInstallTest, FailedSecondInstallKeepsTheTableInForce) {
    install_firmware_table();
    Bytes embedded = FdtBuilder::with_compatible("embedded").build();
    Bytes addon = FdtBuilder::with_compatible("addon").build();

    ASSERT_EQ(devicetree_install_from_memory(&state, embedded.data(), embedded.size()), EFI_SUCCESS);
    void *first_copy = dt_table();
    EXPECT_EQ(state.previous_table, firmware_tree.data());

    // The count starts with the hook, so the embedded copy made before it does not matter and the
    // add-on's first allocation is refused.
    fail_reclaim_pages(1);
    EXPECT_EQ(devicetree_install_from_memory(&state, addon.data(), addon.size()), EFI_OUT_OF_RESOURCES);
    fw.memory.fault = nullptr;
    // The state still describes the copy in force and the table it replaced.
    EXPECT_EQ((void *)(uintptr_t)state.addr, first_copy);
    EXPECT_EQ(state.previous_table, firmware_tree.data());
    EXPECT_EQ(dt_table(), first_copy);

    devicetree_restore(&state);
    // The restore goes back to the firmware's own table, which the stub did not allocate and must
    // not free.
    EXPECT_EQ(dt_table(), firmware_tree.data());
    EXPECT_FALSE(was_freed(fw, firmware_tree.data()));
    EXPECT_TRUE(was_freed(fw, first_copy));
}

// The loader's next entry must get the loader's table back, not a copy of
// this image's: the restore puts back the table from before the first
// install, and no copy outlives the run.
TEST_F(DevicetreeInstallTest, AfterSeveralInstallsTheFirstTableComesBackAndEveryCopyIsFreed) {
    struct Case {
        const char *what;
        bool firmware_table;
        int installs;
    };
    const Case cases[] = {
        {"firmware table, two installs", true, 2},
        {"firmware table, three installs", true, 3},
        {"no table before, two installs", false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        state = {};
        if (dt_table()) ASSERT_EQ(BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
        if (c.firmware_table) install_firmware_table();
        void *before = dt_table();

        std::vector<Bytes> blobs;
        std::vector<void *> copies;
        for (int i = 0; i < c.installs; i++) {
            blobs.push_back(FdtBuilder::with_compatible("install-" + std::to_string(i)).build());
            ASSERT_EQ(devicetree_install_from_memory(&state, blobs[i].data(), blobs[i].size()), EFI_SUCCESS);
            copies.push_back(dt_table());
            EXPECT_EQ(state.previous_table, before);
            // Only the copy in force is still allocated.
            EXPECT_EQ(fw.memory.live_page_count(), 1u);
            for (int k = 0; k < i; k++) EXPECT_TRUE(was_freed(fw, copies[k]));
        }
        EXPECT_EQ(bytes_at(state.addr, blobs.back().size()), blobs.back());

        devicetree_restore(&state);
        EXPECT_EQ(dt_table(), before);
        EXPECT_EQ(fw.memory.live_page_count(), 0u);
        if (c.firmware_table) EXPECT_FALSE(was_freed(fw, firmware_tree.data()));
    }
}

// If the table cannot be changed back, something may still use the copy, so leaking it is better
// than freeing it.
TEST_F(DevicetreeInstallTest, RestoreThatCannotPutTheTableBackFreesNothing) {
    Bytes blob = FdtBuilder::with_compatible("board-a").build();
    ASSERT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), EFI_SUCCESS);
    void *copy = dt_table();
    // Someone removed the stub's entry meanwhile: removing it again fails.
    ASSERT_EQ(BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
    // previous_table is null here, so restoring means removing the entry, and it is already gone.
    devicetree_restore(&state);
    EXPECT_FALSE(was_freed(fw, copy));
    // The state still has the address and page count, which lets the test release what the restore
    // kept.
    BS->FreePages(state.addr, state.n_pages);
}

// ---- the steps of the main flow

class DevicetreeStepTest : public DevicetreeInstallTest {
  protected:
    // An image whose .dtb / .dtbauto records point into `image`.
    void place(UnifiedSection section, const Bytes &blob, uint64_t offset) {
        // Growing the vector may move its storage, so ImageBase is set again at the end of each
        // call.
        if (image.size() < offset + blob.size()) image.resize(offset + blob.size());
        memcpy(image.data() + offset, blob.data(), blob.size());
        sections[section] = SectionSpan{blob.size(), offset, blob.size(), offset};
        fw.loaded_image.ImageBase = image.data();
    }
    // Only borrows the bytes and the name, so the blob passed in must outlive the AddonBlob.
    AddonBlob addon(const char16_t *name, const Bytes &blob) {
        AddonBlob a;
        a.name = (CHAR16 *)name;
        a.data = (void *)blob.data();
        a.size = blob.size();
        return a;
    }

    std::vector<uint8_t> image = std::vector<uint8_t>(0x1000);
    SectionSpan sections[UNIFIED_SECTION_COUNT] = {};
    // Folded by install_addon_devicetrees: it stays as it is until an add-on is measured or fails
    // to be.
    MeasurementState parameters = MeasurementState::NOTHING_YET;
};

// The .dtb record stays in place for the second half, so both sections are present there and
// .dtbauto has to win.
TEST_F(DevicetreeStepTest, EmbeddedTakesDtbautoOverDtb) {
    Bytes dtb = FdtBuilder::with_compatible("plain").build();
    Bytes dtbauto = FdtBuilder::with_compatible("chosen").build();
    place(UNIFIED_SECTION_DTB, dtb, 0x100);
    install_embedded_devicetree(&fw.loaded_image, sections, &state);
    EXPECT_EQ(bytes_at((EFI_PHYSICAL_ADDRESS)(uintptr_t)dt_table(), dtb.size()), dtb);
    devicetree_restore(&state);

    place(UNIFIED_SECTION_DTBAUTO, dtbauto, 0x400);
    install_embedded_devicetree(&fw.loaded_image, sections, &state);
    EXPECT_EQ(bytes_at((EFI_PHYSICAL_ADDRESS)(uintptr_t)dt_table(), dtbauto.size()), dtbauto);
    devicetree_restore(&state);
    // A successful install is silent.
    EXPECT_EQ(console(), "");
}

// An embedded devicetree is not worth stopping the boot for: the error is logged and the
// firmware's table stays in force.
TEST_F(DevicetreeStepTest, EmbeddedFailureIsLoggedAndTheBootGoesOn) {
    fakefw::FakeDtFixup &fixup = fw.install_dt_fixup();
    // Refuses each time, so the retry with larger pages fails too and the second status is the one
    // in the message.
    fixup.fixup = [](void *, UINTN *size, UINT32) {
        *size = 20000;
        return EFI_BUFFER_TOO_SMALL;
    };
    install_firmware_table();
    place(UNIFIED_SECTION_DTB, FdtBuilder::with_compatible("plain").build(), 0x100);
    install_embedded_devicetree(&fw.loaded_image, sections, &state);
    EXPECT_NE(console().find("@install_embedded_devicetree: Error loading embedded devicetree, ignoring: "
                             "Buffer too small\r\n"),
              std::string::npos)
        << console();
    EXPECT_EQ(dt_table(), firmware_tree.data());
    // Nothing was installed, so this restore must not touch the table.
    devicetree_restore(&state);
    EXPECT_EQ(dt_table(), firmware_tree.data());
}

TEST_F(DevicetreeStepTest, EmbeddedThenTwoAddonsMeasuredInPcr12) {
    fw.install_tcg2();
    Bytes dtb = FdtBuilder::with_compatible("embedded").build();
    Bytes first = FdtBuilder::with_compatible("addon-1").build(),
          second = FdtBuilder::with_compatible("addon-2").build();
    place(UNIFIED_SECTION_DTB, dtb, 0x100);
    AddonBlob addons[] = {addon(u"a.addon.efi", first), addon(u"b.addon.efi", second)};

    install_embedded_devicetree(&fw.loaded_image, sections, &state);
    install_addon_devicetrees(addons, 2, &state, &parameters);

    EXPECT_EQ(bytes_at((EFI_PHYSICAL_ADDRESS)(uintptr_t)dt_table(), second.size()), second);
    EXPECT_EQ(parameters, MeasurementState::COMPLETE);
    auto events = fw.tcg2->events_for(12);
    ASSERT_EQ(events.size(), 2u);
    const Bytes *blobs[] = {&first, &second};
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(events[i].data, *blobs[i]);
        EXPECT_EQ(events[i].sha256, fakefw::sha256_of(blobs[i]->data(), blobs[i]->size()));
        uint32_t tag;
        memcpy(&tag, events[i].event.data(), 4);
        EXPECT_EQ(tag, TAG_DTB_ADDON);
    }
    // Only the copy in force is left; the restore removes the stub's entry,
    // as the firmware had none, and frees it.
    EXPECT_EQ(fw.memory.live_page_count(), 1u);
    devicetree_restore(&state);
    EXPECT_EQ(dt_table(), nullptr);
    EXPECT_EQ(fw.memory.live_page_count(), 0u);
}

// A blob whose header sends the reader past its bytes, or that is no
// devicetree at all, is refused by name and the boot goes on without it.
TEST_F(DevicetreeStepTest, MalformedBlobsAreRefusedByName) {
    fw.install_tcg2();
    install_firmware_table();
    Bytes truncated(64, 0), magicless(64, 0);
    FdtBuilder::put(truncated, 0, FDT_MAGIC);
    FdtBuilder::put(truncated, 4, 1u << 20);  // 1 MiB claimed, 64 bytes there
    Bytes good = FdtBuilder::with_compatible("addon-good").build();

    for (UnifiedSection section : {UNIFIED_SECTION_DTB, UNIFIED_SECTION_DTBAUTO})
        for (const Bytes *blob : {&truncated, &magicless}) {
            std::string name = section == UNIFIED_SECTION_DTB ? ".dtb" : ".dtbauto";
            SCOPED_TRACE(name + (blob == &truncated ? ", truncated" : ", no magic"));
            fw.con_out.clear_capture();
            sections[UNIFIED_SECTION_DTB] = sections[UNIFIED_SECTION_DTBAUTO] = {};
            place(section, *blob, 0x100);
            install_embedded_devicetree(&fw.loaded_image, sections, &state);
            EXPECT_NE(console().find("@install_embedded_devicetree: Embedded devicetree in " + name +
                                     " section is malformed, ignoring.\r\n"),
                      std::string::npos)
                << console();
            EXPECT_EQ(dt_table(), firmware_tree.data());
            EXPECT_EQ(state.n_pages, 0u);
        }

    fw.con_out.clear_capture();
    AddonBlob addons[] = {addon(u"short.addon.efi", truncated), addon(u"nomagic.addon.efi", magicless),
                          addon(u"good.addon.efi", good)};
    install_addon_devicetrees(addons, 3, &state, &parameters);
    for (const char *name : {"short", "nomagic"})
        EXPECT_NE(console().find(std::string("@install_addon_devicetrees: Devicetree of addon '") + name +
                                 ".addon.efi' is malformed, ignoring.\r\n"),
                  std::string::npos)
            << console();
    // The refused ones are neither installed nor measured; the next one is.
    EXPECT_EQ(bytes_at((EFI_PHYSICAL_ADDRESS)(uintptr_t)dt_table(), good.size()), good);
    ASSERT_EQ(fw.tcg2->events_for(12).size(), 1u);
    EXPECT_EQ(fw.tcg2->events_for(12)[0].data, good);
    EXPECT_EQ(parameters, MeasurementState::COMPLETE);
    EXPECT_EQ(fw.memory.live_page_count(), 1u);
    devicetree_restore(&state);
    EXPECT_EQ(dt_table(), firmware_tree.data());
}

// An embedded devicetree and an add-on one: the clean-up gives the loader
// its own table back and frees both copies.
TEST_F(DevicetreeStepTest, EmbeddedAndAddonGiveTheLoaderItsTableBack) {
    fw.install_tcg2();
    install_firmware_table();
    Bytes dtb = FdtBuilder::with_compatible("embedded").build(), extra = FdtBuilder::with_compatible("addon").build();
    place(UNIFIED_SECTION_DTB, dtb, 0x100);
    AddonBlob addons[] = {addon(u"a.addon.efi", extra)};
    install_embedded_devicetree(&fw.loaded_image, sections, &state);
    install_addon_devicetrees(addons, 1, &state, &parameters);
    EXPECT_EQ(bytes_at((EFI_PHYSICAL_ADDRESS)(uintptr_t)dt_table(), extra.size()), extra);

    devicetree_restore(&state);
    EXPECT_EQ(dt_table(), firmware_tree.data());
    EXPECT_EQ(fw.memory.live_page_count(), 0u);
}

// A failed add-on does not stop the following ones, and it leaves no event, since the log should
// only list trees that were in force.
TEST_F(DevicetreeStepTest, AddonThatFailsToInstallIsSkippedUnmeasured) {
    fw.install_tcg2();
    Bytes first = FdtBuilder::with_compatible("addon-1").build(),
          second = FdtBuilder::with_compatible("addon-2").build();
    AddonBlob addons[] = {addon(u"a.addon.efi", first), addon(u"b.addon.efi", second)};
    // Unlike fail_reclaim_pages, this refuses only the first request; the second add-on gets its
    // pages.
    fw.memory.fault = [this](const fakefw::AllocationRequest &r) -> EFI_STATUS {
        return !r.pool && r.memory_type == EfiACPIReclaimMemory && ++reclaim_calls == 1 ? EFI_OUT_OF_RESOURCES
                                                                                        : EFI_SUCCESS;
    };
    install_addon_devicetrees(addons, 2, &state, &parameters);
    EXPECT_NE(console().find("@install_addon_devicetrees: Error loading addon devicetree, ignoring: Out of resources"),
              std::string::npos)
        << console();
    EXPECT_EQ(bytes_at((EFI_PHYSICAL_ADDRESS)(uintptr_t)dt_table(), second.size()), second);
    ASSERT_EQ(fw.tcg2->events_for(12).size(), 1u);
    EXPECT_EQ(fw.tcg2->events_for(12)[0].data, second);
    // The skipped add-on never reached the kernel, so it does not count as a gap in the
    // measurement.
    EXPECT_EQ(parameters, MeasurementState::COMPLETE);
    devicetree_restore(&state);
}

TEST_F(DevicetreeStepTest, AddonThatCannotBeMeasuredIsTakenBackOut) {
    fw.install_tcg2();
    install_firmware_table();
    Bytes dtb = FdtBuilder::with_compatible("embedded").build();
    Bytes first = FdtBuilder::with_compatible("addon-1").build(),
          second = FdtBuilder::with_compatible("addon-2").build();
    place(UNIFIED_SECTION_DTB, dtb, 0x100);
    AddonBlob addons[] = {addon(u"a.addon.efi", first), addon(u"b.addon.efi", second)};

    install_embedded_devicetree(&fw.loaded_image, sections, &state);
    void *embedded_copy = dt_table();
    DtInstallState after_embedded = state;
    fw.tcg2->hash_log_extend_status = EFI_DEVICE_ERROR;
    install_addon_devicetrees(addons, 2, &state, &parameters);

    EXPECT_NE(console().find("@install_addon_devicetrees: Unable to extend PCR 12 with DTB addon 'a.addon.efi': "),
              std::string::npos)
        << console();
    // PCR 12 does not cover it, so the kernel must not get it; nor the next one.
    EXPECT_EQ(dt_table(), embedded_copy);
    EXPECT_EQ(state.addr, after_embedded.addr);
    EXPECT_EQ(state.previous_table, firmware_tree.data());
    EXPECT_EQ(parameters, MeasurementState::INCOMPLETE);
    EXPECT_EQ(fw.tcg2->events_for(12).size(), 0u);
    EXPECT_EQ(fw.memory.live_page_count(), 1u);  // the add-on's copy went back

    devicetree_restore(&state);
    EXPECT_EQ(dt_table(), firmware_tree.data());
    EXPECT_EQ(fw.memory.live_page_count(), 0u);
}

// The first add-on is measured and stays; the second cannot be measured and
// the first one's copy, which it replaced, is in force again.
TEST_F(DevicetreeStepTest, AnUnmeasuredAddonGivesWayToTheAddonBefore) {
    fakefw::FakeTcg2 &tpm = fw.install_tcg2();
    install_firmware_table();
    Bytes first = FdtBuilder::with_compatible("addon-1").build(),
          second = FdtBuilder::with_compatible("addon-2").build();
    AddonBlob addons[] = {addon(u"a.addon.efi", first), addon(u"b.addon.efi", second)};
    tpm.fail_extend_call = 2;
    install_addon_devicetrees(addons, 2, &state, &parameters);

    EXPECT_EQ(bytes_at((EFI_PHYSICAL_ADDRESS)(uintptr_t)dt_table(), first.size()), first);
    EXPECT_EQ((void *)(uintptr_t)state.addr, dt_table());
    EXPECT_EQ(state.previous_table, firmware_tree.data());
    EXPECT_EQ(fw.memory.live_page_count(), 1u);
    devicetree_restore(&state);
    EXPECT_EQ(dt_table(), firmware_tree.data());
    EXPECT_EQ(fw.memory.live_page_count(), 0u);
}

// A null list with count 0 is valid input, and no work means that the measurement state does not
// move either.
TEST_F(DevicetreeStepTest, NoDevicetreeNoInstall) {
    install_embedded_devicetree(&fw.loaded_image, sections, &state);
    install_addon_devicetrees(nullptr, 0, &state, &parameters);
    EXPECT_EQ(state.n_pages, 0u);
    EXPECT_EQ(dt_table(), nullptr);
    EXPECT_EQ(parameters, MeasurementState::NOTHING_YET);
}
