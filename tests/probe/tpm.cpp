/*
 * Reports the TPM state a boot leaves behind: the active banks, the raw TCG2 event log and the
 * SHA-256 values of a few PCRs. probe_report_tpm finds the protocol, checks that a TPM is present,
 * and then runs the log and PCR reports in turn. The firmware gives only the start of the log and
 * of its last event, so the log's length is worked out from the bank sizes in its first event. Log
 * fields are little-endian while TPM commands and responses are big-endian, hence the two sets of
 * load helpers.
 */
#include "tests/probe/tpm.h"

#include "efi/protocol/tcg2.h"
#include "tests/loaders/uefi-common/serial.h"

namespace {

constexpr uint16_t TPM_ST_NO_SESSIONS = 0x8001;
constexpr uint32_t TPM_CC_PCR_READ = 0x0000017e;
constexpr uint16_t TPM_ALG_SHA256 = 0x000b;
// Both ends are included, so PCRs 9 to 13 are read. The selection bitmap in report_pcr has three
// bytes, which limits the numbers to 0 to 23.
constexpr uint32_t FIRST_PCR = 9;
constexpr uint32_t LAST_PCR = 13;

uint32_t load_le32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint16_t load_le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t load_be32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
uint16_t load_be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
// Stores the most significant byte first, as TPM commands need it: TPM_CC_PCR_READ becomes 00 00
// 01 7e.
void store_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
void store_be16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// Digest sizes of the log's banks, as its leading Spec ID event lists them.
struct log_banks {
    // Number of entries in use, 1 to 8 once read_banks has succeeded. Entry i of both arrays
    // describes the same bank.
    uint32_t count;
    uint16_t algorithm[8];
    uint16_t digest_size[8];
};

// Size of the leading event, which keeps the old SHA-1 record layout:
// PCR, type, 20-byte digest, event size, event.
constexpr size_t LEGACY_HEADER = 4 + 4 + 20 + 4;

// Fills banks from the first event, and returns false if that event is too short for its own list
// or names more banks than the arrays hold.
bool read_banks(const uint8_t *log, log_banks *banks) {
    const uint8_t *event = log + LEGACY_HEADER;
    uint32_t event_size = load_le32(log + LEGACY_HEADER - 4);
    // signature[16], platform class, version minor/major/errata, uintn size, count
    if (event_size < 28) return false;
    uint32_t count = load_le32(event + 24);
    // Each bank takes 4 bytes after the 28 fixed ones, so two banks need an event of at least 36.
    // The limit of 8 is tested first, which also keeps the multiplication small.
    if (count == 0 || count > 8 || event_size < 28 + count * 4) return false;
    banks->count = count;
    for (uint32_t i = 0; i < count; i++) {
        banks->algorithm[i] = load_le16(event + 28 + 4 * i);
        banks->digest_size[i] = load_le16(event + 28 + 4 * i + 2);
    }
    return true;
}

// Size of one crypto-agile record: PCR, type, digest count, digests, event size, event.
size_t agile_event_size(const uint8_t *event, const log_banks &banks) {
    // Digests carry no length of their own, so each one is stepped over with the size its bank has
    // in the first event.
    uint32_t digests = load_le32(event + 8);
    size_t offset = 12;
    for (uint32_t i = 0; i < digests; i++) {
        uint16_t algorithm = load_le16(event + offset);
        offset += 2;
        uint32_t j = 0;
        while (j < banks.count && banks.algorithm[j] != algorithm) j++;
        // Without a known digest size the rest of the record cannot be found. 0 is free to mean
        // this, as a real record has at least 16 bytes.
        if (j == banks.count) return 0;
        offset += banks.digest_size[j];
    }
    // With one 32-byte SHA-256 digest offset is 12 + 2 + 32 = 46; an event of 10 bytes then makes
    // the record 60 long.
    return offset + 4 + load_le32(event + offset);
}

void report_event_log(EFI_TCG2_PROTOCOL *tcg2) {
    EFI_PHYSICAL_ADDRESS location = 0, last = 0;
    BOOLEAN truncated = 0;
    EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
    if (EFI_ERROR(status)) {
        serial_key("tpm.event_log.error");
        serial_hex_u64(status);
        serial_line("");
        return;
    }
    const uint8_t *log = (const uint8_t *)(UINTN)location;
    const uint8_t *last_event = (const uint8_t *)(UINTN)last;
    size_t size = 0;
    // If either address is null, size stays 0 and the log is reported as empty.
    if (log && last_event) {
        // The log holds nothing but its first event, which has the old layout and must not be
        // measured as a crypto-agile record.
        if (last_event == log) {
            size = LEGACY_HEADER + load_le32(log + LEGACY_HEADER - 4);
        } else {
            log_banks banks;
            if (!read_banks(log, &banks)) {
                serial_line("tpm.event_log.error=bad-header");
                return;
            }
            size_t last_size = agile_event_size(last_event, banks);
            if (last_size == 0) {
                serial_line("tpm.event_log.error=unknown-algorithm");
                return;
            }
            // The firmware points at the start of the last event, not past it, so that event's own
            // size is added: a start at 1000 and a size of 60 give 1060.
            size = (size_t)(last_event - log) + last_size;
        }
    }
    serial_key("tpm.event_log.truncated");
    serial_decimal(truncated ? 1 : 0);
    serial_line("");
    serial_key("tpm.event_log.size");
    serial_decimal(size);
    serial_line("");
    serial_key("tpm.event_log.hex");
    serial_hex_bytes(log, size);
    serial_line("");
}

// Reads one PCR with a hand-built TPM2_PCR_Read command for the SHA-256 bank and writes its
// digest, or an error, on a single line.
void report_pcr(EFI_TCG2_PROTOCOL *tcg2, uint32_t pcr) {
    uint8_t command[20];
    store_be16(command, TPM_ST_NO_SESSIONS);
    store_be32(command + 2, sizeof(command));
    store_be32(command + 6, TPM_CC_PCR_READ);
    store_be32(command + 10, 1);  // one selection
    store_be16(command + 14, TPM_ALG_SHA256);
    command[16] = 3;  // selection bitmap bytes
    command[17] = command[18] = command[19] = 0;
    // One bit per PCR, eight to a byte: PCR 9 sets bit 1 of the second bitmap byte, command[18] =
    // 0x02.
    command[17 + pcr / 8] = (uint8_t)(1u << (pcr % 8));

    // Zeroed so that the fields read below are defined even if the command fails without writing a
    // response.
    uint8_t response[128] = {};
    EFI_STATUS status = tcg2->SubmitCommand(tcg2, sizeof(command), command, sizeof(response), response);
    serial_text("tpm.pcr.sha256.");
    serial_decimal(pcr);
    serial_char('=');
    // tag, size, code, update counter, selection list (count + one 6-byte selection), digest list
    uint32_t response_size = load_be32(response + 2);
    // 30 bytes reach through the digest's size field when one 6-byte selection is returned. The
    // upper bound keeps later reads, which are checked against response_size, inside the buffer.
    if (EFI_ERROR(status) || load_be32(response + 6) != 0 || response_size < 30 || response_size > sizeof(response)) {
        serial_text("error ");
        serial_hex_u64(EFI_ERROR(status) ? status : load_be32(response + 6));
        serial_line("");
        return;
    }
    uint32_t selections = load_be32(response + 14);
    size_t offset = 18;
    // A selection is a 2-byte algorithm, a length byte and that many bitmap bytes. With three
    // bitmap bytes offset goes from 18 to 24, where the digest count stands.
    for (uint32_t i = 0; i < selections && offset + 3 <= response_size; i++) offset += 3 + response[offset + 2];
    // A TPM without an active SHA-256 bank can answer with success and no digest, which is caught
    // here.
    if (offset + 6 > response_size || load_be32(response + offset) != 1) {
        serial_line("error no-digest");
        return;
    }
    uint16_t digest_size = load_be16(response + offset + 4);
    if (offset + 6 + digest_size > response_size) {
        serial_line("error short");
        return;
    }
    serial_hex_bytes(response + offset + 6, digest_size);
    serial_line("");
}

}  // namespace

void probe_report_tpm(EFI_BOOT_SERVICES *boot_services) {
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    if (EFI_ERROR(boot_services->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, (void **)&tcg2)) || !tcg2) {
        serial_line("tpm=absent");
        return;
    }
    EFI_TCG2_BOOT_SERVICE_CAPABILITY capability = {};
    // The caller must state the size of its structure before the call, so the firmware knows how
    // much it may fill.
    capability.Size = sizeof(capability);
    EFI_STATUS status = tcg2->GetCapability(tcg2, &capability);
    if (EFI_ERROR(status) || !capability.TPMPresentFlag) {
        // The protocol without a TPM behind it: say why, for the test's log.
        serial_text("tpm=absent capability ");
        serial_hex_u64(status);
        serial_char(' ');
        serial_hex_bytes(&capability, sizeof(capability));
        serial_line("");
        return;
    }
    serial_line("tpm=present");
    serial_key("tpm.active_banks");
    serial_hex_u64(capability.ActivePcrBanks);
    serial_line("");
    report_event_log(tcg2);
    for (uint32_t pcr = FIRST_PCR; pcr <= LAST_PCR; pcr++) report_pcr(tcg2, pcr);
}
