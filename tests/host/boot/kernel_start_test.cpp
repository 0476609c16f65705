// Kernel start: header checks, the choice of start path, the image-loader
// path with LoadOptions, LoadFile2 and the security override, and clean-up.
#include <cstring>

#include "boot/kernel-start-handover.h"
#include "boot/kernel-start.h"
#include "boot/secure-boot.h"
#include "fake-cpu.h"
#include "fakefw/pe-builder.h"
#include "stub-test.h"
#include "utf16-text.h"

namespace {

using fakefw::append_compat;
using fakefw::Bytes;
using fakefw::DevicePath;
using fakefw::PE_OFFSET;
using fakefw::PE_SECTION_TABLE;
using fakefw::put16;
using fakefw::put32;

Bytes kernel_image(uint16_t machine = 0x8664, uint16_t major = 3, const Bytes *compat = nullptr) {
    // Its bytes run where they lie: file offset == RVA, entry at .text.
    fakefw::PeSpec spec;
    spec.file_offset_is_rva = true;
    spec.entry_point = 0x1000;
    spec.machine = machine;
    spec.major_image_version = major;
    spec.sections.push_back({".text", Bytes(64, 0xC3)});
    if (compat) spec.sections.push_back({".compat", *compat});
    return fakefw::build_pe(spec);
}

// What the handover path would have been given; the jump itself is replaced.
struct HandoverSpy {
    static int calls;
    static void record(uintptr_t, EFI_HANDLE, EFI_SYSTEM_TABLE *, boot_params *) { calls++; }
};
int HandoverSpy::calls = 0;

class KernelStartTest : public StubTest {
  protected:
    void SetUp() override {
        StubTest::SetUp();
        HandoverSpy::calls = 0;
        handover_call = HandoverSpy::record;
        fw.default_image_entry = [this](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
            started++;
            return EFI_SUCCESS;
        };
    }
    void TearDown() override {
        handover_call = saved_handover;
        security_override = {};
        StubTest::TearDown();
    }

    EFI_STATUS exec(const Bytes &kernel, const CHAR16 *cmdline = NULL, iovec initrd = {}) {
        iovec k = {(void *)kernel.data(), kernel.size()};
        return orvix_exec(fw.image_handle, cmdline, &k, &initrd);
    }

