// The register-level confidential-guest calls: the SVSM call and the three
// TDCALL wrappers. C++ callers use the SysV convention (cc-cpu.h).

#define TDCALL .byte 0x66, 0x0f, 0x01, 0xcc
#define VMGEXIT .byte 0xf3, 0x0f, 0x01, 0xd9

    .text
    .code64

// void enter_svsm(svsm_call_block *block, uint8_t *pending)
    .globl enter_svsm
    .type enter_svsm, @function
enter_svsm:
    push %rbx
    push %rdi
    push %rsi
    mov 8(%rdi), %rax
    mov 16(%rdi), %rcx
    mov 24(%rdi), %rdx
    mov 32(%rdi), %r8
    mov 40(%rdi), %r9
    mov (%rdi), %rbx
    movb $1, (%rbx)
    VMGEXIT
    mov (%rsp), %rsi
    mov 8(%rsp), %rdi
    mov (%rdi), %rbx
    movb (%rsi), %r10b
    xchgb %r10b, (%rbx)
    movb %r10b, (%rsi)
    mov %rax, 48(%rdi)
    mov %rcx, 56(%rdi)
    mov %rdx, 64(%rdi)
    mov %r8, 72(%rdi)
    mov %r9, 80(%rdi)
    add $16, %rsp
    pop %rbx
    ret
    .size enter_svsm, . - enter_svsm

// uint64_t tdx_module_call(uint64_t leaf, const tdx_call_args *args)
    .globl tdx_module_call
    .type tdx_module_call, @function
tdx_module_call:
    mov %rdi, %rax
    mov 0(%rsi), %rcx
    mov 8(%rsi), %rdx
    mov 16(%rsi), %r8
    mov 24(%rsi), %r9
    mov 32(%rsi), %r10
    mov 40(%rsi), %r11
    TDCALL
    ret
    .size tdx_module_call, . - tdx_module_call

// uint64_t tdx_module_call_out(uint64_t leaf, tdx_call_args *args)
    .globl tdx_module_call_out
    .type tdx_module_call_out, @function
tdx_module_call_out:
    push %rsi
    mov %rdi, %rax
    mov 0(%rsi), %rcx
    mov 8(%rsi), %rdx
    mov 16(%rsi), %r8
    mov 24(%rsi), %r9
    mov 32(%rsi), %r10
    mov 40(%rsi), %r11
    TDCALL
    pop %rsi
    mov %rcx, 0(%rsi)
    mov %rdx, 8(%rsi)
    mov %r8, 16(%rsi)
    mov %r9, 24(%rsi)
    mov %r10, 32(%rsi)
    mov %r11, 40(%rsi)
    ret
    .size tdx_module_call_out, . - tdx_module_call_out

// uint64_t tdx_vmcall_all_regs(uint64_t leaf, tdx_call_args *args)
// Every field goes in and comes back; the callee-saved registers are kept,
// and the others are cleared so that nothing the host chose lingers.
    .globl tdx_vmcall_all_regs
    .type tdx_vmcall_all_regs, @function
tdx_vmcall_all_regs:
    push %rbx
    push %r12
    push %r13
    push %r14
    push %r15
    push %rsi
    mov %rdi, %rax
    mov 0(%rsi), %rcx
    mov 8(%rsi), %rdx
    mov 16(%rsi), %r8
    mov 24(%rsi), %r9
    mov 32(%rsi), %r10
    mov 40(%rsi), %r11
    mov 48(%rsi), %r12
    mov 56(%rsi), %r13
    mov 64(%rsi), %r14
    mov 72(%rsi), %r15
    mov 80(%rsi), %rbx
    mov 88(%rsi), %rdi
    mov 96(%rsi), %rsi
    TDCALL
    xchg %rsi, (%rsp)
    mov %rcx, 0(%rsi)
    mov %rdx, 8(%rsi)
    mov %r8, 16(%rsi)
    mov %r9, 24(%rsi)
    mov %r10, 32(%rsi)
    mov %r11, 40(%rsi)
    mov %r12, 48(%rsi)
    mov %r13, 56(%rsi)
    mov %r14, 64(%rsi)
    mov %r15, 72(%rsi)
    mov %rbx, 80(%rsi)
    mov %rdi, 88(%rsi)
    pop %rcx
    mov %rcx, 96(%rsi)
    xor %ecx, %ecx
    xor %edx, %edx
    xor %r8d, %r8d
    xor %r9d, %r9d
    xor %r10d, %r10d
    xor %r11d, %r11d
    xor %edi, %edi
    xor %esi, %esi
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbx
    ret
    .size tdx_vmcall_all_regs, . - tdx_vmcall_all_regs

    .section .note.GNU-stack, "", @progbits
