/* The first 0x26C bytes of the kernel image: the DOS and PE/COFF headers
 * that make it a UEFI application, and the boot protocol's setup header at
 * 0x1F1 that makes it a boot-protocol kernel image. Fields written 0 and
 * marked "build" are filled in by tools/mkkernelimage.py from the linked
 * image and its payload; everything else is fixed here. */

    .section .header, "a"
    .globl image_header
image_header:
    .ascii "MZ"
    .org 0x38
    .long 0x818223cd                /* marks a kernel image of this kind */
    .long pe_header - image_header  /* e_lfanew */

pe_header:
    .ascii "PE\0\0"
    .short 0x8664                   /* Machine: x86-64 */
    .short 4                        /* NumberOfSections */
    .long 0                         /* TimeDateStamp */
    .long 0                         /* PointerToSymbolTable */
    .long 0                         /* NumberOfSymbols */
    .short section_table - optional_header
    .short 0x206                    /* executable, line numbers and debug information stripped */

optional_header:
    .short 0x20B                    /* PE32+ */
    .byte 0x02, 0x14                /* linker version */
    .long 0                         /* SizeOfCode: build */
    .long 0                         /* SizeOfInitializedData: build */
    .long 0                         /* SizeOfUninitializedData */
    .long 0                         /* AddressOfEntryPoint: build (pe_image_entry) */
    .long 0                         /* BaseOfCode: build (the protected-mode image) */
    .quad 0                         /* ImageBase */
    .long 0x1000                    /* SectionAlignment */
    .long 0x200                     /* FileAlignment */
    .short 0, 0                     /* operating system version */
    .short 3, 0                     /* image version: above 0, the image can be started through LoadImage */
    .short 0, 0                     /* subsystem version */
    .long 0                         /* Win32VersionValue */
    .long 0                         /* SizeOfImage: build */
    .long 0x1000                    /* SizeOfHeaders */
    .long 0                         /* CheckSum */
    .short 10                       /* Subsystem: EFI application */
    .short 0x100                    /* DllCharacteristics: NX compatible */
    .quad 0, 0, 0, 0                /* stack and heap reserve and commit */
    .long 0                         /* LoaderFlags */
    .long 6                         /* NumberOfRvaAndSizes */
    .quad 0, 0, 0, 0, 0, 0          /* no exports, imports, resources, exceptions, certificates, relocations */

/* Name, VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData (build),
 * no relocations or line numbers, characteristics. */
section_table:
    .ascii ".setup\0\0"
    .long 0, 0, 0, 0, 0, 0
    .short 0, 0
    .long 0x42000040                /* initialised data, discardable, readable */

    .ascii ".compat\0"
    .long 0, 0, 0, 0, 0, 0
    .short 0, 0
    .long 0x42000040

    .ascii ".text\0\0\0"
    .long 0, 0, 0, 0, 0, 0
    .short 0, 0
    .long 0x60000020                /* code, executable, readable */

    .ascii ".data\0\0\0"
    .long 0, 0, 0, 0, 0, 0
    .short 0, 0
    .long 0xC0000040                /* initialised data, readable, writable */

/* A loader that copies the whole first sector into the boot parameter page,
 * instead of the setup header alone, carries this byte along; the image then
 * sanitises the page. */
    .org 0x1EF
    .byte 0xFF

/* The setup header (x86 boot protocol 2.15). */
    .org 0x1F1
    .globl setup_header
setup_header:
    .byte 0                         /* setup_sects: build */
    .short 1                        /* root_flags */
    .long 0                         /* syssize: build */
    .short 0                        /* ram_size */
    .short 0xFFFF                   /* vid_mode: normal text mode */
    .short 0                        /* root_dev */
    .short 0xAA55                   /* boot_flag */
    .byte 0xEB, 0x6A                /* jump to the real-mode entry at 0x26C */
    .ascii "HdrS"
    .short 0x020F                   /* protocol 2.15 */
    .long 0                         /* realmode_swtch */
    .short 0x1000                   /* start_sys_seg */
    .short 0                        /* kernel_version: build */
    .byte 0                         /* type_of_loader */
    .byte 0x01                      /* loadflags: loaded high (bits: include/bootproto/boot-params.h) */
    .short 0x8000                   /* setup_move_size */
    .long 0x100000                  /* code32_start */
    .long 0                         /* ramdisk_image */
    .long 0                         /* ramdisk_size */
    .long 0                         /* bootsect_kludge */
    .short 0                        /* heap_end_ptr: build */
    .byte 0                         /* ext_loader_ver */
    .byte 0                         /* ext_loader_type */
    .long 0                         /* cmd_line_ptr */
    .long 0x7FFFFFFF                /* initrd_addr_max */
    .long 0x200000                  /* kernel_alignment */
    .byte 1                         /* relocatable_kernel */
    .byte 0x15                      /* min_alignment: 2^21 */
    /* xloadflags: 64-bit entry, above 4 GiB, both handovers, kexec, 5-level
     * (the XLF_* bits of include/bootproto/boot-params.h) */
    .short 0x7F
    .long 0x7FF                     /* cmdline_size */
    .long 0                         /* hardware_subarch */
    .quad 0                         /* hardware_subarch_data */
    .long 0                         /* payload_offset: build */
    .long 0                         /* payload_length: build */
    .quad 0                         /* setup_data */
    .quad 0x1000000                 /* pref_address */
    .long 0                         /* init_size: build */
    .long 0                         /* handover_offset: build */
    .long 0                         /* kernel_info_offset: build */
    .globl setup_header_end
setup_header_end:
