/*
 * Emulates CPUID, RDTSC, RDTSCP and port I/O for an SEV-ES guest by passing each trapped
 * instruction to the hypervisor through the shared GHCB page. A #VC enters at the handler at the
 * bottom, which decodes the instruction at the saved RIP and picks an emulator by exit code. The
 * emulator fills GHCB fields, makes the call, checks the answer and writes it to the saved
 * registers. RIP moves past the instruction only when its work is finished. Valid bits tell which
 * fields take part in a call, so the bitmap must be cleared before an exit is served. A failure
 * along the way terminates the guest.
 */
#include "vc.h"

#include "cc-cpu.h"
#include "cpu.h"
#include "errors.h"
#include "mem.h"
#include "sev.h"

// Stores the value and marks it valid in one step. GHCB_RCX at 0x308 is u64 number 97, so its
// valid bit is bit 1 of bitmap byte 12.
void ghcb_set_field(uint8_t *ghcb, uint32_t offset, uint64_t value) {
    kernel_memcpy(ghcb + offset, &value, 8);
    ghcb[GHCB_VALID_BITMAP + offset / 64] |= (uint8_t)(1u << (offset / 8 % 8));
}

uint64_t ghcb_field(const uint8_t *ghcb, uint32_t offset) {
    uint64_t value;
    kernel_memcpy(&value, ghcb + offset, 8);
    return value;
}

bool ghcb_field_valid(const uint8_t *ghcb, uint32_t offset) {
    return ghcb[GHCB_VALID_BITMAP + offset / 64] & (1u << (offset / 8 % 8));
}

[[noreturn]] static void unhandled(void) { request_guest_termination(TERM_SET_GENERAL, TERM_GENERAL_UNHANDLED_VC); }

// Works on a copy of 15 bytes, the longest an x86 instruction can be. Decoding counts as complete
// only when each part was reached, because the caller later advances RIP by the decoded length.
int fetch_and_decode_faulting_instruction(vc_context *context) {
    uint8_t buffer[15];
    kernel_memcpy(buffer, reinterpret_cast<const void *>(context->regs->rip), sizeof buffer);
    start_instruction_decode(&context->insn, buffer, sizeof buffer, true);
    decode_immediates(&context->insn);
    const decoded_instruction *insn = &context->insn;
    bool complete = insn->opcode.got && insn->modrm.got && insn->sib.got && insn->displacement.got &&
                    insn->immediate1.got && insn->immediate2.got;
    // The decoder's pointers pointed into this frame's buffer.
    context->insn.start = context->insn.end = context->insn.next = nullptr;
    return complete ? 0 : GHCB_RESULT_UNDECODABLE;
}

// Only the low 32 bits of exit info 1 count: 0 is success, 1 may carry an exception, and anything
// else is an error.
int classify_ghcb_result(const uint8_t *ghcb, vc_context *context) {
    uint32_t info1 = (uint32_t)ghcb_field(ghcb, GHCB_EXIT_INFO_1);
    if (info1 == 0) return GHCB_RESULT_OK;
    if (info1 != 1) return GHCB_RESULT_HYPERVISOR_ERROR;
    uint64_t info2 = ghcb_field(ghcb, GHCB_EXIT_INFO_2);
    uint64_t vector = info2 & 0xff, type = (info2 >> 8) & 7;
    // Accepts only #GP (13) or #UD (6) with event type 3. For example, 0x80000b0d gives vector 13
    // and type 3, and its bit 11 says that the upper half holds an error code.
    if (info2 <= 0x7fffffff || (vector != 13 && vector != 6) || type != 3) return GHCB_RESULT_HYPERVISOR_ERROR;
    context->fault_vector = vector;
    if (info2 & (1u << 11)) context->fault_error_code = info2 >> 32;
    return GHCB_RESULT_EXCEPTION;
}

