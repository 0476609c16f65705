// Image loading: PE placement, the security members consulted through
// whatever the instances hold, StartImage/Exit unwinding and the halt seam.
#include <gtest/gtest.h>

#include <cstring>

#include "fakefw/fakefw.h"

using namespace fakefw;

namespace {

// Follows images through the fake firmware: loading from a buffer or a file, the security check,
// the start, and the ways back out by return, Exit or halt. kernel_spec describes a small
// two-section PE that build_pe turns into file bytes, and LoadImage makes a separate loaded copy
// of them. StartImage then calls a C++ function as the entry, set through register_image for
// particular bytes or through default_image_entry. An image whose entry has returned or exited is
// already unloaded, while one that was refused a start must still be unloaded by the caller.
PeSpec kernel_spec(UINT16 machine = 0x8664) {
    PeSpec spec;
    spec.machine = machine;
    spec.sections.push_back({".text", Bytes(100, 0xC3)});
    spec.sections.push_back({".data", bytes_of("payload"), 0x2000});
    return spec;
}

TEST(FakeImages, LoadImagePlacesSectionsAtTheirAddresses) {
    FakeFirmware fw;
    PeSpec spec = kernel_spec();
    Bytes pe = build_pe(spec);
    DevicePath path = DevicePath().vendor_media(INITRD_MEDIA_GUID);
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(fw.bs->LoadImage(0, fw.image_handle, path.get(), pe.data(), pe.size(), &image), EFI_SUCCESS);
    void *li = nullptr;
    ASSERT_EQ(fw.bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &li), EFI_SUCCESS);
    auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(li);
    auto *base = static_cast<UINT8 *>(loaded->ImageBase);
    EXPECT_NE(base, pe.data());
    // The loaded copy has to lie below 4 GiB, so that its address fits 32 bits.
    EXPECT_LT((uintptr_t)base, 0x100000000u);
    // The spec has sections 0 and 1 only, so index 2 gives the address after the last one, which
    // is the image size.
    EXPECT_EQ(loaded->ImageSize, pe_section_rva(spec, 2));
    EXPECT_EQ(memcmp(base + pe_section_rva(spec, 1), "payload", 7), 0);
    EXPECT_EQ(base[pe_section_rva(spec, 1) + 7], 0);  // the rest of the section is zero
    EXPECT_EQ(loaded->ParentHandle, fw.image_handle);
    EXPECT_EQ(loaded->ImageCodeType, EfiLoaderCode);
    EXPECT_EQ(fw.bs->UnloadImage(image), EFI_SUCCESS);
    EXPECT_FALSE(fw.handle_exists(image));
    EXPECT_EQ(fw.memory.leak_report(), "");

    // Long enough to hold headers, so it is refused for its content and not for its length.
    Bytes junk = bytes_of("not a PE image at all, just some bytes of text that is long enough....");
    EXPECT_EQ(fw.bs->LoadImage(0, fw.image_handle, path.get(), junk.data(), junk.size(), &image), EFI_LOAD_ERROR);
}

// A hook as the stub installs it: replaces the member in the instance the
// firmware will call, falling back to the saved original.
static EFI_SECURITY2_FILE_AUTHENTICATION saved_member;
// A protocol member is a plain function pointer that cannot capture anything, so the hook keeps
// its state in statics. Both must be set before LoadImage can reach the hook.
static const void *accepted_buffer;
static EFI_STATUS EFIAPI hook(const EFI_SECURITY2_ARCH_PROTOCOL *self, const EFI_DEVICE_PATH_PROTOCOL *path,
                              void *buffer, UINTN size, BOOLEAN boot_policy) {
    // Compares the address, not the content. That works because the firmware hands on the caller's
    // own buffer, as the test below checks.
    if (buffer == accepted_buffer) return EFI_SUCCESS;
    return saved_member(self, path, buffer, size, boot_policy);
}

