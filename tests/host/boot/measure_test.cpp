// Measurements against the fake TCG2 (real SHA-256 PCR banks and event log)
// and the fake CC measurement protocol.
#include <string>
#include <vector>

#include "boot/measure.h"
#include "boot/measurement-state.h"
#include "boot/stub.h"
#include "byte-strings.h"
#include "efi/protocol/tcg2.h"
#include "fakefw/pe-builder.h"
#include "fundamental/sha256.h"
#include "pe-images.h"
#include "stub-test.h"

using fakefw::MeasuredEvent;
using fakefw::Sha256;

namespace {

// Both protocols' HashLogExtendEvent wrapped, so that a test sees the order
// of the calls across the two and can fail a chosen TCG2 call.
struct ExtendSpy {
    // Entries read "tcg2:" plus the PCR or "cc:" plus the measurement register, in call order.
    // Calls that are made to fail are listed too.
    std::vector<std::string> calls;
    UINTN fail_tcg2_call = 0;  // 1-based; 0 = none
    // The chosen call returns this status without reaching the fake, so it leaves no event and no
    // change in the PCR.
    EFI_STATUS fail_status = EFI_DEVICE_ERROR;
    decltype(EFI_TCG2_PROTOCOL::HashLogExtendEvent) tcg2_original = nullptr;
    decltype(EFI_CC_MEASUREMENT_PROTOCOL::HashLogExtendEvent) cc_original = nullptr;
    UINTN tcg2_calls = 0;
};
// The firmware signatures have no room for a context argument, so the wrappers find their
// fixture's spy through this global. It is valid from install_spy to TearDown.
ExtendSpy *spy;

EFI_STATUS EFIAPI spy_tcg2(EFI_TCG2_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                           EFI_TCG2_EVENT *event) {
    spy->calls.push_back("tcg2:" + std::to_string(event->Header.PCRIndex));
    // The count goes up before the comparison, which makes the number 1-based; the first call
    // compares 1, so the default of 0 matches no call.
    if (++spy->tcg2_calls == spy->fail_tcg2_call) return spy->fail_status;
    return spy->tcg2_original(self, flags, data, size, event);
}

EFI_STATUS EFIAPI spy_cc(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                         EFI_CC_EVENT *event) {
    // MrIndex is the register after mapping, not the PCR the caller named: PCR 13 is listed as
    // "cc:3".
    spy->calls.push_back("cc:" + std::to_string(event->Header.MrIndex));
    return spy->cc_original(self, flags, data, size, event);
}

class MeasureTest : public StubTest {
  protected:
    void TearDown() override {
        spy = nullptr;
        StubTest::TearDown();
    }

    // Call it after install_tcg2 and install_cc, since it wraps just the protocols that exist by
    // then, and call it once per test: a second call would save the wrapper as the original, and
    // the wrapper would then call itself without end.
    void install_spy() {
        spy = &extend_spy;
        if (fw.tcg2) {
            extend_spy.tcg2_original = fw.tcg2->protocol.HashLogExtendEvent;
            fw.tcg2->protocol.HashLogExtendEvent = spy_tcg2;
        }
        if (fw.cc) {
            extend_spy.cc_original = fw.cc->protocol.HashLogExtendEvent;
            fw.cc->protocol.HashLogExtendEvent = spy_cc;
        }
    }

    // An image in memory with section records pointing into it.
    void place(UnifiedSection s, uint64_t offset, const Bytes &data, uint64_t memory_size = 0) {
        // There is no bounds check: offset plus data size must stay within the 0x8000 bytes of
        // image.
        memcpy(&image[offset], data.data(), data.size());
        // The first size is the one in memory and the second the size of the data; a memory_size
        // of 0 makes them equal. Five bytes placed with 0x20 give a section of 32 bytes whose tail
        // is whatever image holds there.
        sections[s] = {memory_size ? memory_size : data.size(), offset, data.size(), offset};
    }
    Bytes at(uint64_t offset, uint64_t size) const { return Bytes(&image[offset], &image[offset] + size); }

    // The step through uintptr_t keeps the cast well defined where pointers are narrower than the
    // 64-bit physical address.
    static EFI_PHYSICAL_ADDRESS addr(const void *p) { return (EFI_PHYSICAL_ADDRESS)(uintptr_t)p; }

