/*
 * Reads one SHA-256 PCR by driving the TPM's registers directly. tpm_crb_read_pcr_sha256 detects
 * the device, requests its locality, makes it ready, writes a 20-byte command, starts it and
 * checks the response before it fills digest. The order matters, since each step waits for the
 * device to confirm the one before. Waiting goes through crb::wait, which gives up after
 * POLL_LIMIT reads, so a silent device leads to a named failure instead of a hang.
 */
#include "tests/testkernel/tpm-crb.h"

namespace {

// Register offsets of locality 0.
constexpr uint32_t LOC_STATE = 0x00, LOC_CTRL = 0x08, LOC_STS = 0x0c, INTF_ID = 0x30, CTRL_REQ = 0x40, CTRL_STS = 0x44,
                   CTRL_START = 0x4c, CMD_SIZE = 0x58, CMD_LADDR = 0x5c, CMD_HADDR = 0x60, RSP_SIZE = 0x64,
                   RSP_ADDR = 0x68;
constexpr uint32_t REGISTER_SPAN = 0x1000;

constexpr uint32_t LOC_STATE_VALID = 1u << 7, LOC_STATE_ASSIGNED = 1u << 1;
constexpr uint32_t LOC_CTRL_REQUEST = 1u << 0, LOC_CTRL_RELINQUISH = 1u << 1;
constexpr uint32_t LOC_STS_GRANTED = 1u << 0;
constexpr uint32_t CTRL_REQ_CMD_READY = 1u << 0, CTRL_REQ_GO_IDLE = 1u << 1;
constexpr uint32_t CTRL_STS_ERROR = 1u << 0;
constexpr uint32_t INTERFACE_TYPE_CRB = 1;

// Generous for a software TPM under emulation: each poll is one MMIO read.
constexpr uint32_t POLL_LIMIT = 50000000;

struct crb {
    // Volatile, so that each poll really reads the device and no write is dropped or merged.
    volatile uint8_t *registers;
    uint32_t read(uint32_t offset) const { return *(volatile uint32_t *)(registers + offset); }
    void write(uint32_t offset, uint32_t value) const { *(volatile uint32_t *)(registers + offset) = value; }
    bool wait(uint32_t offset, uint32_t mask, uint32_t wanted) const {
        for (uint32_t i = 0; i < POLL_LIMIT; i++)
            if ((read(offset) & mask) == wanted) return true;
        return false;
    }
};

void put_be16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)(v >> 8), p[1] = (uint8_t)v; }
void put_be32(uint8_t *p, uint32_t v) { put_be16(p, (uint16_t)(v >> 16)), put_be16(p + 2, (uint16_t)v); }
uint16_t be16(const volatile uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const volatile uint8_t *p) { return (uint32_t)be16(p) << 16 | be16(p + 2); }

constexpr uint16_t TPM_ST_NO_SESSIONS = 0x8001;
constexpr uint32_t TPM_CC_PCR_READ = 0x17e;
constexpr uint16_t TPM_ALG_SHA256 = 0x000b;
// 10 bytes of header, 4 for the selection count, 2 for the algorithm, 1 for the select size and 3
// select bytes.
constexpr uint32_t PCR_READ_COMMAND_SIZE = 20;
// tag, size, rc, update counter, one selection (count, alg, size, 3 bytes),
// one digest (count, size, 32 bytes).
constexpr uint32_t PCR_READ_RESPONSE_SIZE = 10 + 4 + 4 + 6 + 4 + 2 + 32;

tpm_read_result fail(const char **failure, const char *what) {
    *failure = what;
    return TPM_FAILED;
}

}  // namespace

