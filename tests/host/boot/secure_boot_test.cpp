// The security override, the lock-protocol validator for add-ons and the
// SecureBoot variable test.
#include <cstring>

#include "boot/secure-boot.h"
#include "efi/guids.h"
#include "efi/protocol/shim-lock.h"
#include "fake-cpu.h"
#include "stub-test.h"

namespace {

using fakefw::Bytes;
using fakefw::DevicePath;

// The validator's view of each call, and its answer.
struct ValidatorLog {
    // Grows in step with paths, one entry per call, so the same index in both vectors belongs to
    // the same call.
    std::vector<const void *> buffers;
    std::vector<const EFI_DEVICE_PATH_PROTOCOL *> paths;
    // Read at the moment of each call, so a test can change it between calls without hooking
    // again.
    bool answer = false;
};

// The context must be the ValidatorLog that was given to hook_security_protocols, because it is
// cast back unchecked.
bool recording_validator(const void *context, const EFI_DEVICE_PATH_PROTOCOL *path, const void *buffer, size_t size) {
    ValidatorLog *log = (ValidatorLog *)context;
    log->paths.push_back(path);
    log->buffers.push_back(buffer);
    return log->answer;
}

class SecureBootTest : public StubTest {
  protected:
    void TearDown() override {
        security_override = {};
        StubTest::TearDown();
    }