    // The parentheses matter: they give 0x8000 zero bytes, while braces would give a vector of two
    // elements.
    Bytes image = Bytes(0x8000, 0);
    // Zeroed records count as absent sections; with none placed, measure_sections reports
    // NOTHING_YET.
    SectionSpan sections[UNIFIED_SECTION_COUNT] = {};
    ExtendSpy extend_spy;
};

// Computes the PCR value a list of measurements must lead to: start from zeros, then for each item
// hash the old value together with the item's digest. The order of the items therefore changes the
// result.
Sha256 chain(const std::vector<Bytes> &measured) {
    Sha256 pcr{};
    for (const Bytes &d : measured) pcr = fakefw::sha256_extend(pcr, fakefw::sha256_of(d.data(), d.size()));
    return pcr;
}

// ---------------------------------------------------------------- sections --

TEST_F(MeasureTest, SectionsGoIntoPcr11NameThenVirtualSizeInListOrderWithoutPcrsig) {
    fw.install_tcg2();
    fw.loaded_image.ImageBase = image.data();
    // Placed out of list order in memory; the list order decides.
    place(UNIFIED_SECTION_HWIDS, 0x1000, fakefw::bytes_of("hwid"));
    // This section is present, yet the expected list below has no entry for it.
    place(UNIFIED_SECTION_PCRSIG, 0x2000, fakefw::bytes_of("{\"sig\":1}"));
    place(UNIFIED_SECTION_OSREL, 0x3000, fakefw::bytes_of("ID=x\n"), 0x20);  // VirtualSize beyond the data
    place(UNIFIED_SECTION_ORVIX, 0x4000, fakefw::bytes_of("MZkernel"));
    place(UNIFIED_SECTION_UNAME, 0x5000, fakefw::bytes_of("6.1"));
    // 0x301F is the last of the 0x20 bytes. Hashing just the five bytes of data, or padding them
    // with zeros, would not match.
    image[0x3000 + 0x1F] = 0x5A;  // inside VirtualSize, past the file data

    ASSERT_EQ(measure_sections(&fw.loaded_image, sections), COMPLETE);

    // Each section gives two events, its name and then its contents. The first string of a pair is
    // the description, which is the section name for both.
    std::vector<std::pair<std::string, Bytes>> expected = {
        {".orvix", z(".orvix")}, {".orvix", at(0x4000, 8)}, {".osrel", z(".osrel")}, {".osrel", at(0x3000, 0x20)},
        {".uname", z(".uname")}, {".uname", at(0x5000, 3)}, {".hwids", z(".hwids")}, {".hwids", at(0x1000, 4)},
    };
    std::vector<MeasuredEvent> events = fw.tcg2->events_for(11);
    // A mismatch must stop the test here, because the loop indexes expected by the number of
    // events.
    ASSERT_EQ(events.size(), expected.size());
    std::vector<Bytes> data;
    for (size_t i = 0; i < events.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].type, EV_IPL);
        EXPECT_EQ(events[i].flags, 0u);
        EXPECT_EQ(events[i].event, u16z(fakefw::u16(expected[i].first)));
        EXPECT_EQ(events[i].data, expected[i].second);
        data.push_back(expected[i].second);
    }
    EXPECT_EQ(fw.tcg2->events.size(), events.size());  // nothing outside PCR 11
    // Replaying the expected data must give the register's value, so the log and the PCR agree.
    EXPECT_EQ(fw.tcg2->pcr_sha256[11], chain(data));
}

TEST_F(MeasureTest, OnlyOrvixAndPcrsigGiveExactlyTwoEvents) {
    fw.install_tcg2();
    fw.loaded_image.ImageBase = image.data();
    place(UNIFIED_SECTION_ORVIX, 0x1000, fakefw::bytes_of("kernel-image-bytes"));
    place(UNIFIED_SECTION_PCRSIG, 0x2000, fakefw::bytes_of("signature"));

    EXPECT_EQ(measure_sections(&fw.loaded_image, sections), COMPLETE);
    ASSERT_EQ(fw.tcg2->events.size(), 2u);
    EXPECT_EQ(fw.tcg2->events[0].data, z(".orvix"));
    EXPECT_EQ(fw.tcg2->events[1].data, fakefw::bytes_of("kernel-image-bytes"));
    EXPECT_EQ(fw.tcg2->pcr_sha256[11], chain({z(".orvix"), fakefw::bytes_of("kernel-image-bytes")}));
}

