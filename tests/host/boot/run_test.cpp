// The main flow end to end against the simulated firmware: what the kernel
// image receives, the piece order of the initrd, and clean-up on every exit.
#include <cstring>

#include "boot/addons.h"
#include "boot/kernel-start-handover.h"
#include "boot/kernel-start.h"
#include "boot/stack-guard.h"
#include "boot/stub.h"
#include "efi/guids.h"
#include "fake-cpu.h"
#include "fakefw/pe-builder.h"
#include "smbios-oem-table.h"
#include "stub-test.h"
#include "utf16-text.h"

namespace {

using fakefw::Bytes;
using fakefw::PE_SECTION_TABLE;

// Builds a small PE image that stands for the kernel. With the default major version the stub
// starts it through the firmware; the handover test passes 0 to get the other way of starting.
Bytes kernel_image(uint16_t major = 3) {
    fakefw::PeSpec spec;
    spec.file_offset_is_rva = true;
    spec.entry_point = 0x1000;
    spec.major_image_version = major;
    spec.sections.push_back({".text", Bytes(64, 0xC3)});
    return fakefw::build_pe(spec);
}

// What the kernel image saw while it ran.
struct KernelView {
    int starts = 0;
    bool has_options = false;
    std::u16string options;
    // Counted in bytes, with the terminating NUL included.
    UINT32 options_size = 0;
    bool has_initrd = false;
    Bytes initrd;
    uint64_t initrd_address = 0;
};

class RunTest : public StubTest {
  protected:
    void SetUp() override {
        StubTest::SetUp();
        kernel = kernel_image();
    }
    void TearDown() override {
        // handover_call is a global that one test replaces. Without this, later tests would jump
        // into that test's lambda.
        handover_call = saved_handover;
        StubTest::TearDown();
    }

    // The unified image as loaded: its bytes are its memory layout.
    void load_unified(std::vector<fakefw::PeSection> sections) {
        fakefw::PeSpec spec;
        // File offsets equal the addresses in memory, so the built bytes can serve as the loaded
        // image without laying out the sections again.
        spec.file_offset_is_rva = true;
        spec.entry_point = 0x1000;
        spec.major_image_version = 3;
        spec.sections = std::move(sections);
        // ImageBase points into this member, so it has to stay unchanged until run() has returned.
        unified = fakefw::build_pe(spec);
        fw.loaded_image.ImageBase = unified.data();
        fw.loaded_image.ImageSize = unified.size();
        // Ties the kernel's bytes to a host function that runs when the firmware starts that
        // image. The kernel member must therefore have its final contents before load_unified() is
        // called, and the callers put the same bytes into the .orvix section.
        fw.register_image(kernel.data(), kernel.size(),
                          [this](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) { return kernel_entry(image, st); });
    }

    // Stands in for the kernel's code. It records what a kernel would find, its options and the
    // initrd offered through LoadFile2, and returns the status chosen by the test.
    EFI_STATUS kernel_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
        seen.starts++;
        EFI_LOADED_IMAGE_PROTOCOL *li = &fakefw::current()->image(image)->loaded_image;
        if (li->LoadOptions) {
            seen.has_options = true;
            // Read up to the terminating NUL, so a line handed over without one would show up as a
            // wrong string.
            seen.options = (const char16_t *)li->LoadOptions;
            seen.options_size = li->LoadOptionsSize;
        }
        fakefw::DevicePath path = fakefw::initrd_media_path();
        // LocateDevicePath moves the pointer it is given past the part it matched. It gets a copy,
        // and the calls below start from path.get() again.
        EFI_DEVICE_PATH_PROTOCOL *p = path.get();
        EFI_HANDLE handle = NULL;
        if (st->BootServices->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &p, &handle) == EFI_SUCCESS) {
            EFI_LOAD_FILE2_PROTOCOL *lf = NULL;
            st->BootServices->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, (void **)&lf);
            seen.has_initrd = true;
            // The cast holds for the stub's own provider, whose protocol structure is an
            // InitrdLoadFile. With a foreign provider in place the stub fails before it starts the
            // kernel, so this line is not reached then.
            seen.initrd_address = ((InitrdLoadFile *)lf)->address;
            UINTN size = 0;
            // The first call has no buffer and just reports the size; the second one fills a
            // buffer of that size.
            lf->LoadFile(lf, path.get(), false, &size, NULL);
            seen.initrd.resize(size);
            lf->LoadFile(lf, path.get(), false, &size, seen.initrd.data());
        }
        return kernel_status;
    }

    uint64_t section_address(size_t index) const {
        // A PE section header takes 40 bytes and has its virtual address at offset 12, so the
        // address for index 2 is read 92 bytes into the section table. memcpy avoids an unaligned
        // read.
        const uint8_t *h = unified.data() + PE_SECTION_TABLE + 40 * index;
        uint32_t va;
        memcpy(&va, h + 12, 4);
        return (uint64_t)(uintptr_t)unified.data() + va;
    }

    Bytes kernel, unified;
    KernelView seen;
    EFI_STATUS kernel_status = EFI_SUCCESS;
    // Initialised when the fixture is built, before a test body can replace the global.
    handover_call_t saved_handover = handover_call;
    FakeCpu fake_cpu;
};