    handover_call_t saved_handover = handover_call;
    int started = 0;
    FakeCpu fake_cpu;
};

TEST_F(KernelStartTest, BadKernelImages) {
    Bytes good = kernel_image();
    struct Case {
        const char *name;
        std::function<void(Bytes &)> damage;
    } cases[] = {
        {"not MZ", [](Bytes &b) { b[1] = 'X'; }},
        {"e_lfanew below 0x40", [](Bytes &b) { put32(b, 0x3C, 0x3F); }},
        {"IA32 machine", [](Bytes &b) { put16(b, PE_OFFSET + 4, 0x14C); }},
        {"no sections", [](Bytes &b) { put16(b, PE_OFFSET + 6, 0); }},
        {"bad optional magic", [](Bytes &b) { put16(b, PE_OFFSET + 0x18, 0x107); }},
        // Headers that do not fit the kernel span are refused, not read.
        {"PE header beyond the buffer", [](Bytes &b) { put32(b, 0x3C, (uint32_t)b.size() - 0x20); }},
        {"e_lfanew far outside", [](Bytes &b) { put32(b, 0x3C, 0xFFFFFF00u); }},
        {"section table beyond the buffer", [](Bytes &b) { put16(b, PE_OFFSET + 6, 0xFFFF); }},
        {"optional header size beyond the buffer", [](Bytes &b) { put16(b, PE_OFFSET + 0x14, 0xFFFF); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes k = good;
        c.damage(k);
        fw.con_out.clear_capture();
        EXPECT_EQ(exec(k), EFI_LOAD_ERROR);
        EXPECT_NE(console().find("@orvix_exec: Bad kernel image: Load error"), std::string::npos) << console();
        EXPECT_TRUE(fw.load_image_calls.empty());
        EXPECT_EQ(HandoverSpy::calls, 0);
    }

    // Too short for even a DOS header.
    Bytes tiny(0x30, 0);
    tiny[0] = 'M';
    tiny[1] = 'Z';
    EXPECT_EQ(exec(tiny), EFI_LOAD_ERROR);
}

TEST_F(KernelStartTest, PathChoice) {
    auto compat_of = [](std::vector<std::array<uint32_t, 4>> records) {
        Bytes c;
        for (auto &r : records) append_compat(c, (uint8_t)r[0], (uint8_t)r[1], (uint16_t)r[2], r[3]);
        return c;
    };
    Bytes ia32_only = compat_of({{1, 8, 0x14C, 0x100}});
    Bytes x64_zero = compat_of({{1, 8, 0x14C, 0x100}, {1, 8, 0x8664, 0}});
    Bytes x64 = compat_of({{1, 8, 0x14C, 0x100}, {1, 8, 0x8664, 0x200}});
    Bytes size_zero_first = compat_of({{1, 0, 0x8664, 0x200}, {1, 8, 0x8664, 0x200}});
    Bytes end_first = compat_of({{0, 8, 0x8664, 0x200}, {1, 8, 0x8664, 0x200}});
    Bytes oversized = compat_of({{1, 200, 0x8664, 0x200}});
    Bytes short_record = compat_of({{1, 6, 0x8664, 0x200}, {1, 8, 0x8664, 0x300}});
    Bytes longer_record = compat_of({{1, 12, 0x8664, 0x200}});
    longer_record.resize(12);
    Bytes seven(7, 0);
    seven[0] = 1;
    seven[1] = 7;

    struct Case {
        const char *name;
        uint16_t machine;
        uint16_t major;
        const Bytes *compat;
        bool image_loader;
    } cases[] = {
        {"x64, version 3", 0x8664, 3, nullptr, true},
        {"x64, version 0", 0x8664, 0, nullptr, false},
        {"machine 0 without .compat", 0, 3, nullptr, false},
        {"ia32 record only", 0, 3, &ia32_only, false},
        {"x64 record with entry 0", 0, 3, &x64_zero, false},
        {"x64 record", 0, 3, &x64, true},
        {"x64 record, version 0", 0, 0, &x64, false},
        {"first record of size 0", 0, 3, &size_zero_first, false},
        {"end record first", 0, 3, &end_first, false},
        {"record larger than the section", 0, 3, &oversized, false},
        // A record too short for an entry is skipped by its own size.
        {"short record then x64", 0, 3, &short_record, true},
        {"record longer than 8 bytes", 0, 3, &longer_record, true},
        {"section shorter than 8 bytes", 0, 3, &seven, false},
    };
    // The image-loader cases must not reach a .compat entry: they have none.
    fw.startable_machines.insert(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fw.load_image_calls.clear();
        HandoverSpy::calls = 0;
        Bytes k = kernel_image(c.machine, c.major, c.compat);
        if (c.major == 0 || !c.image_loader) k.resize(std::max<size_t>(k.size(), 4096));
        exec(k);
        EXPECT_EQ(fw.load_image_calls.size(), c.image_loader ? 1u : 0u);
        // The handover path refuses the image without a setup header, before any jump.
        EXPECT_EQ(HandoverSpy::calls, 0);
        if (!c.image_loader) EXPECT_NE(console().find("Unsupported kernel image."), std::string::npos);
        fw.con_out.clear_capture();
    }
}

TEST_F(KernelStartTest, CompatSectionOutsideTheBufferHasNoEntry) {
    Bytes compat;
    append_compat(compat, 1, 8, 0x8664, 0x200);
    Bytes k = kernel_image(0, 3, &compat);
    // Point .compat past the end of the buffer.
    size_t h = PE_SECTION_TABLE + 40;
    put32(k, h + 12, (uint32_t)k.size() - 4);
    exec(k);
    EXPECT_TRUE(fw.load_image_calls.empty());
    EXPECT_NE(console().find("Unsupported kernel image."), std::string::npos);

    put32(k, h + 12, 0xFFFFFFF0u);
    exec(k);
    EXPECT_TRUE(fw.load_image_calls.empty());
}

// Entered through .compat when the firmware will not start a machine-0 image.
struct CompatEntrySpy {
    static int calls;
    static EFI_HANDLE image;
    static EFI_SYSTEM_TABLE *st;
    static EFI_STATUS EFIAPI entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
        calls++;
        image = image_handle;
        st = system_table;
        return EFI_ABORTED;
    }
};
int CompatEntrySpy::calls = 0;
EFI_HANDLE CompatEntrySpy::image = nullptr;
EFI_SYSTEM_TABLE *CompatEntrySpy::st = nullptr;

// StartImage of the fake refuses machine 0 with EFI_UNSUPPORTED; before that,
// move the loaded image's base so that base + entry is the spy.
constexpr uint32_t COMPAT_ENTRY = 0x1234;
EFI_STATUS(EFIAPI *real_start_image)(EFI_HANDLE, UINTN *, CHAR16 **);
EFI_STATUS EFIAPI start_image_moving_base(EFI_HANDLE image, UINTN *size, CHAR16 **data) {
    fakefw::ImageRecord *record = fakefw::current()->image(image);
    record->loaded_image.ImageBase = (uint8_t *)(uintptr_t)CompatEntrySpy::entry - COMPAT_ENTRY;
    return real_start_image(image, size, data);
}

TEST_F(KernelStartTest, CompatEntryCalledWhenStartImageIsUnsupported) {
    Bytes compat;
    append_compat(compat, 1, 8, 0x8664, COMPAT_ENTRY);
    Bytes k = kernel_image(0, 3, &compat);
    real_start_image = fw.bs->StartImage;
    fw.bs->StartImage = start_image_moving_base;
    CompatEntrySpy::calls = 0;

    EXPECT_EQ(exec(k), EFI_ABORTED);
    fw.bs->StartImage = real_start_image;
    EXPECT_EQ(CompatEntrySpy::calls, 1);
    ASSERT_EQ(fw.images.size(), 1u);
    EXPECT_EQ(CompatEntrySpy::image, fw.images[0]->handle);
    EXPECT_EQ(CompatEntrySpy::st, fw.st);
    EXPECT_TRUE(fw.images[0]->unloaded);
    EXPECT_NE(console().find("@orvix_exec: Error starting kernel image: Aborted"), std::string::npos);

    // A machine-0x8664 image that StartImage refuses is not entered directly.
    fw.startable_machines.clear();
    CompatEntrySpy::calls = 0;
    EXPECT_EQ(exec(kernel_image()), EFI_UNSUPPORTED);
    EXPECT_EQ(CompatEntrySpy::calls, 0);
}

TEST_F(KernelStartTest, StartsWithCommandLineAndInitrd) {
    Bytes k = kernel_image();
    Bytes initrd_data = fakefw::bytes_of("initrd contents, 29 bytes....");
    CHAR16 *cmdline = pool_string(u"console=ttyS0 quiet");

    Bytes seen;
    const void *seen_options = nullptr;
    UINT32 seen_options_size = 0;
    fw.register_image(k.data(), k.size(), [&](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
        EFI_LOADED_IMAGE_PROTOCOL *li = &fakefw::current()->image(image)->loaded_image;
        seen_options = li->LoadOptions;
        seen_options_size = li->LoadOptionsSize;

        // What the kernel image's initrd loader does.
        EFI_DEVICE_PATH_PROTOCOL *path = (EFI_DEVICE_PATH_PROTOCOL *)&initrd_media_device_path;
        DevicePath lookup = fakefw::initrd_media_path();
        EFI_DEVICE_PATH_PROTOCOL *p = lookup.get();
        EFI_HANDLE handle = NULL;
        EXPECT_EQ(st->BootServices->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &p, &handle), EFI_SUCCESS);
        EFI_LOAD_FILE2_PROTOCOL *lf = NULL;
        EXPECT_EQ(st->BootServices->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, (void **)&lf), EFI_SUCCESS);
        if (!lf) return EFI_NOT_FOUND;
        UINTN size = 0;
        EXPECT_EQ(lf->LoadFile(lf, path, false, &size, NULL), EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, initrd_data.size());
        seen.resize(size);
        EXPECT_EQ(lf->LoadFile(lf, path, false, &size, seen.data()), EFI_SUCCESS);
        return EFI_SUCCESS;
    });

