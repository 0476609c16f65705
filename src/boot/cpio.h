// cpio archives (newc format, magic "070701") of side-loaded and embedded
// files for the kernel. Every path inside lies below ".extra".
#pragma once

#include "boot/iovec.h"
#include "boot/measurement-state.h"
#include "boot/pe.h"
#include "efi/protocol/loaded-image.h"

// Size of the archive trailer ("TRAILER!!!" entry with its padding).
#define CPIO_TRAILER_SIZE 124u

// 8 lower-case hexadecimal digits of value at p, most significant first;
// returns p + 8.
char *write_cpio_word(char *p, uint32_t value);
// Zero bytes from p until (p - start) is a multiple of 4; returns the
// position after them.
char *pad4(char *p, const char *start);

// Writer of one archive under construction: *cpio_buffer (pool memory or
// NULL) holds *cpio_buffer_size bytes; each entry takes *inode_counter and
// counts it up. Every entry reallocates the buffer to its exact new size; the
// outgrown buffer is wiped before it is freed.

// File entry "<target_dir_prefix>/<fname>" with access_mode | 0x8000.
// EFI_LOAD_ERROR for contents of 4 GiB or more, EFI_OUT_OF_RESOURCES when the
// inode counter or a size runs out; nothing is written then.
EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, size_t contents_size, const char *target_dir_prefix,
                         uint32_t access_mode, uint32_t *inode_counter, void **cpio_buffer, size_t *cpio_buffer_size);
// Directory entry named path with access_mode | 0x4000.
EFI_STATUS pack_cpio_dir(const char *path, uint32_t access_mode, uint32_t *inode_counter, void **cpio_buffer,
                         size_t *cpio_buffer_size);
// Directory entries for each leading component of path (mode 0555) and for
// path itself (access_mode).
EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, uint32_t *inode_counter, void **cpio_buffer,
                            size_t *cpio_buffer_size);
// Appends the trailer.
void pack_cpio_trailer(void **cpio_buffer, size_t *cpio_buffer_size);

// Packs the files of a directory on the image's volume (NULL: the image's
// side directory) whose names end with match_suffix (ignoring case) and not
// with exclude_suffix, sorted, below target_dir_prefix, and measures the
// archive into tpm_pcr. On success *ret_buffer is the archive (the caller's)
// or {NULL, 0} when nothing matched; on failure both outputs are untouched.
EFI_STATUS pack_cpio(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *dropin_dir, const CHAR16 *match_suffix,
                     const CHAR16 *exclude_suffix, const char *target_dir_prefix, uint32_t dir_mode,
                     uint32_t access_mode, uint32_t tpm_pcr, const CHAR16 *tpm_description, iovec *ret_buffer,
                     bool *ret_measured);

// One file from memory as ".extra/<target_filename>", not measured. False
// (nothing in *ret_buffer) when the archive cannot be built.
bool pack_cpio_literal(const void *data, size_t data_size, const CHAR16 *target_filename, iovec *ret_buffer);

// Slots 2 to 5 of the initrd slot table: credentials, global credentials,
// system extensions, configuration extensions; folds their measured flags
// into the states.
void generate_sidecar_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec *initrds, MeasurementStates *states);

// Slots 6 to 9: .pcrsig, .pcrpkey, .osrel and .profile as archives.
void generate_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[], iovec *initrds);