TEST_F(RunTest, KernelGetsTheLoadersLineAndThePaddedInitrd) {
    load_unified({{".orvix", kernel},
                  {".cmdline", fakefw::bytes_of("console=ttyS0")},
                  {".initrd", Bytes{0xA1, 0xA2, 0xA3}},
                  {".ucode", Bytes{0xB1, 0xB2, 0xB3, 0xB4, 0xB5}},
                  {".uname", fakefw::bytes_of("6.1.0")}});
    // The blanks at both ends must go, while the two spaces between the words stay.
    fw.set_load_options(u" quiet  splash \t");

    EXPECT_EQ(run(fw.image_handle), EFI_SUCCESS);
    EXPECT_EQ(seen.starts, 1);
    // Cleaned, then measured and kept: without Secure Boot the loader wins.
    EXPECT_EQ(seen.options, u"quiet  splash");
    // The line "quiet  splash" has 13 characters; with the NUL that makes 14 UTF-16 units, or 28
    // bytes.
    EXPECT_EQ(seen.options_size, (13u + 1) * 2);
    // Microcode first, each piece padded to 4 bytes.
    EXPECT_EQ(seen.initrd, (Bytes{0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0}));
    EXPECT_LT(seen.initrd_address, 0x100000000ull);
    EXPECT_NE(console().find("../src/boot/kernel-start.cpp:"), std::string::npos);
    // A kernel is not expected to come back, so its return is logged as an error even with the
    // status Success, which run() passes on.
    EXPECT_NE(console().find("@orvix_exec: Error starting kernel image: Success"), std::string::npos) << console();
    // No TPM: nothing was fully measured, so no StubPcr* variable.
    for (const char16_t *name :
         {u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts", u"StubPcrInitRDConfExts"})
        EXPECT_EQ(fw.variable(name, LOADER_VARIABLE_GUID), nullptr);
    // The provider has to be gone after the run, because its handle would otherwise keep referring
    // to an initrd that run() has released.
    EXPECT_TRUE(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID).empty());
}

struct PcrCase {
    const char *name;
    const char16_t *options;
    bool global_credentials;
    bool extensions;
    EFI_STATUS extend_status;
    // Each entry is the PCR number as text, or nullptr when the variable must not exist. The order
    // matches the names array in the test.
    std::vector<const char16_t *> expected;  // StubPcrKernelImage, ...Parameters, ...SysExts, ...ConfExts
};

class RunPcrTest : public RunTest, public ::testing::WithParamInterface<PcrCase> {};

// Puts credentials and extensions where the stub looks for them, runs it with a TPM and reads back
// the StubPcr* variables, which are to be set for those parts alone that were measured in full.
TEST_P(RunPcrTest, MeasurementStatesDecideThePcrVariables) {
    const PcrCase &c = GetParam();
    fakefw::DevicePath disk = fakefw::DevicePath().pci(1, 0);
    fakefw::FakeVolume &volume = fw.add_volume(disk);
    fw.loaded_image.DeviceHandle = volume.handle;
    // The directory for the files next to the image is named after this path with ".extra.d"
    // added. Without the path the stub could not find them.
    fw.set_image_file_path(fakefw::DevicePath().file_path(u"\\EFI\\images\\uki.efi"));
    volume.add_file("\\EFI\\images\\uki.efi.extra.d\\local.cred", "local");
    if (c.global_credentials) volume.add_file("\\loader\\credentials\\global.cred", "global");
    if (c.extensions) {
        volume.add_file("\\EFI\\images\\uki.efi.extra.d\\tools.raw", "sysext");
        volume.add_file("\\EFI\\images\\uki.efi.extra.d\\etc.confext.raw", "confext");
    }
    // A failing extend is no reason to stop: run() is expected to succeed in all cases, and the
    // failure shows in the missing variables.
    fw.install_tcg2().hash_log_extend_status = c.extend_status;
    load_unified({{".orvix", kernel}, {".cmdline", fakefw::bytes_of("console=ttyS0")}});
    if (c.options) fw.set_load_options(c.options);

    EXPECT_EQ(run(fw.image_handle), EFI_SUCCESS);
    const char16_t *names[] = {u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts",
                               u"StubPcrInitRDConfExts"};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(fakefw::narrow(names[i]));
        if (c.expected[i])
            EXPECT_EQ(fw.variable_string(names[i], LOADER_VARIABLE_GUID), c.expected[i]);
        else
            EXPECT_EQ(fw.variable(names[i], LOADER_VARIABLE_GUID), nullptr);
    }
}

