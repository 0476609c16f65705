// The identity sections of the stub's image. Nothing reads them at run time;
// they are for tools that inspect or revoke images.
#include "boot/identity.h"

// The text between runs of four '#' lets tools find the identity in any copy
// of the image, also in a unified image built on this stub.
__attribute__((used, section(".vqmagic"))) static const char stub_magic[] = "#### LoaderInfo: " STUB_IDENTITY " ####";

__attribute__((used, section(".sbat"))) static const SectionText stub_sbat{STUB_SBAT_TEXT};