    EXPECT_EQ(exec(k, cmdline, iovec{initrd_data.data(), initrd_data.size()}), EFI_SUCCESS);
    EXPECT_EQ(seen, initrd_data);
    // Borrowed, not copied: the pointer itself, its size with the NUL.
    EXPECT_EQ(seen_options, cmdline);
    EXPECT_EQ(seen_options_size, (std::u16string(u"console=ttyS0 quiet").size() + 1) * 2);
    EXPECT_NE(console().find("../src/boot/kernel-start.cpp:"), std::string::npos);
    EXPECT_NE(console().find("@orvix_exec: Error starting kernel image: Success"), std::string::npos) << console();

    // Loaded on the kernel media path, with BootPolicy FALSE and the buffer itself.
    ASSERT_EQ(fw.load_image_calls.size(), 1u);
    const fakefw::LoadImageCall &call = fw.load_image_calls[0];
    EXPECT_FALSE(call.boot_policy);
    EXPECT_EQ(call.parent, fw.image_handle);
    EXPECT_EQ(call.source_buffer, k.data());
    EXPECT_EQ(call.source_size, k.size());
    EXPECT_EQ(call.path, DevicePath().vendor_media(KERNEL_MEDIA_GUID));

    // Clean-up: no provider left, the image unloaded.
    EXPECT_TRUE(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID).empty());
    EXPECT_TRUE(fw.images[0]->unloaded);
    free_pool(cmdline);
}