// The kernel image goes with PCR 11, the parameters and the configuration extensions with 12, the
// system extensions with 13. A part that was not there, such as the extensions in no_line, gets no
// variable.
PcrCase pcr_cases[] = {
    {"everything_measured", u"quiet", true, true, EFI_SUCCESS, {u"11", u"12", u"13", u"12"}},
    // The parameters state also stands without a loader line.
    {"no_line", nullptr, true, false, EFI_SUCCESS, {u"11", u"12", nullptr, nullptr}},
    // No global credentials: no archive, so nothing handed over went unmeasured.
    {"no_global_credentials", u"quiet", false, true, EFI_SUCCESS, {u"11", u"12", u"13", u"12"}},
    {"extends_fail", u"quiet", true, true, EFI_DEVICE_ERROR, {nullptr, nullptr, nullptr, nullptr}},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunPcrTest, ::testing::ValuesIn(pcr_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A loader line of blanks alone counts as none. The embedded line then takes over and is trimmed
// in the same way.
TEST_F(RunTest, EmbeddedLineWhenTheLoaderGivesNoneAndTheOnlyInitrdStaysInPlace) {
    load_unified({{".orvix", kernel}, {".cmdline", fakefw::bytes_of(" console=ttyS0 ")}, {".initrd", Bytes(10, 7)}});
    fw.set_load_options(u"   ");
    UINT64 allocations_before = fw.memory.allocations;
    EXPECT_EQ(run(fw.image_handle), EFI_SUCCESS);
    EXPECT_EQ(seen.options, u"console=ttyS0");
    // The only piece is the section itself: no copy, no padding.
    EXPECT_EQ(seen.initrd, Bytes(10, 7));
    // Index 2 is the .initrd section. Equal addresses prove that the kernel was given the
    // section's own memory, and its 10 bytes show that padding to 4 is not applied to a single
    // piece.
    EXPECT_EQ(seen.initrd_address, section_address(2));
    // A joined initrd would need page allocations. With pool blocks alone among the freed ones, no
    // pages were taken and given back on the way.
    for (const fakefw::FreedBlock &b : fw.memory.freed) EXPECT_TRUE(b.pool) << "pages were allocated";
    (void)allocations_before;
}

TEST_F(RunTest, NoInitrdNoProviderAndNoLine) {
    load_unified({{".orvix", kernel}});
    EXPECT_EQ(run(fw.image_handle), EFI_SUCCESS);
    EXPECT_EQ(seen.starts, 1);
    EXPECT_FALSE(seen.has_initrd);
    EXPECT_FALSE(seen.has_options);
}

// Sections ahead of the first .profile form the base, and each .profile begins the next profile,
// counted from 0. The three runs share one loaded image, so run() must leave its sections as they
// were.
TEST_F(RunTest, ProfileSelectsItsCommandLine) {
    load_unified({{".orvix", kernel},
                  {".cmdline", fakefw::bytes_of("base")},
                  {".profile", fakefw::bytes_of("ID=zero")},
                  {".cmdline", fakefw::bytes_of("zero")},
                  {".profile", fakefw::bytes_of("ID=one")},
                  {".cmdline", fakefw::bytes_of("one")}});
    fw.set_load_options(u"@1");
    EXPECT_EQ(run(fw.image_handle), EFI_SUCCESS);
    EXPECT_EQ(seen.options, u"one");

    // The largest 32-bit number matches neither profile, and the base line applies.
    fw.set_load_options(u"@4294967295");
    EXPECT_EQ(run(fw.image_handle), EFI_SUCCESS);
    EXPECT_EQ(seen.options, u"base");

    // The selector is cut off and the rest counts as the loader's line, which replaces the line
    // "zero" of the chosen profile.
    fw.set_load_options(u"@0 extra");
    EXPECT_EQ(run(fw.image_handle), EFI_SUCCESS);
    EXPECT_EQ(seen.options, u"extra");
}

// The loader's line is dropped as a whole and not joined to the embedded one, so nothing from
// outside the image reaches the kernel's parameters here.
TEST_F(RunTest, SecureBootDropsTheLoadersLineForTheEmbeddedOne) {
    fw.set_secure_boot(true);
    load_unified({{".orvix", kernel}, {".cmdline", fakefw::bytes_of("console=ttyS0")}});
    fw.set_load_options(u"init=/bin/sh");
    EXPECT_EQ(run(fw.image_handle), EFI_SUCCESS);
    EXPECT_EQ(seen.options, u"console=ttyS0");
}

class RunSmbiosTest : public RunTest {
  protected:
    void install_oem(const std::string &text) { smbios.install({text}); }
    SmbiosOemTable smbios;
};

TEST_F(RunSmbiosTest, OemStringExtendsTheLineExceptInAConfidentialGuest) {
    // The text before the second equals sign is the key; what follows it is added to the line
    // after a space.
    install_oem("io.vostrel.stub.kernel-cmdline-extra=console=ttyS1");
    load_unified({{".orvix", kernel}, {".cmdline", fakefw::bytes_of("quiet")}});
    EXPECT_EQ(run(fw.image_handle), EFI_SUCCESS);
    EXPECT_EQ(seen.options, u"quiet console=ttyS1");

    // A TDX guest: the host's tables are not consulted.
    CpuidResult l0 = {0x21, 0, 0, 0};
    // Leaf 0 reports 0x21 as the highest leaf, so that the TDX leaf may be queried, and spells the
    // vendor name in EBX, EDX, ECX.
    FakeCpu::put_text(&l0.ebx, &l0.edx, &l0.ecx, "GenuineIntel");
    fake_cpu.set(0, l0);
    // Bit 31 of ECX in leaf 1 says that a hypervisor is present.
    fake_cpu.set(1, {0, 0, 0x80000000u, 0});
    CpuidResult tdx = {};
    // The signature fills the three registers, 12 bytes, which is why the name is padded with four
    // spaces.
    FakeCpu::put_text(&tdx.ebx, &tdx.edx, &tdx.ecx, "IntelTDX    ");
    fake_cpu.set(0x21, tdx);
    // Image and SMBIOS table are the same as in the first run; the CPUID answers alone make the
    // extra text disappear.
    EXPECT_EQ(run(fw.image_handle), EFI_SUCCESS);
    EXPECT_EQ(seen.options, u"quiet");
}

TEST_F(RunTest, EveryExitCleansUp) {
    // Each case ends run() at another point; the leak check of the fixture
    // covers all of them, and each reports its status.
    struct Case {
        const char *name;
        std::function<void()> arrange;
        EFI_STATUS expected;
        const char *message;
    } cases[] = {
        {"no loaded image", [&] { fw.image_handle = fw.add_device_handle(fakefw::DevicePath()); }, EFI_UNSUPPORTED,
         "@run: Error getting a LoadedImageProtocol handle: Unsupported"},
        {"no kernel section",
         [&] {
             load_unified({{".cmdline", fakefw::bytes_of("quiet")}, {".initrd", Bytes(5, 1)}});
         },
         EFI_NOT_FOUND, "Image lacks .orvix section."},
        {"bad kernel image",
         [&] {
             // The section is there but does not hold a PE image, so the failure comes when the
             // kernel is loaded, after the pieces of the initrd have been gathered.
             kernel = fakefw::bytes_of("not a kernel at all");
             load_unified({{".orvix", kernel}, {".initrd", Bytes(5, 1)}, {".ucode", Bytes(3, 2)}});
             fw.set_load_options(u"quiet");
         },
         EFI_LOAD_ERROR, "Bad kernel image: Load error"},
        {"kernel comes back with an error",
         [&] {
             // The loop does not reset this status. The next case is not affected, since it ends
             // before the kernel starts; a case added after this one has to set it again.
             kernel_status = EFI_DEVICE_ERROR;
             load_unified({{".orvix", kernel}, {".initrd", Bytes(5, 1)}, {".ucode", Bytes(3, 2)}});
             fw.set_load_options(u"quiet");
         },
         EFI_DEVICE_ERROR, "Error starting kernel image: Device error"},
        {"another initrd provider",
         [&] {
             // Two providers on the same device path cannot coexist, so the stub must report the
             // clash and release the initrd it has already built.
             fw.install_initrd_load_file2(Bytes(4, 4));
             load_unified({{".orvix", kernel}, {".initrd", Bytes(5, 1)}, {".ucode", Bytes(3, 2)}});
             fw.set_load_options(u"quiet");
         },
         EFI_ALREADY_STARTED, "Error registering initrd: Already started"},
        // (last: the other provider stays installed)
    };
    EFI_HANDLE stub_image = fw.image_handle;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fw.image_handle = stub_image;
        fw.con_out.clear_capture();
        // The bad kernel case overwrites this member, so each case starts from a fresh image.
        kernel = kernel_image();
        c.arrange();
        EXPECT_EQ(run(fw.image_handle), c.expected);
        EXPECT_NE(console().find(c.message), std::string::npos) << console();
        // Checked after each case as well as in the fixture, so that the trace names the exit that
        // leaked.
        EXPECT_EQ(fw.memory.leak_report(), "");
    }
    fw.image_handle = stub_image;
}

TEST_F(RunTest, HandoverKernelGetsTheSettledLine) {
    if (!fw.memory.low_arena_mapped()) GTEST_SKIP() << "no memory below 0xA0000 on this host";
    // The lambda below captures nothing, so that it converts to a plain function pointer. A static
    // variable is how it can still pass its result out.
    static std::string line;
    // Copies the line during the call, while the parameters are valid. The header holds the
    // address in 32 bits.
    handover_call = [](uintptr_t, EFI_HANDLE, EFI_SYSTEM_TABLE *, boot_params *params) {
        line = (const char *)(uintptr_t)params->hdr.cmd_line_ptr;
    };
    kernel = kernel_image(/* major= */ 0);
    // Resizing may move the bytes, so it has to happen before k is taken. The added bytes are
    // zero.
    kernel.resize(16384);
    uint8_t *k = kernel.data();
    // Clears the whole x86 setup header, so that just the fields set below count.
    memset(k + 0x1F1, 0, 0x26C - 0x1F1);
    k[0x1FE] = 0x55;
    k[0x1FF] = 0xAA;
    // Gives the end of the header relative to 0x202: 0x202 + 0x6A = 0x26C, the same end as in the
    // memset above.
    k[0x201] = 0x6A;
    memcpy(k + 0x202, "HdrS", 4);
    // Together with the next byte this is boot protocol version 0x020F, that is 2.15.
    k[0x206] = 0x0F;
    k[0x207] = 0x02;
    // Marks the kernel as relocatable; the flag at 0x236 announces the 64-bit EFI handover entry,
    // and 0x238 allows a line of up to 255 characters.
    k[0x234] = 1;
    k[0x236] = 0x08;
    k[0x238] = 0xFF;
    load_unified({{".orvix", kernel}, {".cmdline", fakefw::bytes_of("console=ttyS0 quiet")}});
    // The replaced handover returns, which a kernel entered this way does not do, so run() reports
    // a load error. The kernel's PE entry must not have been used as well.
    EXPECT_EQ(run(fw.image_handle), EFI_LOAD_ERROR);
    EXPECT_EQ(line, "console=ttyS0 quiet");
    EXPECT_EQ(seen.starts, 0);
}

TEST_F(RunTest, PieceOrderWithAddons) {
    // The order run() builds: microcode add-ons last to first, the slots,
    // initrd add-ons first to last; empty add-ons are left out.
    Bytes u1 = {1}, u2 = {2}, i1 = {3}, i2 = {4};
    // Each blob is one byte with its own value, so the first byte of a piece tells where it came
    // from.
    AddonBlob ucode[3] = {
        {(CHAR16 *)u"u1", u1.data(), 1}, {(CHAR16 *)u"empty", NULL, 0}, {(CHAR16 *)u"u2", u2.data(), 1}};
    AddonBlob initrd[2] = {{(CHAR16 *)u"i1", i1.data(), 1}, {(CHAR16 *)u"i2", i2.data(), 1}};
    // The slots not filled below stay empty and must not turn into pieces.
    iovec slots[N_INITRD_SLOTS] = {};
    Bytes embedded_ucode = {5}, embedded_initrd = {6};
    slots[INITRD_UCODE] = {embedded_ucode.data(), 1};
    slots[INITRD_BASE] = {embedded_initrd.data(), 1};

    InitrdPieces pieces = {};
    MeasurementState parameters = NOTHING_YET;
    measure_and_append_ucode_addons(ucode, 3, &pieces, &parameters);
    initrd_pieces_append_slots(&pieces, slots);
    measure_and_append_initrd_addons(initrd, 2, &pieces, &parameters);
    std::vector<uint8_t> order;
    for (size_t i = 0; i < pieces.n; i++) order.push_back(*(uint8_t *)pieces.items[i].iov_base);
    // Microcode add-ons come backwards as 2, 1, then the embedded microcode 5 and initrd 6, then
    // the initrd add-ons forwards as 3, 4.
    EXPECT_EQ(order, (std::vector<uint8_t>{2, 1, 5, 6, 3, 4}));
    // Every add-on measurement went in, none reached a register.
    EXPECT_EQ(parameters, INCOMPLETE);
    initrd_pieces_free(&pieces);

    // A count without a list breaks the precondition and must halt; the flag is cleared by hand so
    // that the rest of the test can go on.
    EXPECT_HALT(measure_and_append_ucode_addons(NULL, 1, &pieces, &parameters), "ucode_addons || n_ucode_addons == 0");
    assert_in_progress = false;
}

// When the N-th add-on of a list cannot be measured, the kernel gets exactly
// the add-ons before it: every piece it receives has its event in PCR 12.
TEST_F(RunTest, AnAddonThatCannotBeMeasuredEndsItsList) {
    Bytes a = {0xA1}, b = {0xB2}, c = {0xC3};
    AddonBlob addons[3] = {{(CHAR16 *)u"a.addon.efi", a.data(), 1},
                           {(CHAR16 *)u"b.addon.efi", b.data(), 1},
                           {(CHAR16 *)u"c.addon.efi", c.data(), 1}};
    struct List {
        const char *kind;
        // Both steps have the same signature, so one loop can test them; they differ in the
        // direction of walk.
        void (*step)(const AddonBlob *, size_t, InitrdPieces *, MeasurementState *);
        std::vector<uint8_t> walk;  // the order the step measures in
        const char *names[3];
    };
    const List lists[] = {
        {"UCODE", measure_and_append_ucode_addons, {0xC3, 0xB2, 0xA1}, {"c", "b", "a"}},
        {"INITRD", measure_and_append_initrd_addons, {0xA1, 0xB2, 0xC3}, {"a", "b", "c"}},
    };
    fakefw::FakeTcg2 &tpm = fw.install_tcg2();
    // The inner loop lets the first, second or third extend fail. The fourth value is beyond the
    // three add-ons, so no extend fails and the whole list goes through.
    for (const List &list : lists)
        for (size_t failing = 1; failing <= 4; failing++) {
            SCOPED_TRACE(std::string(list.kind) + ", extend " + std::to_string(failing) + " fails");
            // The TPM is shared by all rounds, so its events and its count of attempts start
            // afresh each time.
            tpm.events.clear();
            tpm.extend_attempts = 0;
            tpm.fail_extend_call = failing;
            fw.con_out.clear_capture();

            InitrdPieces pieces = {};
            MeasurementState parameters = MeasurementState::NOTHING_YET;
            list.step(addons, 3, &pieces, &parameters);

            // The add-ons before the failing one are kept: 0, 1 and 2 for failures at 1, 2 and 3,
            // and all 3 for failing = 4. For microcode with failing = 2, c is kept, b is named in
            // the message and a is not tried.
            size_t kept = failing - 1 < 3 ? failing - 1 : 3;
            std::vector<uint8_t> got, measured;
            for (size_t i = 0; i < pieces.n; i++) got.push_back(*(uint8_t *)pieces.items[i].iov_base);
            for (const fakefw::MeasuredEvent &e : tpm.events_for(12)) measured.push_back(e.data.at(0));
            EXPECT_EQ(got, std::vector<uint8_t>(list.walk.begin(), list.walk.begin() + kept));
            EXPECT_EQ(measured, got);
            if (failing <= 3) {
                std::string message = std::string("Unable to extend PCR 12 with ") + list.kind + " addon '" +
                                      list.names[failing - 1] + ".addon.efi': Device error";
                EXPECT_NE(console().find(message), std::string::npos) << console();
                // Nothing after the failing add-on is even offered to the TPM.
                EXPECT_EQ(tpm.extend_attempts, failing);
            } else
                EXPECT_EQ(console(), "");
            // Giving up early still leaves COMPLETE, because everything handed to the kernel was
            // measured. With no add-on kept the state stays at NOTHING_YET.
            EXPECT_EQ(parameters, kept > 0 ? MeasurementState::COMPLETE : MeasurementState::NOTHING_YET);
            initrd_pieces_free(&pieces);
        }
}

// The names, the data and the array itself all pass to named_addon_free_many, and the leak check
// of the fixture notices whatever it leaves behind.
TEST_F(RunTest, NamedAddonFreeMany) {
    AddonBlob *addons = (AddonBlob *)xmalloc(2 * sizeof(AddonBlob));
    addons[0] = {pool_string(u"a.addon.efi"), xmalloc(4), 4};
    addons[1] = {pool_string(u"b.addon.efi"), xmalloc(8), 8};
    named_addon_free_many(addons, 2);
    named_addon_free_many(NULL, 0);
    // An array without entries is still an allocation and has to be freed.
    named_addon_free_many((AddonBlob *)xmalloc(sizeof(AddonBlob)), 0);
    EXPECT_HALT(named_addon_free_many(NULL, 1), "a || n == 0");
    assert_in_progress = false;
}

TEST_F(RunTest, EntryPointSeedsTheGuardAndPausesForMessages) {
    load_unified({{".orvix", kernel}});
    fakefw::FakeRng &rng = fw.install_rng();
    // The guard takes these eight bytes as a little-endian number, so the first byte, 1, becomes
    // the lowest.
    rng.queue = {1, 2, 3, 4, 5, 6, 7, 8};
    // The entry point changes the guard value of the whole test program, so the old value is put
    // back at the end.
    uintptr_t before = __security_cookie;
    EXPECT_EQ(stub_entry_point(fw.image_handle, fw.st), EFI_SUCCESS);
    EXPECT_EQ(__security_cookie, (uintptr_t)0x0807060504030201ull);
    // One message ("Error starting kernel image: Success"): 2.5 s.
    EXPECT_EQ(fw.clock.stalled_us, 2500000u);
    // The counter is back at zero once the pause is over, so the messages of this run do not
    // lengthen a later one.
    EXPECT_EQ(log_message_count, 0u);
    __security_cookie = before;
}

// With no RNG protocol installed, RDRAND comes first and the time stamp counter is the last
// resort.
TEST_F(RunTest, GuardFallsBackToRdrandThenTheTimeStampCounter) {
    fake_cpu.rdrand_works = true;
    fake_cpu.rdrand_value = 0x1122334455667788ull;
    fake_cpu.tsc = 0x99;
    EXPECT_EQ(stack_guard_random_value(), (uintptr_t)0x1122334455667788ull);
    fake_cpu.rdrand_works = false;
    EXPECT_EQ(stack_guard_random_value(), (uintptr_t)0x99);

    fakefw::FakeRng &rng = fw.install_rng();
    // An RNG that is present but fails must be treated like a missing one, so the value comes from
    // RDRAND again.
    rng.status = EFI_DEVICE_ERROR;
    fake_cpu.rdrand_works = true;
    EXPECT_EQ(stack_guard_random_value(), (uintptr_t)0x1122334455667788ull);
}

}  // namespace