TEST_F(MeasureTest, ProfileOverlayMeasuresTheChosenProfilesSections) {
    fw.install_tcg2();
    fakefw::PeSpec spec;
    // Everything before the first .profile is the base; each .profile opens a profile that runs to
    // the next one. Profile 1 has its own .cmdline, so "one quiet" replaces "base", while .orvix
    // and .osrel come from the base.
    spec.sections = {
        {".orvix", fakefw::bytes_of("KERNEL")},      {".cmdline", fakefw::bytes_of("base")},
        {".osrel", fakefw::bytes_of("ID=base")},     {".profile", fakefw::bytes_of("ID=zero")},
        {".cmdline", fakefw::bytes_of("zero")},      {".profile", fakefw::bytes_of("ID=one")},
        {".cmdline", fakefw::bytes_of("one quiet")},
    };
    Bytes loaded = load_pe(fakefw::build_pe(spec));
    fw.loaded_image.ImageBase = loaded.data();
    // Profiles count from 0, so 1 picks "ID=one".
    ASSERT_EQ(find_sections(&fw.loaded_image, 1, sections), EFI_SUCCESS);

    EXPECT_EQ(measure_sections(&fw.loaded_image, sections), COMPLETE);
    // The list order decides here too: .cmdline is measured before .profile, although the file has
    // them the other way round.
    std::vector<Bytes> expected = {
        z(".orvix"),   fakefw::bytes_of("KERNEL"),    z(".osrel"),   fakefw::bytes_of("ID=base"),
        z(".cmdline"), fakefw::bytes_of("one quiet"), z(".profile"), fakefw::bytes_of("ID=one")};
    std::vector<MeasuredEvent> events = fw.tcg2->events_for(11);
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < events.size(); i++) EXPECT_EQ(events[i].data, expected[i]) << i;
    EXPECT_EQ(fw.tcg2->pcr_sha256[11], chain(expected));
}

TEST_F(MeasureTest, SectionsStateWithoutRegistersAndWithAFailedEvent) {
    fw.loaded_image.ImageBase = image.data();
    EXPECT_EQ(measure_sections(&fw.loaded_image, sections), NOTHING_YET);  // nothing present

    place(UNIFIED_SECTION_ORVIX, 0x1000, fakefw::bytes_of("k"));
    place(UNIFIED_SECTION_CMDLINE, 0x2000, fakefw::bytes_of("quiet"));
    // Sections that exist but have no register to go into give the same state as a failed event,
    // not NOTHING_YET.
    EXPECT_EQ(measure_sections(&fw.loaded_image, sections), INCOMPLETE);  // no TPM, no CC

    // One failing event makes the state 0; later events still go in.
    fw.install_tcg2();
    install_spy();
    // Call 1 is the name of .orvix and call 2 its contents. The second fails in the spy, so four
    // calls leave three events.
    extend_spy.fail_tcg2_call = 2;
    EXPECT_EQ(measure_sections(&fw.loaded_image, sections), INCOMPLETE);
    EXPECT_EQ(extend_spy.calls.size(), 4u);
    EXPECT_EQ(fw.tcg2->events.size(), 3u);
    EXPECT_EQ(console(), "");  // statuses of section events are not reported
}

TEST_F(MeasureTest, NullLoadedImageIsAnAssertion) {
    EXPECT_HALT(measure_sections(nullptr, sections), "");
    EXPECT_NE(console().find("Assertion 'loaded_image' failed"), std::string::npos) << console();
}

// ------------------------------------------------------------ presence --

TEST_F(MeasureTest, TpmPresenceFromTheCapabilityRecord) {
    struct Case {
        EFI_TCG2_VERSION version;
        bool present;
        bool measured;
    } cases[] = {
        {{1, 1}, true, true},
        {{1, 1}, false, false},  // protocol without a TPM
        {{1, 0}, true, true},    // old layout: present flag at byte 10
        {{1, 0}, false, false},
    };
    Bytes data = fakefw::bytes_of("abc");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.version.Minor) + (c.present ? " present" : " absent"));
        fakefw::FakeFirmware &f = fw;
        // One fake serves all the cases and the loop just changes its capability record, so events
        // add up across them.
        if (!f.tcg2) f.install_tcg2();
        f.tcg2->structure_version = c.version;
        f.tcg2->tpm_present = c.present;
        EXPECT_EQ(tcg2_protocol_if_present() != nullptr, c.present);
        // Starting from the opposite of the expected value proves that the call writes the flag in
        // both directions.
        bool measured = !c.measured;
        // A missing TPM is no error: the status is still EFI_SUCCESS and the flag alone tells that
        // nothing was measured.
        EXPECT_EQ(tpm_log_ipl_event(12, addr(data.data()), data.size(), u"abc", &measured), EFI_SUCCESS);
        EXPECT_EQ(measured, c.measured);
    }
    // One event from each of the two cases with a TPM present.
    EXPECT_EQ(fw.tcg2->events.size(), 2u);

    fw.tcg2->get_capability_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(tcg2_protocol_if_present(), nullptr);
}