int call_hypervisor_with_ghcb(uint8_t *ghcb, vc_context *context, uint64_t exit_code, uint64_t info1, uint64_t info2) {
    kernel_memset(ghcb + GHCB_USAGE, 0, 4);
    kernel_memcpy(ghcb + GHCB_PROTOCOL_VERSION, &ghcb_protocol_version, 2);
    ghcb_set_field(ghcb, GHCB_EXIT_CODE, exit_code);
    ghcb_set_field(ghcb, GHCB_EXIT_INFO_1, info1);
    ghcb_set_field(ghcb, GHCB_EXIT_INFO_2, info2);
    // The MSR takes the page's physical address. The pointer serves as that because memory is
    // identity-mapped, and it must be written before the exit.
    cc_write_msr(MSR_GHCB, (uint64_t)(uintptr_t)ghcb);
    cc_vmgexit();
    return classify_ghcb_result(ghcb, context);
}

// XGETBV raises #UD unless CR4.OSXSAVE (bit 18) is set. Without it XCR0 still has its reset value,
// 1.
static uint64_t xcr0_for_cpuid(void) { return (cpu_read_cr4() & (1u << 18)) ? cc_xgetbv(0) : 1; }

static bool cpuid_outputs_valid(const uint8_t *ghcb) {
    return ghcb_field_valid(ghcb, GHCB_RAX) && ghcb_field_valid(ghcb, GHCB_RBX) && ghcb_field_valid(ghcb, GHCB_RCX) &&
           ghcb_field_valid(ghcb, GHCB_RDX);
}

// Never returns an error to the table lookup: a failed call or a missing output register
// terminates the guest here.
int cpuid_via_ghcb(void *ghcb_context, cpuid_leaf *leaf) {
    auto *c = static_cast<ghcb_cpuid_context *>(ghcb_context);
    ghcb_set_field(c->ghcb, GHCB_RAX, leaf->fn);
    ghcb_set_field(c->ghcb, GHCB_RCX, leaf->subfn);
    ghcb_set_field(c->ghcb, GHCB_XCR0, xcr0_for_cpuid());
    if (call_hypervisor_with_ghcb(c->ghcb, c->context, VC_EXIT_CPUID, 0, 0) || !cpuid_outputs_valid(c->ghcb))
        request_guest_termination(TERM_SET_SNP, TERM_SNP_CPUID_FAILED);
    leaf->eax = (uint32_t)ghcb_field(c->ghcb, GHCB_RAX);
    leaf->ebx = (uint32_t)ghcb_field(c->ghcb, GHCB_RBX);
    leaf->ecx = (uint32_t)ghcb_field(c->ghcb, GHCB_RCX);
    leaf->edx = (uint32_t)ghcb_field(c->ghcb, GHCB_RDX);
    return 0;
}

static bool opcode_is(const decoded_instruction *insn, uint8_t first, uint8_t second) {
    return insn->opcode.count == 2 && insn->opcode.bytes[0] == first && insn->opcode.bytes[1] == second;
}

// The opcode must really be CPUID, so an exit code that does not match the instruction is not
// served. The SNP table answers first.
static void handle_cpuid(uint8_t *ghcb, vc_context *context) {
    exception_frame *regs = context->regs;
    if (!opcode_is(&context->insn, 0x0f, 0xa2)) unhandled();
    cpuid_leaf leaf = {(uint32_t)regs->rax, (uint32_t)regs->rcx, 0, 0, 0, 0};
    ghcb_cpuid_context source = {ghcb, context};
    int r = lookup_snp_cpuid(cpuid_via_ghcb, &source, &leaf);
    if (r == 0) {
        regs->rax = leaf.eax;
        regs->rbx = leaf.ebx;
        regs->rcx = leaf.ecx;
        regs->rdx = leaf.edx;
        return;
    }
    // Only the "no table" error may fall through to the hypervisor. With a table present, any
    // other error ends the guest.
    if (r != ERR_NOT_SUPPORTED) unhandled();
    // No CPUID table: the hypervisor answers.
    ghcb_set_field(ghcb, GHCB_RAX, regs->rax);
    ghcb_set_field(ghcb, GHCB_RCX, regs->rcx);
    ghcb_set_field(ghcb, GHCB_XCR0, xcr0_for_cpuid());
    if (call_hypervisor_with_ghcb(ghcb, context, VC_EXIT_CPUID, 0, 0) || !cpuid_outputs_valid(ghcb)) unhandled();
    regs->rax = ghcb_field(ghcb, GHCB_RAX);
    regs->rbx = ghcb_field(ghcb, GHCB_RBX);
    regs->rcx = ghcb_field(ghcb, GHCB_RCX);
    regs->rdx = ghcb_field(ghcb, GHCB_RDX);
}

