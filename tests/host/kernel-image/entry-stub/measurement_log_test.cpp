// The measurement log table: the firmware's event log copied for the kernel
// with the size of its last event and of the final events present at copy
// time.
#include <cstring>

#include "efi/guids.h"
#include "efi/protocol/cc-measurement.h"
#include "efi/protocol/tcg2.h"
#include "entry-stub-test.h"
#include "kernel-image/entry-stub/measurement-log.h"

namespace {

using fakefw::Bytes;

constexpr UINT16 ALG_SHA1 = 0x4, ALG_SHA256 = 0xB, ALG_SHA384 = 0xC;

// Both writers emit the low byte first, as the log format wants, and append byte by byte, so a
// field may start at an unaligned offset.
void put16(Bytes &b, UINT16 v) { b.insert(b.end(), {UINT8(v), UINT8(v >> 8)}); }
void put32(Bytes &b, UINT32 v) { b.insert(b.end(), {UINT8(v), UINT8(v >> 8), UINT8(v >> 16), UINT8(v >> 24)}); }

// A log written byte by byte: the Spec ID event, then TCG_PCR_EVENT2 events.
struct Log {
    Bytes bytes;
    // Both spec_id and add set this to where their event starts, not where it ends. Firmware
    // reports the same thing, so the code under test has to work out the last event's length by
    // itself.
    size_t last = 0;  // offset of the last event

