// Text console: ConOut and StdErr capture what is written, ConIn serves a
// queue of keys that become readable at given fake times.
#include <cstring>

#include "fakefw/internal.h"

namespace fakefw {

static constexpr EFI_GUID kTextInputGuid = {
    0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
static constexpr EFI_GUID kTextOutputGuid = {
    0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// A pointer other than StdErr's protocol falls back to ConOut, so the result is a usable reference
// whatever self is.
static FakeConsoleOut &out_of(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self) {
    FakeFirmware &f = fw();
    return self == &f.std_err.protocol ? f.std_err : f.con_out;
}

// A mode with zero columns counts as unsupported, which lets a test leave a hole in the mode list.
// A negative Mode converts to a huge UINTN and fails the bounds check.
static bool mode_valid(const FakeConsoleOut &c, UINTN mode) {
    return mode < c.modes.size() && c.modes[mode].first != 0;
}

static EFI_STATUS EFIAPI out_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN) {
    if (!enter_boot_service("ConOut.Reset")) return EFI_UNSUPPORTED;
    FakeConsoleOut &c = out_of(self);
    c.reset_calls++;
    c.mode.CursorColumn = c.mode.CursorRow = 0;
    return EFI_SUCCESS;
}

// Captures the text twice, as one flat string and as runs of equal attribute, while moving the
// cursor the way a screen of the current mode's size would. A forced output_status returns before
// anything is captured.
static EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text) {
    if (!enter_boot_service("ConOut.OutputString")) return EFI_UNSUPPORTED;
    FakeConsoleOut &c = out_of(self);
    if (c.output_status != EFI_SUCCESS) return c.output_status;
    if (!text) return EFI_INVALID_PARAMETER;
    // Without a valid current mode the cursor arithmetic falls back to 80 by 25.
    INT32 columns = mode_valid(c, c.mode.Mode) ? (INT32)c.modes[c.mode.Mode].first : 80;
    INT32 rows = mode_valid(c, c.mode.Mode) ? (INT32)c.modes[c.mode.Mode].second : 25;
    for (const CHAR16 *p = text; *p; p++) {
        c.text.push_back(*p);
        // A new run starts on the first character or when the attribute differs from the last
        // run's. Setting an attribute without writing text therefore adds no run, and switching
        // away and back between writes does not split one.
        if (c.runs.empty() || c.runs.back().attribute != c.mode.Attribute) c.runs.push_back({c.mode.Attribute, {}});
        c.runs.back().text.push_back(*p);
        switch (*p) {
        case u'\r':
            c.mode.CursorColumn = 0;
            break;
        case u'\n':
            // Line feed keeps the column, so text needs a carriage return as well to start at the
            // left edge. On the last row the cursor stays put, as it would when a screen scrolls.
            if (c.mode.CursorRow < rows - 1) c.mode.CursorRow++;
            break;
        case u'\b':
            if (c.mode.CursorColumn > 0) c.mode.CursorColumn--;
            break;
        default:
            // Wraps as soon as the last column is filled: with 80 columns, a character written at
            // column 79 raises the count to 80, which puts the cursor at column 0 of the next row,
            // or of the same row at the bottom.
            if (++c.mode.CursorColumn >= columns) {
                c.mode.CursorColumn = 0;
                if (c.mode.CursorRow < rows - 1) c.mode.CursorRow++;
            }
        }
    }
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
    if (!enter_boot_service("ConOut.TestString")) return EFI_UNSUPPORTED;
    return text ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

static EFI_STATUS EFIAPI query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode, UINTN *columns, UINTN *rows) {
    if (!enter_boot_service("ConOut.QueryMode")) return EFI_UNSUPPORTED;
    FakeConsoleOut &c = out_of(self);
    if (!columns || !rows) return EFI_INVALID_PARAMETER;
    if (!mode_valid(c, mode)) return EFI_UNSUPPORTED;
    *columns = c.modes[mode].first;
    *rows = c.modes[mode].second;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode) {
    if (!enter_boot_service("ConOut.SetMode")) return EFI_UNSUPPORTED;
    FakeConsoleOut &c = out_of(self);
    // Logged before validation, so attempts at unsupported modes can be checked too. A failed
    // attempt leaves the mode and cursor as they were.
    c.set_mode_calls.push_back(mode);
    if (!mode_valid(c, mode)) return EFI_UNSUPPORTED;
    c.mode.Mode = (INT32)mode;
    c.mode.CursorColumn = c.mode.CursorRow = 0;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute) {
    if (!enter_boot_service("ConOut.SetAttribute")) return EFI_UNSUPPORTED;
    FakeConsoleOut &c = out_of(self);
    // Logged at full width before the range check; a rejected value does not change the attribute
    // that later text is tagged with.
    c.attribute_calls.push_back(attribute);
    if (attribute > 0x7F) return EFI_UNSUPPORTED;
    c.mode.Attribute = (INT32)attribute;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self) {
    if (!enter_boot_service("ConOut.ClearScreen")) return EFI_UNSUPPORTED;
    FakeConsoleOut &c = out_of(self);
    c.clear_screen_calls++;
    c.mode.CursorColumn = c.mode.CursorRow = 0;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row) {
    if (!enter_boot_service("ConOut.SetCursorPosition")) return EFI_UNSUPPORTED;
    FakeConsoleOut &c = out_of(self);
    // The limits come from the current mode, and positions count from zero: in an 80 by 25 mode
    // the furthest accepted position is column 79, row 24. A rejected position leaves the cursor
    // unmoved.
    if (!mode_valid(c, c.mode.Mode)) return EFI_UNSUPPORTED;
    if (column >= c.modes[c.mode.Mode].first || row >= c.modes[c.mode.Mode].second) return EFI_UNSUPPORTED;
    c.mode.CursorColumn = (INT32)column;
    c.mode.CursorRow = (INT32)row;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible) {
    if (!enter_boot_service("ConOut.EnableCursor")) return EFI_UNSUPPORTED;
    out_of(self).mode.CursorVisible = visible;
    out_of(self).enable_cursor_calls.push_back(visible);
    return EFI_SUCCESS;
}

// ---- input

bool key_ready() {
    // Looking at the front key is enough because push_key keeps the queue sorted by time. A key
    // becomes readable at the exact tick it is due.
    FakeFirmware &f = fw();
    auto &keys = f.state->keys;
    return !keys.empty() && keys.front().at_100ns <= f.clock.now_100ns;
}

bool next_key_time(UINT64 *at_100ns) {
    auto &keys = fw().state->keys;
    // With no key queued, the output is left untouched and false is returned. Otherwise the time
    // may already have passed, as this does not compare it with the clock.
    if (keys.empty()) return false;
    *at_100ns = keys.front().at_100ns;
    return true;
}

static EFI_STATUS EFIAPI in_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
    if (!enter_boot_service("ConIn.Reset")) return EFI_UNSUPPORTED;
    fw().con_in.reset_calls++;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
    if (!enter_boot_service("ConIn.ReadKeyStroke")) return EFI_UNSUPPORTED;
    FakeFirmware &f = fw();
    // Counted before the other checks, so polls that find no key are included.
    f.con_in.read_calls++;
    if (!key) return EFI_INVALID_PARAMETER;
    // A key queued for a later time gives EFI_NOT_READY and stays in the queue; a successful read
    // removes it.
    if (!key_ready()) return EFI_NOT_READY;
    *key = f.state->keys.front().key;
    f.state->keys.pop_front();
    return EFI_SUCCESS;
}