    FakeCpu fake_cpu;
};

TEST_F(SecureBootTest, HooksAskTheValidatorFirstAndFallBackToTheFirmware) {
    // The two firmware functions refuse with different codes, so each result below tells who
    // answered: EFI_SECURITY_VIOLATION is Security, EFI_ACCESS_DENIED is Security2, and
    // EFI_SUCCESS can only come from the validator.
    EFI_SECURITY_ARCH_PROTOCOL *security = fw.install_security(
        [](UINT32, const EFI_DEVICE_PATH_PROTOCOL *) { return EFI_SECURITY_VIOLATION; });
    EFI_SECURITY2_ARCH_PROTOCOL *security2 = fw.install_security2(
        [](const EFI_DEVICE_PATH_PROTOCOL *, const void *, UINTN, bool) { return EFI_ACCESS_DENIED; });
    // Saved before hooking, since the hooks replace these members in the installed protocol
    // itself. The end of the test compares against them.
    auto firmware_member = security->FileAuthenticationState;
    auto firmware_member2 = security2->FileAuthentication;

    ValidatorLog log;
    hook_security_protocols(recording_validator, &log);
    EXPECT_EQ(security->FileAuthenticationState, security_hook);
    EXPECT_EQ(security2->FileAuthentication, security2_hook);

    DevicePath path = DevicePath().vendor_media(INITRD_MEDIA_GUID);
    uint8_t buffer[16] = {};

    // An accepting validator settles the matter: both hooks return success and the firmware
    // functions see no call.
    log.answer = true;
    EXPECT_EQ(security->FileAuthenticationState(security, 0, path.get()), EFI_SUCCESS);
    EXPECT_EQ(security2->FileAuthentication(security2, path.get(), buffer, sizeof(buffer), false), EFI_SUCCESS);
    EXPECT_TRUE(fw.security_calls.empty());
    EXPECT_TRUE(fw.security2_calls.empty());
    ASSERT_EQ(log.buffers.size(), 2u);
    EXPECT_EQ(log.buffers[0], nullptr);  // the Security call carries no buffer
    EXPECT_EQ(log.buffers[1], buffer);
    EXPECT_EQ(log.paths[0], path.get());

    // A refusal by the validator is not final: the hook hands the call on to the firmware's own
    // function, whose verdict is returned. The values 5 and true differ from the 0 and false used
    // above, so the checks below can tell that the arguments were passed through.
    log.answer = false;
    EXPECT_EQ(security->FileAuthenticationState(security, 5, path.get()), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(security2->FileAuthentication(security2, path.get(), buffer, sizeof(buffer), true), EFI_ACCESS_DENIED);
    ASSERT_EQ(fw.security_calls.size(), 1u);
    EXPECT_EQ(fw.security_calls[0].authentication_status, 5u);
    ASSERT_EQ(fw.security2_calls.size(), 1u);
    EXPECT_EQ(fw.security2_calls[0].buffer, buffer);
    EXPECT_TRUE(fw.security2_calls[0].boot_policy);

    unhook_security_protocols();
    EXPECT_EQ(security->FileAuthenticationState, firmware_member);
    EXPECT_EQ(security2->FileAuthentication, firmware_member2);
}

TEST_F(SecureBootTest, MissingProtocolsAreNotHooked) {
    ValidatorLog log;
    hook_security_protocols(recording_validator, &log);
    EXPECT_EQ(security_override.security, nullptr);
    EXPECT_EQ(security_override.security2, nullptr);
    // Nothing was hooked, so this has to leave the null protocol pointers alone.
    unhook_security_protocols();

    // Only Security: removal restores only that member.
    EFI_SECURITY_ARCH_PROTOCOL *security = fw.install_security();
    auto firmware_member = security->FileAuthenticationState;
    hook_security_protocols(recording_validator, &log);
    EXPECT_EQ(security->FileAuthenticationState, security_hook);
    EXPECT_EQ(security_override.security2, nullptr);
    EXPECT_EQ(security_override.original_hook2, nullptr);
    unhook_security_protocols();
    EXPECT_EQ(security->FileAuthenticationState, firmware_member);
}

TEST_F(SecureBootTest, HookWithoutOverrideHalts) {
    // Built by hand with the hooks as members, because going through hook_security_protocols would
    // fill in the very state that has to be absent here.
    EFI_SECURITY_ARCH_PROTOCOL security = {security_hook};
    EFI_SECURITY2_ARCH_PROTOCOL security2 = {security2_hook};
    security_override = {};
    EXPECT_HALT(security_hook(&security, 0, NULL), "security_override.validator");
    // The flag is global, so it is cleared after each expected halt to let the next assertion
    // start from the same state as the first.
    assert_in_progress = false;
    // With a validator present, security2_hook gets past that check and halts on the next missing
    // piece, the saved protocol pointer.
    security_override.validator = recording_validator;
    EXPECT_HALT(security2_hook(&security2, NULL, NULL, 0, false), "security_override.security2");
    assert_in_progress = false;
}

TEST_F(SecureBootTest, SecureBootVariable) {
    // Three states are told apart: no variable set by the test, one that says off, and one that
    // says on. Only the last counts as set.
    EXPECT_FALSE(secure_boot_variable_set());
    fw.set_secure_boot(false);
    EXPECT_FALSE(secure_boot_variable_set());
    fw.set_secure_boot(true);
    EXPECT_TRUE(secure_boot_variable_set());
}

// A first-stage loader's lock protocol that accepts one byte pattern.
struct FakeShimLock {
    SHIM_LOCK_PROTOCOL protocol;
    std::vector<std::pair<const void *, UINT32>> calls;
    uint8_t accepted_first_byte = 'M';
    // Verify is a plain function pointer that receives no object, so the static function finds its
    // log and accepted byte through this pointer. It must be set before the first call to verify.
    static FakeShimLock *active;

    static EFI_STATUS EFI_SYSV_ABI verify(void *buffer, UINT32 size) {
        // Recorded before the verdict, so refused buffers count in calls as well.
        active->calls.push_back({buffer, size});
        // The size is tested first, so an empty buffer is refused without reading its first byte.
        return size > 0 && ((uint8_t *)buffer)[0] == active->accepted_first_byte ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
    }
};
FakeShimLock *FakeShimLock::active = nullptr;

class ShimLockTest : public SecureBootTest {
  protected:
    // Fills in the protocol but does not install it. Each test calls install_shim itself, which
    // leaves room to check the behaviour without the protocol.
    void SetUp() override {
        SecureBootTest::SetUp();
        FakeShimLock::active = &shim;
        shim.protocol.Verify = FakeShimLock::verify;
    }
    void install_shim() { fw.install_protocol(nullptr, SHIM_LOCK_PROTOCOL_GUID, &shim.protocol); }
    FakeShimLock shim;
};

TEST_F(ShimLockTest, BufferIsVerifiedByTheLockProtocol) {
    uint8_t good[4] = {'M', 'Z', 0, 0}, bad[4] = {'X', 0, 0, 0};
    EXPECT_FALSE(shim_lock_check_image(NULL, NULL, good, sizeof(good)));  // no protocol
    install_shim();
    EXPECT_TRUE(shim_lock_check_image(NULL, NULL, good, sizeof(good)));
    EXPECT_FALSE(shim_lock_check_image(NULL, NULL, bad, sizeof(bad)));
    // Two calls for three checks: the one made before install_shim had no protocol to ask.
    ASSERT_EQ(shim.calls.size(), 2u);
    EXPECT_EQ(shim.calls[0].first, good);
    EXPECT_EQ(shim.calls[0].second, 4u);
}

TEST_F(ShimLockTest, BufferAbove4GiBIsRefusedNotTruncated) {
    install_shim();
    // Never dereferenced: the size alone decides.
    const void *huge = (const void *)0x1000;
    // Verify takes a 32-bit size. Cut to 32 bits, 0x100000000 would become 0 and 0x100000004 would
    // become 4, so the protocol would judge a buffer of the wrong length. The refusal therefore
    // has to come before the call, as the empty log shows.
    EXPECT_FALSE(shim_lock_check_image(NULL, NULL, huge, 0x100000000ull));
    EXPECT_FALSE(shim_lock_check_image(NULL, NULL, huge, 0x100000004ull));
    EXPECT_TRUE(shim.calls.empty());
}

TEST_F(ShimLockTest, WithoutBufferTheNamedFileIsRead) {
    install_shim();
    DevicePath disk = DevicePath().pci(1, 0);
    fakefw::FakeVolume &volume = fw.add_volume(disk);
    // The first byte decides in the fake: 'M' makes the first file acceptable and 'Q' makes the
    // second one refused.
    volume.add_file("\\loader\\addons\\a.addon.efi", Bytes{'M', 'Z', 1, 2, 3});
    volume.add_file("\\loader\\addons\\b.addon.efi", Bytes{'Q', 1});

    DevicePath good = DevicePath(disk).file_path(u"\\loader\\addons\\a.addon.efi");
    DevicePath bad = DevicePath(disk).file_path(u"\\loader\\addons\\b.addon.efi");
    DevicePath missing = DevicePath(disk).file_path(u"\\loader\\addons\\c.addon.efi");
    // The same file name as the good path, but on a device that carries no volume.
    DevicePath elsewhere = DevicePath().pci(2, 0).file_path(u"\\loader\\addons\\a.addon.efi");

    EXPECT_TRUE(shim_lock_check_image(NULL, good.get(), NULL, 0));
    ASSERT_EQ(shim.calls.size(), 1u);
    // The whole file reaches the protocol, all five bytes of it.
    EXPECT_EQ(shim.calls[0].second, 5u);
    EXPECT_FALSE(shim_lock_check_image(NULL, bad.get(), NULL, 0));
    EXPECT_FALSE(shim_lock_check_image(NULL, missing.get(), NULL, 0));
    EXPECT_FALSE(shim_lock_check_image(NULL, elsewhere.get(), NULL, 0));
    EXPECT_FALSE(shim_lock_check_image(NULL, NULL, NULL, 0));
    // The volume path alone names no file.
    EXPECT_FALSE(shim_lock_check_image(NULL, disk.get(), NULL, 0));
    // Only the good and the bad file got as far as verify. The other four calls had no file
    // contents to offer and were refused without asking.
    EXPECT_EQ(shim.calls.size(), 2u);
    // Refusals and failed lookups must close what they opened, just as the successful read does.
    EXPECT_EQ(volume.open_handles(), 0u);
}

}  // namespace
