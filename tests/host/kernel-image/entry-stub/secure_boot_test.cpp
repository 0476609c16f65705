// The Secure Boot state for boot_params and the memory-overwrite request,
// from the firmware's variables.
#include <optional>

#include "efi/guids.h"
#include "efi/protocol/shim-lock.h"
#include "entry-stub-test.h"
#include "kernel-image/entry-stub/efi-log.h"
#include "kernel-image/entry-stub/secure-boot.h"

namespace {

using fakefw::Bytes;

constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | BS_RT;

struct SecureBootTest : EntryStubTest {};

TEST_F(SecureBootTest, StateFromTheVariables) {
    // An empty optional means that the variable is not set at all, which differs from a variable
    // holding 0. mok_attributes matters only in rows that have a mok value.
    struct Case {
        const char *name;
        std::optional<Bytes> secure_boot, setup_mode, mok;
        UINT32 mok_attributes;
        // 1 is undetermined, 2 disabled and 3 enabled.
        UINT8 expected;
        bool error_message;
    };
    // Enabled needs SecureBoot = 1 and a SetupMode that is absent or 0. The shim's variable can
    // then turn 3 into 2, but only as a single byte of 1 without the non-volatile attribute; a
    // non-volatile one could have been written by the operating system, so it is ignored.
    const Case cases[] = {
        {"no SecureBoot variable", {}, {}, {}, 0, 2, false},
        {"off", Bytes{0}, Bytes{0}, {}, 0, 2, false},
        {"on", Bytes{1}, Bytes{0}, {}, 0, 3, false},
        {"on without SetupMode", Bytes{1}, {}, {}, 0, 3, false},
        {"on in setup mode", Bytes{1}, Bytes{1}, {}, 0, 2, false},
        {"more than one byte", Bytes{1, 0}, Bytes{0}, {}, 0, 1, true},
        {"shim validation off, volatile", Bytes{1}, Bytes{0}, Bytes{1}, BS_RT, 2, false},
        {"shim validation off, non-volatile", Bytes{1}, Bytes{0}, Bytes{1}, NV_BS_RT, 3, false},
        {"shim validation on", Bytes{1}, Bytes{0}, Bytes{0}, BS_RT, 3, false},
        {"shim state of two bytes", Bytes{1}, Bytes{0}, Bytes{1, 0}, BS_RT, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Variables and output from the row before would otherwise decide this one, as absent
        // values are simply not set.
        fw.variables.clear();
        fw.con_out.clear_capture();
        if (c.secure_boot) fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, BS_RT, *c.secure_boot);
        if (c.setup_mode) fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, BS_RT, *c.setup_mode);
        if (c.mok) fw.set_variable(u"MokSBStateRT", SHIM_LOCK_PROTOCOL_GUID, c.mok_attributes, *c.mok);
        // The enabled message is printed only at a raised threshold, so without this line the last
        // check would fail for the rows that expect 3.
        log_threshold = LOG_THRESHOLD_DEBUG;
        EXPECT_EQ(query_secure_boot_state(), c.expected);
        std::string out = console();
        EXPECT_EQ(out.find("ERROR: Could not determine UEFI Secure Boot status.") != std::string::npos, c.error_message)
            << out;
        EXPECT_EQ(out.find("EFI stub: UEFI Secure Boot is enabled.") != std::string::npos, c.expected == 3) << out;
    }
}

TEST_F(SecureBootTest, EnabledIsSaidOnlyWithARaisedThreshold) {
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, BS_RT, Bytes{1});
    EXPECT_EQ(query_secure_boot_state(), 3);
    EXPECT_EQ(console(), "");
}

TEST_F(SecureBootTest, ReadFailureOtherThanAbsenceIsUndetermined) {
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, BS_RT, Bytes{1});
    // The variable exists and holds 1, but reading it fails. That must give 1 and an error, where
    // a missing variable quietly gives 2.
    fw.get_variable_faults[u"SecureBoot"] = EFI_DEVICE_ERROR;
    EXPECT_EQ(query_secure_boot_state(), 1);
    EXPECT_NE(console().find("ERROR: Could not determine UEFI Secure Boot status."), std::string::npos);
}

TEST_F(SecureBootTest, MemoryWipeIsRequestedOnlyWhereTheVariableExists) {
    request_memory_wipe_on_reset();
    EXPECT_EQ(fw.variable(u"MemoryOverwriteRequestControl", MEMORY_OVERWRITE_REQUEST_CONTROL_GUID), nullptr);
    // A missing variable means that the firmware does not offer the feature, so the stub must not
    // try to create it.
    EXPECT_EQ(fw.set_variable_calls, 0u);

    fw.set_variable(u"MemoryOverwriteRequestControl", MEMORY_OVERWRITE_REQUEST_CONTROL_GUID, NV_BS_RT, Bytes{0});
    request_memory_wipe_on_reset();
    const fakefw::Variable *v = fw.variable(u"MemoryOverwriteRequestControl", MEMORY_OVERWRITE_REQUEST_CONTROL_GUID);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, Bytes{1});
    // Only the value changes, from 0 to 1; the attributes must be those the variable already had,
    // because UEFI refuses a write that changes them.
    EXPECT_EQ(v->attributes, NV_BS_RT);
}

}  // namespace