static void handle_rdtsc(uint8_t *ghcb, vc_context *context, uint64_t exit_code) {
    const decoded_instruction *insn = &context->insn;
    // RDTSCP shares opcode 0F 01 with other instructions, so its ModRM byte F9 must match too. It
    // also returns a value in RCX, which plain RDTSC leaves alone.
    bool rdtscp = exit_code == VC_EXIT_RDTSCP;
    bool opcode_ok = rdtscp ? opcode_is(insn, 0x0f, 0x01) && insn->modrm.count && insn->modrm.bytes[0] == 0xf9
                            : opcode_is(insn, 0x0f, 0x31);
    // With Secure TSC the hypervisor's time must not be used.
    if (!opcode_ok || (sev_status & SEV_STATUS_SECURE_TSC)) unhandled();
    if (call_hypervisor_with_ghcb(ghcb, context, exit_code, 0, 0)) unhandled();
    if (!ghcb_field_valid(ghcb, GHCB_RAX) || !ghcb_field_valid(ghcb, GHCB_RDX)) unhandled();
    if (rdtscp && !ghcb_field_valid(ghcb, GHCB_RCX)) unhandled();
    context->regs->rax = ghcb_field(ghcb, GHCB_RAX);
    context->regs->rdx = ghcb_field(ghcb, GHCB_RDX);
    if (rdtscp) context->regs->rcx = ghcb_field(ghcb, GHCB_RCX);
}

// IOIO exit information 1 (the processor's IOIO intercept format).
enum : uint64_t {
    IOIO_IN = 1,
    IOIO_STRING = 1 << 2,
    IOIO_REP = 1 << 3,
    IOIO_DATA_8 = 1 << 4,
    IOIO_DATA_16 = 1 << 5,
    IOIO_DATA_32 = 1 << 6,
    IOIO_ADDR_16 = 1 << 7,
    IOIO_ADDR_32 = 1 << 8,
    IOIO_ADDR_64 = 1 << 9,
    IOIO_SEGMENT_DS = 3 << 10,
};

// Two bytes give 0xffff. Eight is handled apart because shifting a 64-bit value by 64 is
// undefined.
static uint64_t width_mask(uint32_t bytes) { return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1; }