tpm_read_result tpm_crb_read_pcr_sha256(const physical_reader &memory, uint32_t pcr, uint8_t digest[32],
                                        const char **failure) {
    const void *mapped = memory.map(memory.context, TPM_CRB_BASE, REGISTER_SPAN);
    // Three select bytes cover PCRs 0 to 23. A TPM_ABSENT result leaves *failure untouched.
    if (!mapped || pcr >= 24) return TPM_ABSENT;
    crb tpm = {(volatile uint8_t *)mapped};
    // Unclaimed addresses read as all zeros or all ones.
    uint32_t state = tpm.read(LOC_STATE);
    // All ones needs its own test because it has the valid bit set; all zeros fails the valid bit.
    if (state == 0xffffffffu || !(state & LOC_STATE_VALID) || (tpm.read(INTF_ID) & 0xf) != INTERFACE_TYPE_CRB)
        return TPM_ABSENT;

    tpm.write(LOC_CTRL, LOC_CTRL_REQUEST);
    if (!tpm.wait(LOC_STS, LOC_STS_GRANTED, LOC_STS_GRANTED) ||
        !tpm.wait(LOC_STATE, LOC_STATE_ASSIGNED, LOC_STATE_ASSIGNED))
        return fail(failure, "locality");
    tpm.write(CTRL_REQ, CTRL_REQ_CMD_READY);
    // The device clears the request bit once it is ready, so the wait is for zero.
    if (!tpm.wait(CTRL_REQ, CTRL_REQ_CMD_READY, 0) || (tpm.read(CTRL_STS) & CTRL_STS_ERROR))
        return fail(failure, "cmd-ready");

    uint64_t command_address = tpm.read(CMD_LADDR) | (uint64_t)tpm.read(CMD_HADDR) << 32;
    uint64_t response_address = tpm.read(RSP_ADDR) | (uint64_t)tpm.read(RSP_ADDR + 4) << 32;
    if (tpm.read(CMD_SIZE) < PCR_READ_COMMAND_SIZE || tpm.read(RSP_SIZE) < PCR_READ_RESPONSE_SIZE)
        return fail(failure, "buffer-size");
    volatile uint8_t *command = (volatile uint8_t *)memory.map(memory.context, command_address, PCR_READ_COMMAND_SIZE);
    const volatile uint8_t *response = (const volatile uint8_t *)memory.map(memory.context, response_address,
                                                                            PCR_READ_RESPONSE_SIZE);
    if (!command || !response) return fail(failure, "buffer-unmapped");

    // Zeroed, so the select bytes of the PCRs not asked for stay empty.
    uint8_t bytes[PCR_READ_COMMAND_SIZE] = {};
    put_be16(bytes, TPM_ST_NO_SESSIONS);
    put_be32(bytes + 2, PCR_READ_COMMAND_SIZE);
    put_be32(bytes + 6, TPM_CC_PCR_READ);
    put_be32(bytes + 10, 1);  // one selection
    put_be16(bytes + 14, TPM_ALG_SHA256);
    bytes[16] = 3;  // select bytes
    // PCR 9 sets bit 1 of the second select byte: bytes[18] = 0x02.
    bytes[17 + pcr / 8] = (uint8_t)(1u << (pcr % 8));
    for (uint32_t i = 0; i < PCR_READ_COMMAND_SIZE; i++) command[i] = bytes[i];

    tpm.write(CTRL_START, 1);
    // The device clears the start bit when the command has finished.
    bool done = tpm.wait(CTRL_START, 1, 0);
    bool ok = done && !(tpm.read(CTRL_STS) & CTRL_STS_ERROR);
    const char *what = !done ? "timeout" : !ok ? "tpm-error" : nullptr;
    if (ok) {
        // A zero response code alone does not prove that a digest came back, so the counts,
        // algorithm and digest size are checked before the 32 bytes at offset 30 are copied.
        if (be32(response + 6) != 0)
            what = "response-code";
        else if (be32(response + 14) != 1 || be16(response + 18) != TPM_ALG_SHA256 || be32(response + 24) != 1 ||
                 be16(response + 28) != 32)
            what = "response-shape";
        else
            for (uint32_t i = 0; i < 32; i++) digest[i] = response[30 + i];
    }
    // Reached after a timeout or an error as well. The digest is copied before this point because
    // the response need not survive in the buffer once the device goes idle.
    tpm.write(CTRL_REQ, CTRL_REQ_GO_IDLE);
    tpm.write(LOC_CTRL, LOC_CTRL_RELINQUISH);
    return what ? fail(failure, what) : TPM_READ;
}