    // algorithms: {id, digest size}; count and event size can lie.
    void spec_id(const std::vector<std::pair<UINT16, UINT16>> &algorithms, std::optional<UINT32> count = {},
                 std::optional<UINT32> event_size = {}) {
        // The body is built before the header because the header needs its size.
        Bytes data;
        // Fifteen characters and the NUL fill the 16 bytes exactly.
        const char signature[16] = "Spec ID Event03";
        data.insert(data.end(), signature, signature + 16);
        put32(data, 0);
        data.insert(data.end(), {0, 2, 0, 2});
        // A false count changes this field alone; the list below still holds the algorithms passed
        // in.
        put32(data, count ? *count : (UINT32)algorithms.size());
        for (auto [id, size] : algorithms) {
            put16(data, id);
            put16(data, size);
        }
        data.push_back(0);  // vendorInfoSize
        last = bytes.size();
        // The Spec ID event has the older header even in a crypto-agile log: PCR, type, a 20-byte
        // digest and the size, 32 bytes in all. With two algorithms the body is 16 + 4 + 4 + 4 + 2
        // * 4 + 1 = 37 bytes, so the event takes 69.
        put32(bytes, 0);
        put32(bytes, EV_NO_ACTION);
        bytes.insert(bytes.end(), 20, 0);
        put32(bytes, event_size ? *event_size : (UINT32)data.size());
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    // Returns the event without adding it to a log. The digest list is the caller's choice and
    // need not agree with the Spec ID event, which is how the malformed cases are made.
    static Bytes event2(UINT32 pcr, UINT32 type, const std::vector<std::pair<UINT16, UINT16>> &digests,
                        const Bytes &data) {
        Bytes e;
        put32(e, pcr);
        put32(e, type);
        put32(e, (UINT32)digests.size());
        for (auto [id, size] : digests) {
            put16(e, id);
            // The digest is filler, not a real hash: PCR 9 gives bytes of 0x39. What matters is
            // its length.
            e.insert(e.end(), size, UINT8(0x30 + pcr));
        }
        put32(e, (UINT32)data.size());
        e.insert(e.end(), data.begin(), data.end());
        return e;
    }
    void add(const Bytes &event) {
        // Must be taken before the insert, while the size is still the new event's offset.
        last = bytes.size();
        bytes.insert(bytes.end(), event.begin(), event.end());
    }
};

const std::vector<std::pair<UINT16, UINT16>> SHA1_SHA256 = {{ALG_SHA1, 20}, {ALG_SHA256, 32}};

// GetEventLog serving `served` for the formats in `formats`.
const Bytes *served;
UINT64 served_last;  // offset of the last entry, or ~0 for a last-entry pointer of 0
UINT32 formats;
// Stands in for the firmware call. A format outside the mask is refused, so the caller has to ask
// for another one. The addresses point straight into the served bytes, so the Log must stay alive
// and unchanged while it is being read.
EFI_STATUS EFIAPI scripted_get_event_log(EFI_TCG2_PROTOCOL *, UINT32 format, EFI_PHYSICAL_ADDRESS *location,
                                         EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated) {
    if (!(formats & format)) return EFI_INVALID_PARAMETER;
    *location = (EFI_PHYSICAL_ADDRESS)(uintptr_t)served->data();
    *last_entry = served_last == ~0ull ? 0 : *location + served_last;
    *truncated = 0;
    return EFI_SUCCESS;
}

struct MeasurementLogTest : EntryStubTest {
    // Looks the table up afresh on each call and yields null when none is installed, so a test
    // must check it before using copied(), which dereferences it.
    const measurement_log_table *table() const {
        return static_cast<const measurement_log_table *>(fw.config_table(MEASUREMENT_LOG_TABLE_GUID));
    }
    Bytes copied() const { return Bytes(table()->log_bytes, table()->log_bytes + table()->log_size); }
    // Installs the fake TPM if there is none yet, so it can be called repeatedly within a test.
    // The last-event offset is taken over by value here, so a test that wants another one sets
    // served_last after this call.
    void serve(const Log &log, UINT32 offered_formats = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        (fw.tcg2 ? *fw.tcg2 : fw.install_tcg2()).protocol.GetEventLog = scripted_get_event_log;
        served = &log.bytes;
        served_last = log.last;
        formats = offered_formats;
    }
};

TEST_F(MeasurementLogTest, CryptoAgileLogIsCopiedThroughItsLastEvent) {
    Log log;
    log.spec_id(SHA1_SHA256);
    // With both digests an event takes 12 + 22 + 34 + 4 = 72 bytes plus its data, so these two are
    // 89 and 75 bytes long. After the 69-byte Spec ID event, end is 69 + 89 + 75 = 233.
    log.add(Log::event2(9, 0xd, SHA1_SHA256, Bytes(17, 0xee)));
    log.add(Log::event2(11, 0xd, SHA1_SHA256, Bytes(3, 0xdd)));
    size_t end = log.bytes.size();
    log.bytes.insert(log.bytes.end(), 40, 0xAA);  // firmware's unused log room
    serve(log);
    publish_measurement_log();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->log_version, 2);
    EXPECT_EQ(table()->final_events_size, 0u);  // the fake's final-events table is empty
    EXPECT_EQ(copied(), Bytes(log.bytes.begin(), log.bytes.begin() + end));
    // The allocation: header, log, three zero bytes, in ACPI-reclaim pool.
    bool found = false;
    for (auto &b : fw.memory.live_pool()) {
        if (b.address != table()) continue;
        found = true;
        // The 12 is the 9 bytes in front of log_bytes and the three zero bytes after the log: 245
        // bytes for a 233-byte log.
        EXPECT_EQ(b.size, 12 + end);
        EXPECT_EQ(b.type, EfiACPIReclaimMemory);
    }
    EXPECT_TRUE(found);
    const UINT8 *tail = table()->log_bytes + end;
    EXPECT_EQ(Bytes(tail, tail + 3), Bytes(3, 0));
}

// When the last event cannot be measured, its length counts as zero and everything before it is
// kept. In the first case the Spec ID event takes 65 bytes and the good event 54, so 119 bytes are
// copied.
TEST_F(MeasurementLogTest, MalformedLastEventEndsTheCopyAtItsStart) {
    struct Case {
        const char *name;
        std::function<void(Log &)> build;
    };
    const Case cases[] = {
        {"algorithm the Spec ID event does not list",
         [](Log &l) {
             l.spec_id({{ALG_SHA256, 32}});
             l.add(Log::event2(9, 0xd, {{ALG_SHA256, 32}}, Bytes(4, 1)));
             l.add(Log::event2(9, 0xd, {{ALG_SHA384, 48}}, Bytes(4, 1)));
         }},
        {"digest count other than the algorithm count",
         [](Log &l) {
             l.spec_id(SHA1_SHA256);
             l.add(Log::event2(9, 0xd, SHA1_SHA256, Bytes(4, 1)));
             // One digest where the Spec ID event lists two. The algorithm itself is known, so the
             // count alone makes the event malformed.
             l.add(Log::event2(9, 0xd, {{ALG_SHA1, 20}}, Bytes(4, 1)));
         }},
        {"event type and size both 0",
         [](Log &l) {
             l.spec_id(SHA1_SHA256);
             l.add(Log::event2(9, 0xd, SHA1_SHA256, Bytes(4, 1)));
             // The digests are well formed here; an event with type 0 and no data is still
             // refused.
             l.add(Log::event2(9, 0, SHA1_SHA256, {}));
         }},
        {"algorithm count beyond the known algorithms",
         [](Log &l) {
             // At 4 bytes per list entry this count comes to 0x100000000 bytes, which is 0 in 32
             // bits. A check made on the multiplied size alone would let it through.
             l.spec_id(SHA1_SHA256, 0x40000000u);
             l.add(Log::event2(9, 0xd, SHA1_SHA256, Bytes(4, 1)));
             l.add(Log::event2(9, 0xd, SHA1_SHA256, Bytes(4, 1)));
         }},
        {"algorithm list longer than the Spec ID event",
         [](Log &l) {
             // The declared size of 36 covers the signature, the fixed fields, the count and two
             // list entries. The claimed third entry would end at 40, beyond the event.
             l.spec_id(SHA1_SHA256, 3, 16 + 8 + 4 + 8);
             l.add(Log::event2(9, 0xd, SHA1_SHA256, Bytes(4, 1)));
             l.add(Log::event2(9, 0xd, SHA1_SHA256, Bytes(4, 1)));
         }},
        {"no algorithms",
         [](Log &l) {
             // The events agree with the empty list, having no digests either, yet the last one is
             // still not copied.
             l.spec_id({});
             l.add(Log::event2(9, 0xd, {}, Bytes(4, 1)));
             l.add(Log::event2(9, 0xd, {}, Bytes(4, 1)));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        c.build(log);
        serve(log);
        publish_measurement_log();
        ASSERT_NE(table(), nullptr);
        EXPECT_EQ(copied(), Bytes(log.bytes.begin(), log.bytes.begin() + log.last));
        // Each case must start without a table, or the checks could pass on the previous one. The
        // free comes first because table() finds the address through the configuration table;
        // installing a null pointer then removes the entry.
        fw.st->BootServices->FreePool(const_cast<measurement_log_table *>(table()));
        fw.st->BootServices->InstallConfigurationTable(const_cast<EFI_GUID *>(&MEASUREMENT_LOG_TABLE_GUID), nullptr);
    }
}

TEST_F(MeasurementLogTest, EmptyLogGivesTheHeaderAlone) {
    Log log;
    log.spec_id(SHA1_SHA256);
    serve(log);
    // Set after serve, this makes the firmware report a last entry of 0. That means an empty log,
    // even though bytes are there at the log's address.
    served_last = ~0ull;
    publish_measurement_log();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->log_size, 0u);
    EXPECT_EQ(table()->log_version, 2);
}

TEST_F(MeasurementLogTest, Tcg12OnlyTpm) {
    Bytes log;
    for (UINT32 size : {5u, 9u}) {
        put32(log, 0);
        put32(log, 0xd);
        log.insert(log.end(), 20, 0x11);
        put32(log, size);
        log.insert(log.end(), size, 0x22);
    }
    Log wrapped;
    wrapped.bytes = log;
    // The old-format events have a 32-byte header and no Spec ID event before them. The first is
    // 32 + 5 = 37 bytes, so the second starts at 37 and the log ends at 37 + 41 = 78.
    wrapped.last = 32 + 5;
    serve(wrapped, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
    publish_measurement_log();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->log_version, 1);
    EXPECT_EQ(copied(), log);
    // The TCG2 final-events table is there, but has no meaning for this format.
    EXPECT_NE(fw.config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID), nullptr);
    EXPECT_EQ(table()->final_events_size, 0u);
}

TEST_F(MeasurementLogTest, FinalEventsPresentAtCopyTimeAreCounted) {
    // The fake's own log: events measured after the first GetEventLog also go
    // to the final-events table.
    fakefw::FakeTcg2 &tpm = fw.install_tcg2();
    auto *tcg2 = &tpm.protocol;
    auto measure = [&](UINT32 pcr, const char *text) {
        // The size field, the packed 14-byte header and 4 bytes of event data. The PCR index lies
        // at 4 + 4 + 2 = 10, which is not aligned, so it is written with memcpy; the data starts
        // at 18.
        Bytes buffer(4 + 14 + 4);
        auto *e = reinterpret_cast<EFI_TCG2_EVENT *>(buffer.data());
        e->Size = (UINT32)buffer.size();
        e->Header.HeaderSize = 14;
        e->Header.HeaderVersion = 1;
        memcpy(buffer.data() + 10, &pcr, 4);
        e->Header.EventType = 0xd;
        memcpy(buffer.data() + 18, text, 4);
        ASSERT_EQ(tcg2->HashLogExtendEvent(tcg2, 0, (EFI_PHYSICAL_ADDRESS)(uintptr_t)text, 4, e), EFI_SUCCESS);
    };
    measure(9, "abcd");
    EFI_PHYSICAL_ADDRESS location = 0, last = 0;
    BOOLEAN truncated = 0;
    ASSERT_EQ(tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated), EFI_SUCCESS);
    // The event measured before this point belongs to the log alone. The next two are also final
    // events, so their combined length is the size expected below.
    size_t log_before = tpm.log.size();
    measure(9, "efgh");
    measure(5, "ijkl");
    publish_measurement_log();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(copied(), tpm.log);
    EXPECT_EQ(table()->final_events_size, tpm.log.size() - log_before);