TEST_F(MeasureTest, NoProtocolsSucceedWithMeasuredFalse) {
    Bytes data = fakefw::bytes_of("x");
    // The flag is set to true before each call, so reading false proves the function wrote it.
    bool measured = true;
    EXPECT_EQ(tpm_log_ipl_event(12, addr(data.data()), 1, u"x", &measured), EFI_SUCCESS);
    EXPECT_FALSE(measured);
    measured = true;
    EXPECT_EQ(tpm_log_tagged_event(12, addr(data.data()), 1, TAG_PROFILE, u"x", &measured), EFI_SUCCESS);
    EXPECT_FALSE(measured);
    measured = true;
    EXPECT_EQ(tpm_log_load_options(u"quiet", &measured), EFI_SUCCESS);
    EXPECT_FALSE(measured);
    EXPECT_EQ(tpm_log_ipl_event(12, addr(data.data()), 1, u"x", nullptr), EFI_SUCCESS);  // flag optional
}

// ------------------------------------------------------------ CC and TPM --

TEST_F(MeasureTest, CcIsExtendedBeforeTheTpmAndTaggedEventsGoToTheTpmOnly) {
    fw.install_tcg2();
    fw.install_cc();
    install_spy();
    Bytes data = fakefw::bytes_of("payload");

    bool measured = false;
    ASSERT_EQ(tpm_log_ipl_event(13, addr(data.data()), data.size(), u"System extension initrd", &measured),
              EFI_SUCCESS);
    EXPECT_TRUE(measured);
    measured = false;
    ASSERT_EQ(tpm_log_tagged_event(12, addr(data.data()), data.size(), TAG_DTB_ADDON, u"a.dtb", &measured),
              EFI_SUCCESS);
    EXPECT_TRUE(measured);

    // The IPL event reaches the CC register first and the TPM second; the tagged event shows up at
    // the TPM alone.
    EXPECT_EQ(extend_spy.calls, (std::vector<std::string>{"cc:3", "tcg2:13", "tcg2:12"}));
    // One mapping request for two measurements: the tagged event does not even ask for a register
    // index.
    EXPECT_EQ(fw.cc->map_calls, std::vector<UINT32>{13});
    ASSERT_EQ(fw.cc->events.size(), 1u);
    EXPECT_EQ(fw.cc->events[0].type, EV_IPL);
    EXPECT_EQ(fw.cc->events[0].event, u16z(u"System extension initrd"));
    EXPECT_EQ(fw.cc->events[0].data, data);
    // Both registers take in the same data, so their chains match even though their indexes
    // differ.
    EXPECT_EQ(fw.cc->mr_sha256[3], chain({data}));
    EXPECT_EQ(fw.tcg2->pcr_sha256[13], chain({data}));
}

TEST_F(MeasureTest, CcAloneCountsAsMeasured) {
    fw.install_cc();
    Bytes data = fakefw::bytes_of("d");
    bool measured = false;
    EXPECT_EQ(tpm_log_ipl_event(11, addr(data.data()), 1, u".orvix", &measured), EFI_SUCCESS);
    EXPECT_TRUE(measured);
    EXPECT_EQ(fw.cc->events.size(), 1u);
    // Tagged events never use it.
    measured = true;
    EXPECT_EQ(tpm_log_tagged_event(12, addr(data.data()), 1, TAG_PROFILE, u"1", &measured), EFI_SUCCESS);
    EXPECT_FALSE(measured);
    EXPECT_EQ(fw.cc->events.size(), 1u);
}

TEST_F(MeasureTest, CcWithoutTcg2LogFormatIsNotUsed) {
    fw.install_tcg2();
    // A CC protocol that lacks the TCG 2 log format is treated as absent, and the TPM measures
    // alone.
    fw.install_cc().supported_event_logs = 1;  // TCG 1.2 only
    Bytes data = fakefw::bytes_of("d");
    bool measured = false;
    EXPECT_EQ(tpm_log_ipl_event(12, addr(data.data()), 1, u"d", &measured), EFI_SUCCESS);
    EXPECT_TRUE(measured);
    EXPECT_EQ(fw.cc->extend_calls, 0u);
    // The log format is checked before the mapping, so neither of the two calls is made.
    EXPECT_TRUE(fw.cc->map_calls.empty());
    EXPECT_EQ(fw.tcg2->events.size(), 1u);
}

