// What turns the stub's physical randomisation off: a command-line word, or
// old firmware of one vendor.
#pragma once

// The first of "mem=", "memmap=", "hugepages=" (in that order) whose first
// occurrence in `line` begins the line or follows a blank; NULL when none
// (also for a NULL line). The result points at the stub's copy of the word.
const char *find_kaslr_off_word(const char *line);
// System-table revision at most 2.0 and FirmwareVendor "American Megatrends".
bool firmware_is_old_ami(void);
