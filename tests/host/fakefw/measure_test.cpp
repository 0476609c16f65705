// TCG2 and CC measurement fakes: the extend arithmetic against values
// computed independently, the event checks and the binary log layout that
// the kernel image's log publisher parses.
#include <gtest/gtest.h>

#include <cstring>

#include "fakefw/fakefw.h"

using namespace fakefw;

namespace {

// Gives two lower-case digits per byte, high nibble first (0x5a becomes "5a"), so a digest can be
// compared with the text other tools print and a mismatch is readable.
std::string hex(const UINT8 *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// An EV_IPL-style record: Size, 14-byte header, description bytes.
template <class Event>
std::vector<UINT8> make_event(UINT32 index, UINT32 type, const Bytes &description, UINT32 header_size = 14) {
    // The 18 fixed bytes are counted by hand because the wire layout is packed and its payload
    // starts straight after them. "tagged" gives a buffer of 4 + 14 + 6 = 24 bytes.
    std::vector<UINT8> buffer(4 + 14 + description.size());
    auto *e = reinterpret_cast<Event *>(buffer.data());
    // Size counts its own four bytes, the header and the payload, so a reader finds the payload
    // length as Size - 18.
    e->Size = (UINT32)buffer.size();
    e->Header.HeaderSize = header_size;
    e->Header.HeaderVersion = 1;
    // The index sits at 4 (Size) + 4 (HeaderSize) + 2 (HeaderVersion) = 10, which is not a
    // multiple of four, hence memcpy. Writing by offset also lets one template serve both event
    // types, whose index fields have different names.
    memcpy(reinterpret_cast<UINT8 *>(e) + 10, &index, 4);
    e->Header.EventType = type;
    // An empty vector may return a null data(), and memcpy must not be given one even for zero
    // bytes.
    if (!description.empty()) memcpy(buffer.data() + 18, description.data(), description.size());
    return buffer;
}

TEST(FakeTcg2, ExtendMatchesIndependentSha256AndSha1) {
    FakeFirmware fw;
    FakeTcg2 &tpm = fw.install_tcg2();
    void *found = nullptr;
    ASSERT_EQ(fw.bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &found), EFI_SUCCESS);
    auto *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(found);

    // The description goes to the log and is not what gets measured; the digest is taken over the
    // separate data buffer passed to the call.
    auto event = make_event<EFI_TCG2_EVENT>(11, EV_IPL, bytes_of(u".orvix"));
    const char data[] = "abc";
    // Length 3 leaves out the terminating NUL of data, so the measured bytes are the same "abc" as
    // in the independent computation.
    ASSERT_EQ(tcg2->HashLogExtendEvent(tcg2, 0, (EFI_PHYSICAL_ADDRESS)(uintptr_t)data, 3,
                                       reinterpret_cast<EFI_TCG2_EVENT *>(event.data())),
              EFI_SUCCESS);
    // SHA-256(32 zero bytes || SHA-256("abc")), SHA-1 likewise, computed outside this code.
    EXPECT_EQ(hex(tpm.pcr_sha256[11].data(), 32), "589f9ffed4c477966bfb8d41f37895b08c69047df8f911d6f3b57fbe08faee8d");
    EXPECT_EQ(hex(tpm.pcr_sha1[11].data(), 20), "ccd5bd41458de644ac34a2478b58ff819bef5acf");
    // An empty input with address 0 is still a measurement: the register moves on from its
    // previous value and a second event is logged.
    ASSERT_EQ(tcg2->HashLogExtendEvent(tcg2, 0, 0, 0, reinterpret_cast<EFI_TCG2_EVENT *>(event.data())), EFI_SUCCESS);
    EXPECT_EQ(hex(tpm.pcr_sha256[11].data(), 32), "ef6a5fdbba9e14e07fa74d23b7ae639d146ce41635cf3fe44315988c4cbd0caf");
    // Replay folds the logged events into a fresh register, so it agrees with the live one as long
    // as every extend left a log entry.
    EXPECT_EQ(tpm.replay_sha256(11), tpm.pcr_sha256[11]);

    ASSERT_EQ(tpm.events.size(), 2u);
    EXPECT_EQ(tpm.events[0].index, 11u);
    EXPECT_EQ(tpm.events[0].type, EV_IPL);
    EXPECT_EQ(tpm.events[0].event, bytes_of(u".orvix"));
    EXPECT_EQ(tpm.events[0].data, bytes_of("abc"));

    // EXTEND_ONLY extends without a log entry.
    ASSERT_EQ(tcg2->HashLogExtendEvent(tcg2, EFI_TCG2_EXTEND_ONLY, (EFI_PHYSICAL_ADDRESS)(uintptr_t)data, 3,
                                       reinterpret_cast<EFI_TCG2_EVENT *>(event.data())),
              EFI_SUCCESS);
    // The log stays at two entries while the register has taken three extends, which is why the
    // replay below must now disagree.
    EXPECT_EQ(tpm.events.size(), 2u);
    EXPECT_NE(tpm.replay_sha256(11), tpm.pcr_sha256[11]);
}

TEST(FakeTcg2, RejectsMalformedEvents) {
    FakeFirmware fw;
    FakeTcg2 &tpm = fw.install_tcg2();
    EFI_TCG2_PROTOCOL *tcg2 = &tpm.protocol;
    // The last argument overrides the header size the other events use, 14, and leaves the rest of
    // the record well formed.
    auto bad_header = make_event<EFI_TCG2_EVENT>(12, EV_IPL, bytes_of(u"x"), 12);
    EXPECT_EQ(tcg2->HashLogExtendEvent(tcg2, 0, 0, 0, reinterpret_cast<EFI_TCG2_EVENT *>(bad_header.data())),
              EFI_INVALID_PARAMETER);
    // PCRs run from 0 to 23, so 24 is the first index out of range.
    auto bad_pcr = make_event<EFI_TCG2_EVENT>(24, EV_IPL, bytes_of(u"x"));
    EXPECT_EQ(tcg2->HashLogExtendEvent(tcg2, 0, 0, 0, reinterpret_cast<EFI_TCG2_EVENT *>(bad_pcr.data())),
              EFI_INVALID_PARAMETER);
    // With no description the smallest legal Size is 4 + 14 = 18; the next line lowers it to 17,
    // one byte short of the fixed fields.
    auto short_size = make_event<EFI_TCG2_EVENT>(12, EV_IPL, {});
    reinterpret_cast<EFI_TCG2_EVENT *>(short_size.data())->Size = 17;
    EXPECT_EQ(tcg2->HashLogExtendEvent(tcg2, 0, 0, 0, reinterpret_cast<EFI_TCG2_EVENT *>(short_size.data())),
              EFI_INVALID_PARAMETER);
    // A rejected call must have no side effect: nothing is logged and PCR 12 keeps its initial
    // value.
    EXPECT_TRUE(tpm.events.empty());
    EXPECT_EQ(tpm.pcr_sha256[12], Sha256{});
}

TEST(FakeTcg2, CapabilityLayouts) {
    FakeFirmware fw;
    FakeTcg2 &tpm = fw.install_tcg2();
    // The first byte is the Size field, by which the caller says how much room it offers. Working
    // on raw bytes checks the real offsets, which the struct type would hide.
    UINT8 raw[36] = {36};
    auto *cap = reinterpret_cast<EFI_TCG2_BOOT_SERVICE_CAPABILITY *>(raw);
    ASSERT_EQ(tpm.protocol.GetCapability(&tpm.protocol, cap), EFI_SUCCESS);
    EXPECT_EQ(raw[1], 1);
    EXPECT_EQ(raw[2], 1);
    EXPECT_EQ(raw[16], 1);  // TPMPresentFlag
    // Version 1.0 of the structure keeps the present flag at offset 10 where 1.1 has it at 16. A
    // reader must therefore look at the version before choosing a layout.
    tpm.structure_version = {1, 0};
    // Clearing the buffer removes the 1 that the first call left at offset 16, so the checks below
    // see just what the second call wrote.
    memset(raw, 0, sizeof raw);
    raw[0] = 36;
    ASSERT_EQ(tpm.protocol.GetCapability(&tpm.protocol, cap), EFI_SUCCESS);
    EXPECT_EQ(raw[2], 0);
    EXPECT_EQ(raw[10], 1);  // the older layout's present flag
    EXPECT_EQ(raw[16], 0);
}

TEST(FakeTcg2, EventLogIsACryptoAgileLog) {
    FakeFirmware fw;
    FakeTcg2 &tpm = fw.install_tcg2();
    EFI_TCG2_PROTOCOL *tcg2 = &tpm.protocol;
    auto event = make_event<EFI_TCG2_EVENT>(9, EV_EVENT_TAG, bytes_of("tagged"));
    ASSERT_EQ(tcg2->HashLogExtendEvent(tcg2, 0, 0, 0, reinterpret_cast<EFI_TCG2_EVENT *>(event.data())), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS location = 0, last = 0;
    // Starts at 1 so that the check for 0 proves that the call wrote it.
    BOOLEAN truncated = 1;
    ASSERT_EQ(tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated), EFI_SUCCESS);
    EXPECT_EQ(truncated, 0);
    // The log opens with an entry in the older SHA-1 format: PCR (4), type (4), digest (20) and
    // size (4). Its event data, the specification header, therefore starts at byte 32.
    auto *log = reinterpret_cast<const UINT8 *>(location);
    UINT32 u32;
    memcpy(&u32, log + 4, 4);
    EXPECT_EQ(u32, EV_NO_ACTION);
    // The signature has 15 characters; comparing 16 bytes includes its terminating NUL.
    EXPECT_EQ(memcmp(log + 32, "Spec ID Event03", 16), 0);
    // The algorithm count follows the signature (16), platform class (4) and four single-byte
    // fields: 32 + 24 = 0x38. Four-byte pairs of algorithm id and digest size come next, at 0x3c
    // and 0x40.
    memcpy(&u32, log + 0x38, 4);
    EXPECT_EQ(u32, 2u);  // SHA-1 and SHA-256
    UINT16 alg;
    memcpy(&alg, log + 0x3c, 2);
    EXPECT_EQ(alg, 0x0004);
    memcpy(&alg, log + 0x40, 2);
    EXPECT_EQ(alg, 0x000B);

    // The last entry: PCR, type, two digests, then the event data.
    auto *e = reinterpret_cast<const UINT8 *>(last);
    // GetEventLog returns the start of the last entry, not its end, so the entry can be parsed
    // from here.
    memcpy(&u32, e, 4);
    EXPECT_EQ(u32, 9u);
    memcpy(&u32, e + 8, 4);
    EXPECT_EQ(u32, 2u);
    // Skips PCR, type and digest count (12 bytes), then each digest with its two-byte algorithm
    // id: 12 + 22 + 34 = 68, where the event size is stored.
    const UINT8 *after = e + 12 + 2 + 20 + 2 + 32;
    memcpy(&u32, after, 4);
    EXPECT_EQ(u32, 6u);
    EXPECT_EQ(memcmp(after + 4, "tagged", 6), 0);
    // The last entry must end exactly where the log does; a gap would make a parser that walks the
    // log by size run into stray bytes.
    EXPECT_EQ(after + 4 + 6, log + tpm.log.size());

    // Events after the log was fetched also go to the final-events table.
    ASSERT_EQ(tcg2->HashLogExtendEvent(tcg2, 0, 0, 0, reinterpret_cast<EFI_TCG2_EVENT *>(event.data())), EFI_SUCCESS);
    auto *final_table = static_cast<const UINT8 *>(fw.config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    ASSERT_NE(final_table, nullptr);
    UINT64 count;
    // The table starts with an eight-byte version, and the eight-byte event count follows it.
    memcpy(&count, final_table + 8, 8);
    // Two events were extended in total, but the first came before GetEventLog and is found in the
    // log alone.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(reinterpret_cast<const UINT8 *>(location), tpm.log.data());  // the log did not move
}

TEST(FakeCc, MapsPcrsAndExtendsRegisters) {
    FakeFirmware fw;
    FakeCc &cc = fw.install_cc();
    EFI_CC_MEASUREMENT_PROTOCOL *p = &cc.protocol;
    EFI_CC_BOOT_SERVICE_CAPABILITY cap{};
    cap.Size = sizeof cap;
    ASSERT_EQ(p->GetCapability(p, &cap), EFI_SUCCESS);
    // Bit 1 stands for the TCG 2 log format, the one that the binary log parser needs.
    EXPECT_EQ(cap.SupportedEventLogs & 2u, 2u);
    EFI_CC_MR_INDEX mr = 0;
    // PCRs 8 to 15 share measurement register 3 in the UEFI mapping for TDX, and 16 lies beyond
    // the mapped range.
    ASSERT_EQ(p->MapPcrToMrIndex(p, 11, &mr), EFI_SUCCESS);
    EXPECT_EQ(mr, 3u);
    EXPECT_EQ(p->MapPcrToMrIndex(p, 16, &mr), EFI_INVALID_PARAMETER);
    // A CC event carries the mapped register number, 3, and not the PCR number 11 it was derived
    // from.
    auto event = make_event<EFI_CC_EVENT>(3, EV_IPL, bytes_of(u"quiet"));
    const char data[] = "abc";
    ASSERT_EQ(p->HashLogExtendEvent(p, 0, (EFI_PHYSICAL_ADDRESS)(uintptr_t)data, 3,
                                    reinterpret_cast<EFI_CC_EVENT *>(event.data())),
              EFI_SUCCESS);
    // This equals the first PCR 11 value of the TPM test, because the register index does not
    // enter the hash: both start from zeros and take "abc".
    EXPECT_EQ(hex(cc.mr_sha256[3].data(), 32), "589f9ffed4c477966bfb8d41f37895b08c69047df8f911d6f3b57fbe08faee8d");
    ASSERT_EQ(cc.events.size(), 1u);
    EXPECT_EQ(cc.events[0].index, 3u);
}

}  // namespace
