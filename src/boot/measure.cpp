// Measurements into the TPM (TCG2) and the confidential-computing registers.
#include "boot/measure.h"

#include "boot/log.h"
#include "boot/string-pool.h"
#include "boot/util.h"
#include "efi/protocol/cc-measurement.h"

// The capability record's present flag in the StructureVersion 1.0 layout.
#define TCG2_CAPABILITY_1_0_PRESENT_OFFSET 10u

EFI_TCG2_PROTOCOL *tcg2_protocol_if_present(void) {
    EFI_TCG2_PROTOCOL *tcg = NULL;
    if (locate_protocol(&tcg) != EFI_SUCCESS || !tcg) return NULL;

    EFI_TCG2_BOOT_SERVICE_CAPABILITY capability = {};
    capability.Size = (UINT8)sizeof(capability);
    if (tcg->GetCapability(tcg, &capability) != EFI_SUCCESS) return NULL;

    if (capability.StructureVersion.Major == 1 && capability.StructureVersion.Minor == 0 &&
        ((const UINT8 *)&capability)[TCG2_CAPABILITY_1_0_PRESENT_OFFSET] != 0)
        return tcg;
    if (capability.TPMPresentFlag) return tcg;
    return NULL;
}

// The CC measurement protocol when it keeps a TCG 2 format log, else NULL.
static EFI_CC_MEASUREMENT_PROTOCOL *cc_protocol_if_present(void) {
    EFI_CC_MEASUREMENT_PROTOCOL *cc = NULL;
    if (locate_protocol(&cc) != EFI_SUCCESS || !cc) return NULL;

    EFI_CC_BOOT_SERVICE_CAPABILITY capability = {};
    capability.Size = (UINT8)sizeof(capability);
    if (cc->GetCapability(cc, &capability) != EFI_SUCCESS) return NULL;
    if ((capability.SupportedEventLogs & EFI_CC_EVENT_LOG_FORMAT_TCG_2) == 0) return NULL;
    return cc;
}

static size_t description_size(const CHAR16 *description) { return (str16_len(description) + 1) * sizeof(CHAR16); }

// Header of the event records of both protocols (one layout): Size, then
// HeaderSize, HeaderVersion, register index and event type. The event data
// follows at offset 18.
static UINT8 *new_event_record(size_t data_size, uint32_t index, uint32_t event_type) {
    size_t header = sizeof(UINT32) + sizeof(EFI_TCG2_EVENT_HEADER);
    UINT8 *record = (UINT8 *)xmalloc(header + data_size);
    EFI_TCG2_EVENT *event = (EFI_TCG2_EVENT *)record;
    event->Size = (UINT32)(header + data_size);
    event->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
    event->Header.HeaderVersion = 1;
    event->Header.PCRIndex = index;
    event->Header.EventType = event_type;
    return record;
}

static UINT8 *new_ipl_event(uint32_t index, const CHAR16 *description) {
    size_t size = description_size(description);
    UINT8 *record = new_event_record(size, index, EV_IPL);
    __builtin_memcpy(((EFI_TCG2_EVENT *)record)->Event, description, size);
    return record;
}

static EFI_STATUS cc_measure_to_mr_and_ipl_event_log(EFI_CC_MEASUREMENT_PROTOCOL *cc, uint32_t pcrindex,
                                                     EFI_PHYSICAL_ADDRESS buffer, size_t buffer_size,
                                                     const CHAR16 *description) {
    stub_assert(cc);
    stub_assert(description);

    EFI_CC_MR_INDEX mr = 0;
    if (cc->MapPcrToMrIndex(cc, pcrindex, &mr) != EFI_SUCCESS) return EFI_NOT_FOUND;

    UINT8 *event = new_ipl_event(mr, description);
    EFI_STATUS err = cc->HashLogExtendEvent(cc, 0, buffer, buffer_size, (EFI_CC_EVENT *)event);
    BS->FreePool(event);
    return err;
}

static EFI_STATUS tpm2_measure_to_pcr_and_ipl_event_log(EFI_TCG2_PROTOCOL *tcg, uint32_t pcrindex,
                                                        EFI_PHYSICAL_ADDRESS buffer, size_t buffer_size,
                                                        const CHAR16 *description) {
    stub_assert(tcg);
    stub_assert(description);

    UINT8 *event = new_ipl_event(pcrindex, description);
    EFI_STATUS err = tcg->HashLogExtendEvent(tcg, 0, buffer, buffer_size, (EFI_TCG2_EVENT *)event);
    BS->FreePool(event);
    return err;
}

EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, EFI_PHYSICAL_ADDRESS buffer, size_t buffer_size,
                             const CHAR16 *description, bool *ret_measured) {
    stub_assert(description || pcrindex == UINT32_MAX);

    if (pcrindex == UINT32_MAX) {
        if (ret_measured) *ret_measured = false;
        return EFI_SUCCESS;
    }

    // The confidential-computing registers go first: in a confidential guest
    // they are what a remote party verifies.
    bool measured = false;
    EFI_CC_MEASUREMENT_PROTOCOL *cc = cc_protocol_if_present();
    if (cc) {
        EFI_STATUS err = cc_measure_to_mr_and_ipl_event_log(cc, pcrindex, buffer, buffer_size, description);
        if (err != EFI_SUCCESS) return err;
        measured = true;
    }

    EFI_TCG2_PROTOCOL *tcg = tcg2_protocol_if_present();
    if (tcg) {
        EFI_STATUS err = tpm2_measure_to_pcr_and_ipl_event_log(tcg, pcrindex, buffer, buffer_size, description);
        if (err != EFI_SUCCESS) return err;
        measured = true;
    }

    if (ret_measured) *ret_measured = measured;
    return EFI_SUCCESS;
}

EFI_STATUS tpm_log_load_options(const CHAR16 *cmdline, bool *ret_measured) {
    // A NULL line is left to tpm_log_ipl_event's assertion.
    size_t size = cmdline ? description_size(cmdline) : 0;
    EFI_STATUS err = tpm_log_ipl_event(TPM2_PCR_KERNEL_CONFIG, POINTER_TO_PHYSICAL_ADDRESS(cmdline), size, cmdline,
                                       ret_measured);
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Unable to add load options (i.e. kernel command) line measurement to PCR %i: %m",
                                (int)TPM2_PCR_KERNEL_CONFIG);
    return EFI_SUCCESS;
}

EFI_STATUS tpm_log_kernel_image_event(EFI_PHYSICAL_ADDRESS buffer, size_t buffer_size, const char *description,
                                      bool *ret_measured) {
    // A NULL description becomes NULL here and meets tpm_log_ipl_event's
    // assertion.
    CHAR16 *description16 = description ? utf8_to_utf16_dup_n(description, str8_len(description)) : NULL;
    EFI_STATUS err = tpm_log_ipl_event(TPM2_PCR_KERNEL_BOOT, buffer, buffer_size, description16, ret_measured);
    free_pool(description16);
    return err;
}

EFI_STATUS tpm_log_tagged_event(uint32_t pcrindex, EFI_PHYSICAL_ADDRESS buffer, size_t buffer_size, uint32_t tag,
                                const CHAR16 *description, bool *ret_measured) {
    stub_assert(description || pcrindex == UINT32_MAX);
    stub_assert(ret_measured);

    // Without a register there is nothing to describe: the description may
    // be NULL here and must not be read.
    if (pcrindex == UINT32_MAX) {
        *ret_measured = false;
        return EFI_SUCCESS;
    }

    EFI_TCG2_PROTOCOL *tcg = tcg2_protocol_if_present();
    if (!tcg) {
        *ret_measured = false;
        return EFI_SUCCESS;
    }

    size_t size = description_size(description);
    UINT8 *event = new_event_record(sizeof(EFI_TCG2_TAGGED_EVENT) + size, pcrindex, EV_EVENT_TAG);
    EFI_TCG2_TAGGED_EVENT *tagged = (EFI_TCG2_TAGGED_EVENT *)((EFI_TCG2_EVENT *)event)->Event;
    tagged->EventId = tag;
    tagged->EventSize = (UINT32)size;
    __builtin_memcpy(tagged->Event, description, size);

    EFI_STATUS err = tcg->HashLogExtendEvent(tcg, 0, buffer, buffer_size, (EFI_TCG2_EVENT *)event);
    BS->FreePool(event);
    if (err != EFI_SUCCESS) return err;

    *ret_measured = true;
    return EFI_SUCCESS;
}

MeasurementState measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[]) {
    stub_assert(loaded_image);

    // A failed event only shows in the state; the boot goes on either way.
    MeasurementState state = MeasurementState::NOTHING_YET;
    for (size_t i = 0; i < UNIFIED_SECTION_COUNT; i++) {
        // The signature covers the other sections' measurements, so it cannot
        // be part of them.
        if (i == UNIFIED_SECTION_PCRSIG || sections[i].memory_size == 0) continue;

        const char *name = unified_sections[i];
        bool m1 = false, m2 = false;
        (void)tpm_log_kernel_image_event(POINTER_TO_PHYSICAL_ADDRESS(name), str8_len(name) + 1, name, &m1);
        (void)tpm_log_kernel_image_event(POINTER_TO_PHYSICAL_ADDRESS(loaded_image->ImageBase) +
                                             sections[i].memory_offset,
                                         sections[i].memory_size, name, &m2);
        state = measurement_state_combine(state, m1 && m2);
    }
    return state;
}