TEST_F(KernelStartTest, WithoutCommandLineLoadOptionsStayAndEmptyInitrdHasNoProvider) {
    Bytes k = kernel_image();
    bool provider = true;
    const void *options = (const void *)1;
    fw.register_image(k.data(), k.size(), [&](EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
        provider = !fakefw::current()->handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID).empty();
        options = fakefw::current()->image(image)->loaded_image.LoadOptions;
        return EFI_SUCCESS;
    });
    EXPECT_EQ(exec(k), EFI_SUCCESS);
    EXPECT_FALSE(provider);
    EXPECT_EQ(options, nullptr);
}

TEST_F(KernelStartTest, SecondInitrdProviderRefusesAndUnloads) {
    fw.install_initrd_load_file2(fakefw::bytes_of("someone else's"));
    Bytes k = kernel_image();
    Bytes initrd_data(100, 0x11);
    EXPECT_EQ(exec(k, NULL, iovec{initrd_data.data(), initrd_data.size()}), EFI_ALREADY_STARTED);
    EXPECT_NE(console().find("@orvix_exec: Error registering initrd: Already started"), std::string::npos);
    EXPECT_EQ(started, 0);
    ASSERT_EQ(fw.images.size(), 1u);
    EXPECT_TRUE(fw.images[0]->unloaded);
    EXPECT_EQ(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID).size(), 1u);
}

