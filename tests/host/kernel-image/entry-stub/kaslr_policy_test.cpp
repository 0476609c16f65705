// The command-line words and the firmware that turn physical randomisation off.
#include <sys/mman.h>

#include <cstring>

#include "entry-stub-test.h"
#include "kernel-image/entry-stub/kaslr-policy.h"

namespace {

using KaslrPolicyTest = EntryStubTest;

TEST_F(KaslrPolicyTest, FirstOccurrenceOfEachWordMustStartAWord) {
    struct Case {
        const char *line;
        const char *word;  // nullptr: none
    } cases[] = {
        {"mem=4G", "mem="},
        {"quiet\tmem=1G", "mem="},
        {"root=/dev/vda memmap=64M$0x100000000", "memmap="},
        {"hugepages=4 mem=2G", "mem="},  // table order, not line order
        {"dmem=1 mem=2G", nullptr},      // only the first "mem=" is looked at
        {"dmem=1 mem=2G hugepages=3", "hugepages="},
        {"nohugepages=1", nullptr},
        {"x\xa0memmap=1G", "memmap="},  // 0xA0 counts as a blank
        {"quiet", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        const char *found = find_kaslr_off_word(c.line);
        if (!c.word)
            EXPECT_EQ(found, nullptr) << c.line;
        else
            EXPECT_STREQ(found, c.word) << c.line;
    }
    EXPECT_EQ(find_kaslr_off_word(nullptr), nullptr);
}

TEST_F(KaslrPolicyTest, OldAmiFirmwareNeedsRevisionAndTheWholeVendorText) {
    static char16_t ami[] = u"American Megatrends";
    static char16_t longer[] = u"American Megatrends Inc.";
    static char16_t shorter[] = u"American";  // a short text must not be read past its NUL
    struct Case {
        UINT32 revision;
        char16_t *vendor;
        bool old;
    } cases[] = {
        {0x20000, ami, true},     {0x1000a, ami, true},      {0x20001, ami, false},
        {0x20000, longer, false}, {0x20000, shorter, false}, {0x20000, nullptr, false},
    };
    for (const Case &c : cases) {
        fw.st->Hdr.Revision = c.revision;
        fw.st->FirmwareVendor = c.vendor;
        EXPECT_EQ(firmware_is_old_ami(), c.old) << std::hex << c.revision;
    }
}

TEST_F(KaslrPolicyTest, AShortVendorTextIsNotReadPastItsEnd) {
    // "American" and its NUL end right before an inaccessible page: a compare
    // of all 40 bytes would fault.
    const size_t page = 4096;
    void *area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char *>(area) + page, page, PROT_NONE), 0);
    static const char16_t text[] = u"American";
    char16_t *vendor = reinterpret_cast<char16_t *>(static_cast<char *>(area) + page - sizeof(text));
    memcpy(vendor, text, sizeof(text));
    fw.st->Hdr.Revision = 0x20000;
    fw.st->FirmwareVendor = vendor;
    EXPECT_FALSE(firmware_is_old_ami());
    fw.st->FirmwareVendor = fw.firmware_vendor;
    munmap(area, 2 * page);
}

}  // namespace