TEST_F(MeasureTest, CcFailuresEndTheMeasurementWithoutWritingTheFlag) {
    fw.install_tcg2();
    fw.install_cc();
    Bytes data = fakefw::bytes_of("d");

    // A register index the CC protocol cannot give: EFI_NOT_FOUND, TPM not tried.
    fw.cc->map_status = EFI_INVALID_PARAMETER;
    // The flag starts as true and must still be true after each error. Callers may read it after
    // EFI_SUCCESS, but after a failure it holds whatever it held before.
    bool measured = true;
    // The mapping error is replaced: the fake's EFI_INVALID_PARAMETER comes out as EFI_NOT_FOUND.
    // Errors from the extend calls below are passed on unchanged.
    EXPECT_EQ(tpm_log_ipl_event(12, addr(data.data()), 1, u"d", &measured), EFI_NOT_FOUND);
    EXPECT_TRUE(measured);
    EXPECT_EQ(fw.tcg2->extend_calls, 0u);

    fw.cc->map_status = EFI_SUCCESS;
    fw.cc->hash_log_extend_status = EFI_DEVICE_ERROR;
    measured = true;
    EXPECT_EQ(tpm_log_ipl_event(12, addr(data.data()), 1, u"d", &measured), EFI_DEVICE_ERROR);
    EXPECT_TRUE(measured);
    EXPECT_EQ(fw.tcg2->extend_calls, 0u);

    // A TPM failure after a CC measurement: that status, the CC event stays.
    fw.cc->hash_log_extend_status = EFI_SUCCESS;
    fw.tcg2->hash_log_extend_status = EFI_VOLUME_FULL;
    measured = true;
    EXPECT_EQ(tpm_log_ipl_event(12, addr(data.data()), 1, u"d", &measured), EFI_VOLUME_FULL);
    EXPECT_TRUE(measured);
    // The one event comes from this last call; the two failed attempts before it left none.
    EXPECT_EQ(fw.cc->events.size(), 1u);
}

TEST_F(MeasureTest, PcrIndexUint32MaxMeasuresNothing) {
    fw.install_tcg2();
    fw.install_cc();
    Bytes data = fakefw::bytes_of("d");
    bool measured = true;
    // UINT32_MAX asks for no measurement at all, so a null description is allowed. Unlike the
    // failure cases, the flag is written, as false.
    EXPECT_EQ(tpm_log_ipl_event(UINT32_MAX, addr(data.data()), 1, nullptr, &measured), EFI_SUCCESS);
    EXPECT_FALSE(measured);
    // The tagged form reads no description either.
    measured = true;
    EXPECT_EQ(tpm_log_tagged_event(UINT32_MAX, addr(data.data()), 1, TAG_PROFILE, nullptr, &measured), EFI_SUCCESS);
    EXPECT_FALSE(measured);
    EXPECT_EQ(fw.tcg2->extend_calls + fw.cc->extend_calls, 0u);
    EXPECT_TRUE(fw.cc->map_calls.empty());
}

TEST_F(MeasureTest, MissingDescriptionIsAnAssertionBeforeAnyFirmwareCall) {
    fw.install_tcg2();
    Bytes data = fakefw::bytes_of("d");
    bool measured = false;
    EXPECT_HALT(tpm_log_ipl_event(12, addr(data.data()), 1, nullptr, &measured), "");
    EXPECT_NE(console().find("Assertion 'description || pcrindex == UINT32_MAX' failed"), std::string::npos);
    // The caught halt leaves assert_in_progress set. Without the reset the next assertion would
    // print the nested message, and the search for its condition would fail.
    assert_in_progress = false;
    // The old report must go, or the next search would find it and pass without a new assertion.
    fw.con_out.clear_capture();
    EXPECT_HALT(tpm_log_tagged_event(12, addr(data.data()), 1, TAG_PROFILE, nullptr, &measured), "");
    EXPECT_NE(console().find("Assertion 'description || pcrindex == UINT32_MAX' failed"), std::string::npos);
    assert_in_progress = false;
    fw.con_out.clear_capture();
    // The options line also serves as the description, so a null line trips the same condition.
    EXPECT_HALT(tpm_log_load_options(nullptr, &measured), "");
    EXPECT_NE(console().find("Assertion 'description || pcrindex == UINT32_MAX' failed"), std::string::npos);
    EXPECT_EQ(fw.tcg2->extend_calls, 0u);
}