    // A final-events table that says it holds nothing.
    fw.st->BootServices->FreePool(const_cast<measurement_log_table *>(table()));
    fw.st->BootServices->InstallConfigurationTable(const_cast<EFI_GUID *>(&MEASUREMENT_LOG_TABLE_GUID), nullptr);
    auto *final_table = static_cast<UINT8 *>(fw.config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    UINT64 saved;
    memcpy(&saved, final_table + 8, 8);
    // Clears the 8-byte event count behind the version and leaves the event bytes in place. The
    // size must therefore follow from the count, not from what lies in the table.
    memset(final_table + 8, 0, 8);
    publish_measurement_log();
    EXPECT_EQ(table()->final_events_size, 0u);
    memcpy(final_table + 8, &saved, 8);
}

TEST_F(MeasurementLogTest, ConfidentialGuestLogWithoutATpm) {
    // No TPM is installed in this test, so the log can come from the confidential-computing
    // protocol alone. Its event has the same 22-byte layout, with a measurement register index in
    // place of the PCR.
    fakefw::FakeCc &cc = fw.install_cc();
    Bytes data = fakefw::bytes_of("abcd");
    Bytes buffer(4 + 14 + 4);
    auto *e = reinterpret_cast<EFI_CC_EVENT *>(buffer.data());
    e->Size = (UINT32)buffer.size();
    e->Header.HeaderSize = 14;
    e->Header.HeaderVersion = 1;
    UINT32 mr = 2;
    memcpy(buffer.data() + 10, &mr, 4);
    e->Header.EventType = 0xd;
    ASSERT_EQ(cc.protocol.HashLogExtendEvent(&cc.protocol, 0, (EFI_PHYSICAL_ADDRESS)(uintptr_t)data.data(), 4, e),
              EFI_SUCCESS);
    publish_measurement_log();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->log_version, 2);
    EXPECT_EQ(copied(), cc.log);
    EXPECT_GT(table()->log_size, 0u);
}

