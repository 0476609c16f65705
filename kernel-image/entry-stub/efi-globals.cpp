#include "efi-globals.h"

void *loaded_image;
void *dxe_services;
void *memory_attribute_protocol;
const char *kaslr_off_word;