TEST_F(KernelStartTest, LoadImageFailureUnloadsWhatWasHandedOut) {
    Bytes k = kernel_image();
    // The firmware's own verdict (Secure Boot off: no override).
    EFI_STATUS verdict = EFI_ACCESS_DENIED;
    fw.install_security2([&](const EFI_DEVICE_PATH_PROTOCOL *, const void *, UINTN, bool) { return verdict; });
    EXPECT_EQ(exec(k), EFI_ACCESS_DENIED);
    EXPECT_NE(console().find("@orvix_exec: Error loading kernel image: Access denied"), std::string::npos);
    EXPECT_EQ(started, 0);
    for (auto &image : fw.images) EXPECT_TRUE(image->unloaded);

    // A violation still hands out a handle, which is unloaded.
    verdict = EFI_SECURITY_VIOLATION;
    EXPECT_EQ(exec(k), EFI_SECURITY_VIOLATION);
    ASSERT_FALSE(fw.images.empty());
    EXPECT_TRUE(fw.images.back()->unloaded);
    EXPECT_EQ(started, 0);
}

TEST_F(KernelStartTest, KernelStatusIsReturned) {
    Bytes k = kernel_image();
    fw.register_image(k.data(), k.size(), [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_NOT_FOUND; });
    EXPECT_EQ(exec(k), EFI_NOT_FOUND);
    EXPECT_NE(console().find("Error starting kernel image: Not found"), std::string::npos);
}

