// The legacy console control protocol of older firmware.
#include "efi/protocol/graphics-output.h"
#include "fakefw/internal.h"

namespace fakefw {

// Returns null when no fake is installed or self is a foreign pointer; the callers turn that into
// EFI_INVALID_PARAMETER.
static FakeConsoleControl *console_control_of(EFI_CONSOLE_CONTROL_PROTOCOL *self) {
    FakeConsoleControl *c = fw().state->console_control.get();
    return c && &c->protocol == self ? c : nullptr;
}

static EFI_STATUS EFIAPI cc_get_mode(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                                     BOOLEAN *graphics_exists, BOOLEAN *std_in_locked) {
    if (!enter_boot_service("ConsoleControl.GetMode")) return EFI_UNSUPPORTED;
    FakeConsoleControl *c = console_control_of(self);
    if (!c || !mode) return EFI_INVALID_PARAMETER;
    c->get_mode_calls++;
    // The call is already counted here, so a forced failure shows in get_mode_calls while the
    // caller's outputs stay untouched.
    if (c->get_mode_status != EFI_SUCCESS) return c->get_mode_status;
    *mode = c->mode;
    // Computed on each call from the handles that carry graphics output, so it follows protocols
    // installed later. Both optional outputs may be null.
    if (graphics_exists) *graphics_exists = !fw().handles_with(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID).empty();
    if (std_in_locked) *std_in_locked = false;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI cc_set_mode(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
    if (!enter_boot_service("ConsoleControl.SetMode")) return EFI_UNSUPPORTED;
    FakeConsoleControl *c = console_control_of(self);
    if (!c) return EFI_INVALID_PARAMETER;
    // The request and the fake clock's stall total are logged before the status and range checks,
    // so rejected modes appear too. The two vectors grow together: entry i of one belongs to entry
    // i of the other.
    c->set_mode_calls.push_back(mode);
    c->set_mode_stalled_us.push_back(fw().clock.stalled_us);
    if (c->set_mode_status != EFI_SUCCESS) return c->set_mode_status;
    if (mode >= EfiConsoleControlScreenMaxValue) return EFI_INVALID_PARAMETER;
    c->mode = mode;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI cc_lock_std_in(EFI_CONSOLE_CONTROL_PROTOCOL *, CHAR16 *) {
    if (!enter_boot_service("ConsoleControl.LockStdIn")) return EFI_UNSUPPORTED;
    return EFI_UNSUPPORTED;
}

FakeConsoleControl &FakeFirmware::install_console_control() {
    // A repeated call resets the existing object in place and keeps its handle. The protocol
    // address therefore stays the same and needs no second installation, but earlier settings and
    // recorded calls are lost.
    EFI_HANDLE existing = state->console_control ? state->console_control->handle : nullptr;
    if (!state->console_control) state->console_control = std::make_unique<FakeConsoleControl>();
    *state->console_control = FakeConsoleControl{};
    // The function pointers must be set after the reset above, which would otherwise wipe them.
    console_control = state->console_control.get();
    console_control->protocol.GetMode = cc_get_mode;
    console_control->protocol.SetMode = cc_set_mode;
    console_control->protocol.LockStdIn = cc_lock_std_in;
    console_control->handle = existing ? existing
                                       : install_protocol(nullptr, EFI_CONSOLE_CONTROL_PROTOCOL_GUID,
                                                          &console_control->protocol);
    return *console_control;
}

}  // namespace fakefw