TEST_F(MeasurementLogTest, NoProtocolOrNoLogGivesNoTable) {
    publish_measurement_log();
    EXPECT_EQ(table(), nullptr);
    // The second round has the protocol but no readable log. Both rounds must end quietly, with no
    // console text and no pool left, unlike a failed allocation, which is reported.
    fw.install_tcg2().get_event_log_status = EFI_DEVICE_ERROR;
    publish_measurement_log();
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fw.memory.leak_report(), "");
}

TEST_F(MeasurementLogTest, AllocationFailureIsReported) {
    Log log;
    log.spec_id(SHA1_SHA256);
    log.add(Log::event2(9, 0xd, SHA1_SHA256, Bytes(4, 1)));
    serve(log);
    // Set after serve so that the failure hits the publishing code's allocation and not the setup.
    fw.memory.fail_nth_allocation = 1;
    publish_measurement_log();
    EXPECT_EQ(table(), nullptr);
    EXPECT_NE(console().find("ERROR: Unable to allocate memory for event log"), std::string::npos);
}

TEST_F(MeasurementLogTest, LastEntryBelowTheLogGivesNoTable) {
    Log log;
    log.spec_id(SHA1_SHA256);
    log.add(Log::event2(9, 0xd, SHA1_SHA256, Bytes(4, 1)));
    serve(log);
    // Added to the log's address, this wraps to 64 bytes below it. Subtracting the start from such
    // an entry would give a huge unsigned length.
    served_last = (UINT64)-64;  // 64 bytes before the log
    publish_measurement_log();
    EXPECT_EQ(table(), nullptr);
}

}  // namespace