TEST_F(KernelStartTest, SecureBootOverrideAcceptsExactlyThisBuffer) {
    fw.set_secure_boot(true);
    // The firmware's database knows no kernel image.
    EFI_SECURITY2_ARCH_PROTOCOL *security2 = fw.install_security2(
        [](const EFI_DEVICE_PATH_PROTOCOL *, const void *, UINTN, bool) { return EFI_SECURITY_VIOLATION; });
    fw.install_security([](UINT32, const EFI_DEVICE_PATH_PROTOCOL *) { return EFI_SECURITY_VIOLATION; });
    fw.load_image_asks_both = true;
    auto firmware_member2 = security2->FileAuthentication;

    Bytes k = kernel_image();
    EXPECT_EQ(exec(k), EFI_SUCCESS);
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(fw.security2_calls.empty());
    EXPECT_TRUE(fw.security_calls.empty());
    // Removed right after LoadImage.
    EXPECT_EQ(security2->FileAuthentication, firmware_member2);

    // Without Secure Boot the firmware decides.
    fw.set_secure_boot(false);
    EXPECT_EQ(exec(k), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(fw.security2_calls.size(), 1u);
}

TEST_F(KernelStartTest, ValidatorWantsThePathObjectAndTheBuffer) {
    Bytes k = kernel_image();
    DevicePath path = DevicePath().vendor_media(KERNEL_MEDIA_GUID);
    DevicePath same_bytes = path;
    KernelValidationContext context = {k.data(), k.size(), path.get()};
    Bytes copy = k;

    EXPECT_TRUE(validate_payload(&context, path.get(), NULL, 0));
    EXPECT_TRUE(validate_payload(&context, path.get(), k.data(), k.size()));
    EXPECT_FALSE(validate_payload(&context, same_bytes.get(), k.data(), k.size()));
    EXPECT_FALSE(validate_payload(&context, same_bytes.get(), NULL, 0));
    EXPECT_FALSE(validate_payload(&context, path.get(), copy.data(), copy.size()));
    EXPECT_FALSE(validate_payload(&context, path.get(), k.data(), k.size() - 1));
    EXPECT_HALT(validate_payload(NULL, path.get(), NULL, 0), "payload");
    assert_in_progress = false;

    // Through the hooks: another buffer at the same path reaches the
    // firmware's own member.
    fw.install_security2(
        [](const EFI_DEVICE_PATH_PROTOCOL *, const void *, UINTN, bool) { return EFI_SECURITY_VIOLATION; });
    hook_security_protocols(validate_payload, &context);
    EFI_SECURITY2_ARCH_PROTOCOL *security2 = fw.security2;
    EXPECT_EQ(security2->FileAuthentication(security2, path.get(), k.data(), k.size(), false), EFI_SUCCESS);
    EXPECT_TRUE(fw.security2_calls.empty());
    EXPECT_EQ(security2->FileAuthentication(security2, path.get(), copy.data(), copy.size(), false),
              EFI_SECURITY_VIOLATION);
    ASSERT_EQ(fw.security2_calls.size(), 1u);
    EXPECT_EQ(fw.security2_calls[0].buffer, copy.data());
    unhook_security_protocols();
}

TEST_F(KernelStartTest, LoadFileCallbackCheckOrder) {
    uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    InitrdLoadFile lf = {{initrd_load_file}, (uint64_t)(uintptr_t)data, sizeof(data)};
    InitrdLoadFile empty = {{initrd_load_file}, 0, 0};
    InitrdLoadFile no_address = {{initrd_load_file}, 0, 10};
    EFI_DEVICE_PATH_PROTOCOL *path = (EFI_DEVICE_PATH_PROTOCOL *)&initrd_media_device_path;
    uint8_t out[16];

    struct Case {
        const char *name;
        EFI_LOAD_FILE2_PROTOCOL *self;
        EFI_DEVICE_PATH_PROTOCOL *file_path;
        BOOLEAN boot_policy;
        bool with_size;
        UINTN size;
        void *buffer;
        EFI_STATUS expected;
        UINTN size_after;
    } cases[] = {
        // Each failure shows only when the checks before it pass.
        {"null path beats everything", NULL, NULL, true, true, 0, NULL, EFI_INVALID_PARAMETER, 0},
        {"null size beats null This", NULL, path, true, false, 0, out, EFI_INVALID_PARAMETER, 0},
        {"null This beats boot policy", NULL, path, true, true, 16, out, EFI_INVALID_PARAMETER, 16},
        {"boot policy beats empty", &empty.load_file, path, true, true, 16, out, EFI_UNSUPPORTED, 16},
        {"boot policy with all else valid", &lf.load_file, path, true, true, 16, out, EFI_UNSUPPORTED, 16},
        {"empty beats null buffer", &empty.load_file, path, false, true, 0, NULL, EFI_NOT_FOUND, 0},
        {"no address", &no_address.load_file, path, false, true, 0, NULL, EFI_NOT_FOUND, 0},
        {"null buffer", &lf.load_file, path, false, true, 100, NULL, EFI_BUFFER_TOO_SMALL, 10},
        {"short buffer", &lf.load_file, path, false, true, 9, out, EFI_BUFFER_TOO_SMALL, 10},
        {"copies", &lf.load_file, path, false, true, 16, out, EFI_SUCCESS, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UINTN size = c.size;
        memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(initrd_load_file(c.self, c.file_path, c.boot_policy, c.with_size ? &size : NULL, c.buffer),
                  c.expected);
        if (c.with_size) EXPECT_EQ(size, c.size_after);
        if (c.expected == EFI_SUCCESS) {
            EXPECT_EQ(memcmp(out, data, 10), 0);
            EXPECT_EQ(out[10], 0xEE);
        }
    }
}

TEST_F(KernelStartTest, ArgumentAssertions) {
    Bytes k = kernel_image();
    iovec kernel = {k.data(), k.size()}, none = {}, bad_initrd = {NULL, 5};
    EXPECT_HALT(orvix_exec(NULL, NULL, &kernel, &none), "parent");
    assert_in_progress = false;
    EXPECT_HALT(orvix_exec(fw.image_handle, NULL, &none, &none), "iovec_is_set(kernel)");
    assert_in_progress = false;
    EXPECT_HALT(orvix_exec(fw.image_handle, NULL, &kernel, &bad_initrd), "iovec_is_valid(initrd)");
    assert_in_progress = false;
}

TEST(OrvixConstants, InitrdMediaDevicePathBytes) {
    const uint8_t expected[24] = {0x04, 0x03, 20,   0,    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                  0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4,    0};
    EXPECT_EQ(memcmp(&initrd_media_device_path, expected, 24), 0);
}

}  // namespace