// Returns false when a REP string instruction must run again for the rest.
static bool handle_ioio(uint8_t *ghcb, vc_context *context) {
    exception_frame *regs = context->regs;
    const decoded_instruction *insn = &context->insn;
    uint8_t opcode = insn->opcode.bytes[0];
    uint64_t info = 0;
    uint16_t port = (uint16_t)regs->rdx;
    switch (opcode) {
    case 0x6c:
    case 0x6d:
        info = IOIO_IN | IOIO_STRING;
        break;
    case 0x6e:
    case 0x6f:
        info = IOIO_STRING | IOIO_SEGMENT_DS;
        break;
    // The port of the imm8 forms is an unsigned byte; the decoder sign-extends.
    case 0xe4:
    case 0xe5:
        info = IOIO_IN;
        port = (uint8_t)insn->immediate1.value;
        break;
    case 0xe6:
    case 0xe7:
        port = (uint8_t)insn->immediate1.value;
        break;
    case 0xec:
    case 0xed:
        info = IOIO_IN;
        break;
    case 0xee:
    case 0xef:
        break;
    default:
        unhandled();
    }
    // An even opcode moves a byte, an odd one a word or doubleword. Port I/O has no 64-bit form,
    // so an operand size of 8 also means 4 bytes.
    uint32_t size = (opcode & 1) == 0 ? 1 : insn->operand_size == 2 ? 2 : 4;
    info |= size == 1 ? IOIO_DATA_8 : size == 2 ? IOIO_DATA_16 : IOIO_DATA_32;
    info |= insn->address_size == 2 ? IOIO_ADDR_16 : insn->address_size == 4 ? IOIO_ADDR_32 : IOIO_ADDR_64;
    if (rep_prefix_present(insn)) info |= IOIO_REP;
    // The port sits in bits 16 to 31. OUT DX, AL to port 0x3f8 with 64-bit addressing gives
    // 0x03f80210.
    info |= (uint64_t)port << 16;
    bool input = info & IOIO_IN;
    uint64_t data_mask = width_mask(size);

    if (!(info & IOIO_STRING)) {
        ghcb_set_field(ghcb, GHCB_RAX, input ? 0 : regs->rax & data_mask);
        if (call_hypervisor_with_ghcb(ghcb, context, VC_EXIT_IOIO, info, 0)) unhandled();
        if (input) {
            if (!ghcb_field_valid(ghcb, GHCB_RAX)) unhandled();
            uint64_t value = ghcb_field(ghcb, GHCB_RAX) & data_mask;
            // As the processor does: IN AL and IN AX keep the rest of RAX,
            // a 32-bit IN clears the upper half.
            regs->rax = size == 4 ? value : (regs->rax & ~data_mask) | value;
        }
        return true;
    }

    // The count register has the instruction's address size.
    uint64_t count_mask = width_mask(insn->address_size);
    bool repeat = info & IOIO_REP;
    uint64_t remaining = repeat ? regs->rcx & count_mask : 1;
    // REP with a zero count transfers nothing, but the instruction is finished and must be stepped
    // over.
    if (!remaining) return true;
    // One call moves at most a full shared buffer of 2032 bytes. REP OUTSB with a count of 5000
    // takes three exits, moving 2032, 2032 and 936 bytes.
    uint64_t count = remaining < GHCB_SHARED_BUFFER_SIZE / size ? remaining : GHCB_SHARED_BUFFER_SIZE / size;
    // RFLAGS bit 10 is the direction flag; when set, addresses run downwards from the pointer
    // while the buffer still fills upwards.
    bool backwards = regs->rflags & 0x400;
    uint8_t *buffer = ghcb + GHCB_SHARED_BUFFER;
    ghcb_set_field(ghcb, GHCB_SCRATCH, (uint64_t)(uintptr_t)buffer);
    uint64_t *pointer = input ? &regs->rdi : &regs->rsi;
    // Output data must be in the buffer before the call, and input data can be copied out only
    // after it.
    if (!input)
        for (uint64_t i = 0; i < count; i++) {
            uint64_t address = backwards ? *pointer - i * size : *pointer + i * size;
            kernel_memcpy(buffer + i * size, reinterpret_cast<const void *>(address), size);
        }
    if (call_hypervisor_with_ghcb(ghcb, context, VC_EXIT_IOIO, info, count)) unhandled();
    if (input)
        for (uint64_t i = 0; i < count; i++) {
            uint64_t address = backwards ? *pointer - i * size : *pointer + i * size;
            kernel_memcpy(reinterpret_cast<void *>(address), buffer + i * size, size);
        }
    *pointer = backwards ? *pointer - count * size : *pointer + count * size;
    if (!repeat) return true;
    remaining -= count;
    // Pointer and count now describe the rest. Returning false leaves RIP in place, so the
    // instruction traps again and continues from there.
    regs->rcx = (regs->rcx & ~count_mask) | remaining;
    return remaining == 0;
}

void handle_vc_with_ghcb(exception_frame *frame, uint64_t exit_code) {
    if (!ghcb_in_use && !setup_boot_ghcb()) unhandled();
    uint8_t *ghcb = static_cast<uint8_t *>(ghcb_in_use);
    // The page is reused between exits: a valid bit left from an earlier call would make an
    // unanswered field look answered.
    kernel_memset(ghcb + GHCB_EXIT_CODE, 0, 8);
    kernel_memset(ghcb + GHCB_VALID_BITMAP, 0, 16);
    vc_context context;
    kernel_memset(&context, 0, sizeof context);
    context.regs = frame;
    // Exceptions the hypervisor intercepted are not the decompressor's to serve.
    if (exit_code >= 0x40 && exit_code <= 0x5f) unhandled();
    if (fetch_and_decode_faulting_instruction(&context)) unhandled();
    bool step = true;
    switch (exit_code) {
    case VC_EXIT_CPUID:
        handle_cpuid(ghcb, &context);
        break;
    case VC_EXIT_RDTSC:
    case VC_EXIT_RDTSCP:
        handle_rdtsc(ghcb, &context, exit_code);
        break;
    case VC_EXIT_IOIO:
        step = handle_ioio(ghcb, &context);
        break;
    default:
        unhandled();
    }
    if (step) frame->rip += context.insn.length;
}