TEST(FakeImages, SecurityMembersAreConsultedAsInstalledNow) {
    FakeFirmware fw;
    Bytes pe = build_pe(kernel_spec());
    // The lambda captures this by reference, so a later assignment changes the verdict of the
    // member already installed.
    EFI_STATUS firmware_verdict = EFI_ACCESS_DENIED;
    fw.install_security();
    EFI_SECURITY2_ARCH_PROTOCOL *s2 = fw.install_security2(
        [&](const EFI_DEVICE_PATH_PROTOCOL *, const void *, UINTN, bool) { return firmware_verdict; });
    DevicePath path = DevicePath().vendor_media(INITRD_MEDIA_GUID);
    EFI_HANDLE image = nullptr;

    EXPECT_EQ(fw.bs->LoadImage(0, fw.image_handle, path.get(), pe.data(), pe.size(), &image), EFI_ACCESS_DENIED);
    // A denied image is not loaded at all, unlike one with a security violation further down,
    // which gets a handle.
    EXPECT_EQ(image, nullptr);
    ASSERT_EQ(fw.security2_calls.size(), 1u);
    EXPECT_EQ(fw.security2_calls[0].buffer, pe.data());  // the caller's buffer itself
    EXPECT_EQ(fw.security2_calls[0].size, pe.size());
    EXPECT_TRUE(fw.security2_calls[0].path == path);
    EXPECT_TRUE(fw.security_calls.empty());  // Security2 decides on its own

    // The original must be saved before it is replaced; in the other order the hook would save
    // itself and call itself without end.
    saved_member = s2->FileAuthentication;
    s2->FileAuthentication = hook;
    accepted_buffer = pe.data();
    ASSERT_EQ(fw.bs->LoadImage(0, fw.image_handle, path.get(), pe.data(), pe.size(), &image), EFI_SUCCESS);
    EXPECT_EQ(fw.security2_calls.size(), 1u);  // the hook accepted without asking the firmware
    fw.bs->UnloadImage(image);

    // A security violation loads the image but refuses to start it.
    s2->FileAuthentication = saved_member;
    firmware_verdict = EFI_SECURITY_VIOLATION;
    ASSERT_EQ(fw.bs->LoadImage(0, fw.image_handle, path.get(), pe.data(), pe.size(), &image), EFI_SECURITY_VIOLATION);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(fw.bs->StartImage(image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(fw.bs->UnloadImage(image), EFI_SUCCESS);
}

TEST(FakeImages, StartImageRunsTheEntryAndExitUnwinds) {
    FakeFirmware fw;
    Bytes pe = build_pe(kernel_spec());
    std::u16string seen;
    int nested_returned = 0;
    fw.register_image(pe.data(), pe.size(), [&](EFI_HANDLE self, EFI_SYSTEM_TABLE *st) -> EFI_STATUS {
        void *li = nullptr;
        st->BootServices->HandleProtocol(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &li);
        auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(li);
        // LoadOptionsSize counts bytes including the NUL: the 19 characters used here make 40
        // bytes, and 40 / 2 - 1 is 19 again.
        seen.assign(static_cast<CHAR16 *>(loaded->LoadOptions), loaded->LoadOptionsSize / 2 - 1);
        // Exit does not return here; it unwinds the entry, and StartImage returns the status given
        // to it.
        st->BootServices->Exit(self, EFI_NOT_READY, 0, nullptr);
        nested_returned++;  // never reached
        return EFI_SUCCESS;
    });
    EFI_HANDLE image = nullptr;
    DevicePath path = DevicePath().vendor_media(INITRD_MEDIA_GUID);
    ASSERT_EQ(fw.bs->LoadImage(0, fw.image_handle, path.get(), pe.data(), pe.size(), &image), EFI_SUCCESS);
    auto *loaded = &fw.image(image)->loaded_image;
    static CHAR16 options[] = u"console=ttyS0 quiet";
    loaded->LoadOptions = options;
    loaded->LoadOptionsSize = sizeof options;
    EXPECT_EQ(fw.bs->StartImage(image, nullptr, nullptr), EFI_NOT_READY);
    EXPECT_EQ(seen, u"console=ttyS0 quiet");
    EXPECT_EQ(nested_returned, 0);
    // A returned application is unloaded by the firmware; unloading again fails.
    EXPECT_TRUE(fw.image(image)->unloaded);
    EXPECT_EQ(fw.bs->UnloadImage(image), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.memory.leak_report(), "");

    // Machine 0: the firmware will not start it.
    Bytes zero = build_pe(kernel_spec(0));
    ASSERT_EQ(fw.bs->LoadImage(0, fw.image_handle, path.get(), zero.data(), zero.size(), &image), EFI_SUCCESS);
    EXPECT_EQ(fw.bs->StartImage(image, nullptr, nullptr), EFI_UNSUPPORTED);
    // The refused start never ran the image, so it is still loaded and this unload succeeds,
    // unlike the one after Exit.
    EXPECT_EQ(fw.bs->UnloadImage(image), EFI_SUCCESS);
}

TEST(FakeImages, LoadImageFromAFilePath) {
    FakeFirmware fw;
    Bytes pe = build_pe(kernel_spec());
    DevicePath disk = DevicePath().pci(2, 0);
    FakeVolume &volume = fw.add_volume(disk);
    volume.add_file("/loader/addons/a.addon.efi", pe);
    // The file's path is split over two nodes, so loading has to join them to find the file on the
    // volume.
    DevicePath file = DevicePath(disk).file_path(u"\\loader\\addons").file_path(u"a.addon.efi");
    EFI_HANDLE image = nullptr;
    // With a null buffer and size 0 the firmware reads the file named by the path.
    ASSERT_EQ(fw.bs->LoadImage(0, fw.image_handle, file.get(), nullptr, 0, &image), EFI_SUCCESS);
    ImageRecord *r = fw.image(image);
    EXPECT_EQ(r->loaded_image.DeviceHandle, volume.handle);
    // The device part is taken off the path and is represented by DeviceHandle instead.
    EXPECT_TRUE(r->file_path == DevicePath().file_path(u"\\loader\\addons").file_path(u"a.addon.efi"));
    EXPECT_EQ(r->source, pe);
    fw.bs->UnloadImage(image);
    DevicePath missing = DevicePath(disk).file_path(u"\\nope.efi");
    EXPECT_EQ(fw.bs->LoadImage(0, fw.image_handle, missing.get(), nullptr, 0, &image), EFI_NOT_FOUND);
    // LoadImage must have closed what it opened, for the file it found as well as for the missing
    // one.
    EXPECT_EQ(volume.open_handles(), 0u);
}

TEST(FakeImages, RunImageCatchesExitOfTheRunningImage) {
    FakeFirmware fw;
    EFI_STATUS status = fw.run_image([&] {
        // Exit of fw.image_handle leaves the lambda at once, so run_image returns EFI_ABORTED and
        // not the EFI_SUCCESS below.
        fw.bs->Exit(fw.image_handle, EFI_ABORTED, 0, nullptr);
        return EFI_SUCCESS;
    });
    EXPECT_EQ(status, EFI_ABORTED);
    // A plain return value passes through unchanged, even a warning.
    EXPECT_EQ(fw.run_image([] { return EFI_WARN_DELETE_FAILURE; }), EFI_WARN_DELETE_FAILURE);
}

TEST(HostHalt, CatchersAndDeath) {
    FakeFirmware fw;
    Bytes pe = build_pe(kernel_spec());
    // The lambda needs no return statement because host_halt does not return.
    fw.default_image_entry = [](EFI_HANDLE, EFI_SYSTEM_TABLE *) -> EFI_STATUS { host_halt("assertion in kernel"); };
    EFI_HANDLE image = nullptr;
    DevicePath path = DevicePath().vendor_media(INITRD_MEDIA_GUID);
    ASSERT_EQ(fw.bs->LoadImage(0, fw.image_handle, path.get(), pe.data(), pe.size(), &image), EFI_SUCCESS);
    EXPECT_HALT(fw.bs->StartImage(image, nullptr, nullptr), "assertion in kernel");
    // The halt unwound the start: Exit of the running image is caught again.
    EXPECT_EQ(fw.run_image([&] {
        fw.bs->Exit(fw.image_handle, EFI_TIMEOUT, 0, nullptr);
        return EFI_SUCCESS;
    }),
              EFI_TIMEOUT);
    // Death tests run the statement in a child process, so a halt that nobody catches ends the
    // child and not the test run.
    EXPECT_DEATH(host_halt("nobody catches this"), "nobody catches this");
    std::string why;
    // A function that comes back without halting makes run_expecting_halt return false.
    EXPECT_FALSE(run_expecting_halt([](void *) {}, nullptr, &why));
}

}  // namespace