// ------------------------------------------------------------- the events --

TEST_F(MeasureTest, LoadOptionsAreTheLineWithItsNulDescribedByItself) {
    fw.install_tcg2();
    bool measured = false;
    ASSERT_EQ(tpm_log_load_options(u"quiet", &measured), EFI_SUCCESS);
    EXPECT_TRUE(measured);
    ASSERT_EQ(fw.tcg2->events.size(), 1u);
    const MeasuredEvent &e = fw.tcg2->events[0];
    EXPECT_EQ(e.index, 12u);
    EXPECT_EQ(e.type, EV_IPL);
    // Five characters and the NUL at two bytes each make 12.
    EXPECT_EQ(e.data.size(), 12u);
    EXPECT_EQ(e.data, u16z(u"quiet"));
    EXPECT_EQ(e.event, u16z(u"quiet"));
    EXPECT_EQ(fw.tcg2->pcr_sha256[12], chain({u16z(u"quiet")}));
}

TEST_F(MeasureTest, FailedLoadOptionsMeasurementIsLogged) {
    // install_tcg2 returns the fake, so the failure is in place before the first measurement.
    fw.install_tcg2().hash_log_extend_status = EFI_DEVICE_ERROR;
    bool measured = false;
    EXPECT_EQ(tpm_log_load_options(u"quiet", &measured), EFI_DEVICE_ERROR);
    EXPECT_FALSE(measured);
    EXPECT_NE(console().find("measure.cpp:"), std::string::npos) << console();
    EXPECT_NE(console().find("@tpm_log_load_options: Unable to add load options (i.e. kernel command) line "
                             "measurement to PCR 12: Device error"),
              std::string::npos)
        << console();
    ASSERT_FALSE(fw.con_out.runs.empty());
    EXPECT_EQ(fw.con_out.runs[0].attribute, 0x0C);
}

TEST_F(MeasureTest, ProfileTagRecord) {
    fw.install_tcg2();
    Bytes text = u16z(u"3");
    bool measured = false;
    ASSERT_EQ(tpm_log_tagged_event(12, addr(text.data()), text.size(), TAG_PROFILE, u"3", &measured), EFI_SUCCESS);
    EXPECT_TRUE(measured);
    ASSERT_EQ(fw.tcg2->events.size(), 1u);
    const MeasuredEvent &e = fw.tcg2->events[0];
    EXPECT_EQ(e.index, 12u);
    EXPECT_EQ(e.type, EV_EVENT_TAG);
    // The measured data is the UTF-16 text itself, one character and its NUL; the tag and size go
    // into the log entry and not into the PCR.
    EXPECT_EQ(e.data, (Bytes{'3', 0, 0, 0}));
    // TaggedEventID, TaggedEventDataSize, then the description with its NUL.
    EXPECT_EQ(e.event, (Bytes{0xdb, 0xd6, 0xae, 0x13, 4, 0, 0, 0, '3', 0, 0, 0}));
}

TEST_F(MeasureTest, FailedTaggedEventReturnsTheStatusWithoutTheFlag) {
    fw.install_tcg2().hash_log_extend_status = EFI_OUT_OF_RESOURCES;
    Bytes data = fakefw::bytes_of("d");
    // Preset to true, so the check below shows that a failed call leaves the flag alone.
    bool measured = true;
    EXPECT_EQ(tpm_log_tagged_event(12, addr(data.data()), 1, TAG_INITRD_ADDON, u"x.addon.efi", &measured),
              EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(measured);
}

TEST_F(MeasureTest, KernelImageEventIsPcr11WithAWidenedDescription) {
    fw.install_tcg2();
    Bytes data = fakefw::bytes_of("body");
    bool measured = false;
    // The caller passes no PCR index; the function picks PCR 11 itself. The narrow name must come
    // out as UTF-16 with its NUL in the event.
    ASSERT_EQ(tpm_log_kernel_image_event(addr(data.data()), data.size(), ".dtbauto", &measured), EFI_SUCCESS);
    EXPECT_TRUE(measured);
    ASSERT_EQ(fw.tcg2->events.size(), 1u);
    EXPECT_EQ(fw.tcg2->events[0].index, 11u);
    EXPECT_EQ(fw.tcg2->events[0].event, u16z(u".dtbauto"));
    EXPECT_HALT(tpm_log_kernel_image_event(addr(data.data()), 1, nullptr, &measured), "");
}

}  // namespace
