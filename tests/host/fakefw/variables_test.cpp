// Variable store sizing and attribute rules, and the fake clock behind
// Stall and the event services.
#include <gtest/gtest.h>

#include <cstring>

#include "fakefw/fakefw.h"

using namespace fakefw;

namespace {

// Runtime access is valid just in combination with boot-service access, so the two are used as a
// pair.
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

TEST(FakeVariables, GetVariableSizing) {
    FakeFirmware fw;
    fw.set_variable(u"LoaderFeatures", LOADER_VARIABLE_GUID, kBsRt, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    UINT8 buffer[16];
    // Size goes in as the buffer's capacity and comes out as the value's length: 4 is too small
    // for the 8-byte value, and 8 comes back with the error.
    UINTN size = 4;
    UINT32 attributes = 0;
    EXPECT_EQ(fw.rt->GetVariable(u"LoaderFeatures", &LOADER_VARIABLE_GUID, &attributes, &size, buffer),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 8u);
    // Asking with size 0 and a null buffer is the usual way to learn the length. The attributes
    // pointer is optional too.
    size = 0;
    EXPECT_EQ(fw.rt->GetVariable(u"LoaderFeatures", &LOADER_VARIABLE_GUID, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 8u);
    size = sizeof buffer;
    ASSERT_EQ(fw.rt->GetVariable(u"LoaderFeatures", &LOADER_VARIABLE_GUID, &attributes, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(attributes, kBsRt);
    EXPECT_EQ(buffer[7], 8);
    // A variable is identified by name and vendor GUID together, so the same name under another
    // GUID does not exist.
    EXPECT_EQ(fw.rt->GetVariable(u"LoaderFeatures", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, buffer), EFI_NOT_FOUND);
}

TEST(FakeVariables, SetVariableRules) {
    FakeFirmware fw;
    const EFI_GUID &g = LOADER_VARIABLE_GUID;
    const char16_t value[] = u"abc";
    // The rows run in order against one variable, and each builds on the state the previous ones
    // left. For example, "delete again" fails because the row before it removed the variable, so
    // rows cannot be reordered freely.
    struct Case {
        const char *name;
        UINT32 attributes;
        UINTN size;
        EFI_STATUS status;
    } cases[] = {
        {"create", kBsRt, sizeof value, EFI_SUCCESS},
        {"rewrite with other attributes", EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof value, EFI_INVALID_PARAMETER},
        {"runtime without boot-service access", EFI_VARIABLE_RUNTIME_ACCESS, sizeof value, EFI_INVALID_PARAMETER},
        {"authenticated write", kBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, sizeof value,
         EFI_UNSUPPORTED},
        {"append", kBsRt | EFI_VARIABLE_APPEND_WRITE, 2, EFI_SUCCESS},
        {"delete by size 0", kBsRt, 0, EFI_SUCCESS},
        {"delete again", kBsRt, 0, EFI_NOT_FOUND},
        {"recreate", kBsRt, sizeof value, EFI_SUCCESS},
        {"delete by attributes 0", 0, sizeof value, EFI_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fw.rt->SetVariable(u"StubInfo", &g, c.attributes, c.size, value), c.status);
        // The value is 8 bytes with its terminator (4 units of 2 bytes), and appending 2 more
        // gives 10. An overwrite would have left 2.
        if (std::string(c.name) == "append") EXPECT_EQ(fw.variable(u"StubInfo", g)->data.size(), sizeof value + 2);
    }
    // The last row deleted the variable through attributes 0, even though it passed a non-zero
    // size.
    EXPECT_EQ(fw.variable(u"StubInfo", g), nullptr);

    fw.set_secure_boot(true);
    UINT8 zero = 0;
    // The attributes and size are ordinary, so the refusal comes from the variable itself being
    // read-only.
    EXPECT_EQ(fw.rt->SetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, kBsRt, 1, &zero), EFI_WRITE_PROTECTED);

    // The injected status wins over a write that would otherwise succeed, as the "create" row
    // showed with the same arguments.
    fw.set_variable_faults[u"StubInfo"] = EFI_DEVICE_ERROR;
    EXPECT_EQ(fw.rt->SetVariable(u"StubInfo", &g, kBsRt, sizeof value, value), EFI_DEVICE_ERROR);
}

TEST(FakeVariables, GetNextVariableNameWalksInOrder) {
    FakeFirmware fw;
    fw.set_variable(u"A", LOADER_VARIABLE_GUID, kBsRt, Bytes{1});
    fw.set_variable(u"LongerName", EFI_GLOBAL_VARIABLE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, Bytes{2});
    // An empty name starts the walk. After that, name and vendor hold the previous result and tell
    // the firmware where to go on.
    CHAR16 name[64] = u"";
    EFI_GUID vendor{};
    UINTN size = sizeof name;
    ASSERT_EQ(fw.rt->GetNextVariableName(&size, name, &vendor), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"A");
    // Sizes are in bytes and include the terminator: "A" takes 2 units, so 4 bytes.
    EXPECT_EQ(size, 4u);
    size = 4;  // too small for "LongerName"
    EXPECT_EQ(fw.rt->GetNextVariableName(&size, name, &vendor), EFI_BUFFER_TOO_SMALL);
    // Ten characters and the terminator make 11 units, or 22 bytes. The failed call leaves name at
    // "A", so the retry below continues from the same place.
    EXPECT_EQ(size, 22u);
    // Size has to be reset to the buffer's capacity before each call, since the call before
    // overwrote it.
    size = sizeof name;
    ASSERT_EQ(fw.rt->GetNextVariableName(&size, name, &vendor), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"LongerName");
    EXPECT_TRUE(efi_guid_equal(vendor, EFI_GLOBAL_VARIABLE_GUID));
    size = sizeof name;
    EXPECT_EQ(fw.rt->GetNextVariableName(&size, name, &vendor), EFI_NOT_FOUND);

    // After ExitBootServices only runtime variables are visible.
    ASSERT_EQ(fw.bs->ExitBootServices(fw.image_handle, fw.memory.map_key()), EFI_SUCCESS);
    // "A" was created with runtime access and "LongerName" without it, so just the first survives
    // the exit.
    UINT8 data[4];
    size = sizeof data;
    EXPECT_EQ(fw.rt->GetVariable(u"LongerName", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, data), EFI_NOT_FOUND);
    EXPECT_EQ(fw.rt->GetVariable(u"A", &LOADER_VARIABLE_GUID, nullptr, &size, data), EFI_SUCCESS);
}

TEST(FakeClock, StallAndTimersPassFakeTime) {
    FakeFirmware fw;
    // Stall counts microseconds and returns at once; the two calls add up to 2500010 and are also
    // recorded one by one.
    fw.bs->Stall(2500000);
    fw.bs->Stall(10);
    EXPECT_EQ(fw.clock.stalled_us, 2500010u);
    EXPECT_EQ(fw.clock.stalls.size(), 2u);

    // A 10-second timer raced against a key that arrives after 3 seconds.
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(fw.bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    // Timers count in units of 100 ns, so 10 * 10000000 is ten seconds.
    ASSERT_EQ(fw.bs->SetTimer(timer, TimerRelative, 10 * 10000000ull), EFI_SUCCESS);
    UINT64 start = fw.clock.now_100ns;
    // push_key takes an absolute time in microseconds, while the clock counts 100 ns units:
    // dividing start by 10 converts it, and 3000000 adds three seconds.
    fw.con_in.push_key(u'y', 0, start / 10 + 3000000);
    EFI_EVENT events[2] = {fw.st->ConIn->WaitForKey, timer};
    // Starts outside the valid range so that an index the call failed to set would be noticed.
    UINTN index = 9;
    ASSERT_EQ(fw.bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(fw.clock.now_100ns - start, 3 * 10000000ull);
    EFI_INPUT_KEY key{};
    // Reading the key consumes it, so the key event is no longer pending when the next wait
    // begins.
    ASSERT_EQ(fw.st->ConIn->ReadKeyStroke(fw.st->ConIn, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    // No more keys: the timer wins after the remaining 7 seconds.
    ASSERT_EQ(fw.bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    // The timer was set at start and kept running through the first wait, so the total is ten
    // seconds and not thirteen.
    EXPECT_EQ(fw.clock.now_100ns - start, 10 * 10000000ull);
    // A relative timer fires once, and the wait that returned it also reset it.
    EXPECT_EQ(fw.bs->CheckEvent(timer), EFI_NOT_READY);

    // Nothing can ever signal the key event now: a clean halt, not a hang.
    EXPECT_HALT(fw.bs->WaitForEvent(1, events, &index), "WaitForEvent");
}

TEST(FakeConsole, CapturesTextAttributesAndCursor) {
    FakeFirmware fw;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = fw.st->ConOut;
    out->SetAttribute(out, EFI_LIGHTRED);
    out->OutputString(out, u"Error\r\n");
    out->SetAttribute(out, EFI_LIGHTGRAY);
    out->OutputString(out, u"ab");
    EXPECT_EQ(fw.con_out.text, u"Error\r\nab");
    // Text is grouped by the attribute in force when it was written, so the colour change starts a
    // second run.
    ASSERT_EQ(fw.con_out.runs.size(), 2u);
    EXPECT_EQ(fw.con_out.runs[0].attribute, EFI_LIGHTRED);
    EXPECT_EQ(fw.con_out.runs[0].text, u"Error\r\n");
    // The line break returns to column 0 and moves to row 1, after which "ab" advances the column
    // to 2.
    EXPECT_EQ(out->Mode->CursorColumn, 2);
    EXPECT_EQ(out->Mode->CursorRow, 1);
    UINTN columns = 0, rows = 0;
    // Mode 1 is the 80 by 50 text mode of the UEFI specification; a mode that does not exist gives
    // an error.
    EXPECT_EQ(out->QueryMode(out, 1, &columns, &rows), EFI_SUCCESS);
    EXPECT_EQ(rows, 50u);
    EXPECT_EQ(out->QueryMode(out, 7, &columns, &rows), EFI_UNSUPPORTED);
    EXPECT_EQ(out->SetMode(out, 2), EFI_SUCCESS);
    EXPECT_EQ(out->Mode->Mode, 2);
    // Changing the mode puts the cursor back at the origin, so column 2 from the earlier output is
    // gone.
    EXPECT_EQ(out->Mode->CursorColumn, 0);
}

}  // namespace