// Inserts into the queue of the current fake firmware, sorted by due time.
void FakeConsoleIn::push_key(CHAR16 unicode_char, UINT16 scan_code, UINT64 at_us) {
    auto &keys = fw().state->keys;
    // Microseconds become 100 ns units, the unit of the fake clock: at_us 5 is stored as 50.
    PendingKey k{{scan_code, unicode_char}, at_us * 10};
    // Skipping equal times puts the new key after those due at the same moment, so keys pushed
    // with one time are read in push order.
    auto it = keys.begin();
    while (it != keys.end() && it->at_100ns <= k.at_100ns) ++it;
    keys.insert(it, k);
}

size_t FakeConsoleIn::pending() const { return fw().state->keys.size(); }

// Builds one output protocol and its initial state; c.modes must already be filled, since MaxMode
// is taken from its size here. Captured text and call logs are not cleared.
static void init_out(FakeConsoleOut &c) {
    memset(&c.protocol, 0, sizeof c.protocol);
    memset(&c.mode, 0, sizeof c.mode);
    c.protocol.Reset = out_reset;
    c.protocol.OutputString = output_string;
    c.protocol.TestString = test_string;
    c.protocol.QueryMode = query_mode;
    c.protocol.SetMode = set_mode;
    c.protocol.SetAttribute = set_attribute;
    c.protocol.ClearScreen = clear_screen;
    c.protocol.SetCursorPosition = set_cursor_position;
    c.protocol.EnableCursor = enable_cursor;
    // The protocol points into the same object, so the cursor and attribute changes made by the
    // functions above are visible to callers directly. The object must therefore stay at its
    // address.
    c.protocol.Mode = &c.mode;
    c.mode.MaxMode = (INT32)c.modes.size();
    c.mode.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
    c.mode.CursorVisible = 1;
}

void init_console(FakeFirmware &f) {
    init_out(f.con_out);
    init_out(f.std_err);
    memset(&f.con_in.protocol, 0, sizeof f.con_in.protocol);
    f.con_in.protocol.Reset = in_reset;
    f.con_in.protocol.ReadKeyStroke = read_key_stroke;
    // The wait event has no notify function; the key_event flag marks it as the keyboard's, and
    // state keeps a pointer to it.
    Event *key_event = new_event(EVT_NOTIFY_WAIT, TPL_NOTIFY, nullptr, nullptr);
    key_event->key_event = true;
    f.state->key_event = key_event;
    f.con_in.protocol.WaitForKey = key_event;

    EFI_HANDLE in = nullptr, out = nullptr, err = nullptr;
    // The three handles are filled in before the system table copies them below. Both outputs use
    // the same GUID, so the handle or the protocol pointer tells them apart.
    install_one(&in, kTextInputGuid, &f.con_in.protocol);
    install_one(&out, kTextOutputGuid, &f.con_out.protocol);
    install_one(&err, kTextOutputGuid, &f.std_err.protocol);
    f.st->ConsoleInHandle = in;
    f.st->ConIn = &f.con_in.protocol;
    f.st->ConsoleOutHandle = out;
    f.st->ConOut = &f.con_out.protocol;
    f.st->StandardErrorHandle = err;
    f.st->StdErr = &f.std_err.protocol;
}

}  // namespace fakefw
