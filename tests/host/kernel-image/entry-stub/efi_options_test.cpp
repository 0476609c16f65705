// The options the entry stub acts on, and their precedence.
#include <string>

#include "entry-stub-test.h"
#include "kernel-image/core/kaslr.h"
#include "kernel-image/entry-stub/efi-log.h"
#include "kernel-image/entry-stub/efi-options.h"

namespace {

// A snapshot of the eight globals that the option scan is checked against. The defaults must equal
// what reset_option_state() restores, so a default Flags means "nothing was changed". Comparing
// the whole set also catches an option that disturbs a flag it has no business with.
struct Flags {
    bool nokaslr = false, noinitrd = false, no5lvl = false;
    int32_t mem_encrypt = 0;
    bool nochunk = false, nosoftreserve = false, disable_early_pci_dma = false;
    int32_t threshold = LOG_THRESHOLD_DEFAULT;

    static Flags current() {
        // Filled by position, so the order here must follow the field declarations. Two bools
        // swapped would still compile and would report the wrong option.
        return {opt_nokaslr,
                opt_noinitrd,
                opt_no5lvl,
                opt_mem_encrypt,
                opt_efi_nochunk,
                opt_efi_nosoftreserve,
                opt_efi_disable_early_pci_dma,
                log_threshold};
    }
    // The defaulted comparison takes in a newly added field by itself, but that field keeps its
    // default in current() until it is listed there too.
    bool operator==(const Flags &) const = default;
};

// Lets a failed EXPECT_EQ print both sets of flags by name; without it gtest would fall back to
// dumping raw bytes.
std::ostream &operator<<(std::ostream &out, const Flags &f) {
    return out << "{nokaslr " << f.nokaslr << ", noinitrd " << f.noinitrd << ", no5lvl " << f.no5lvl << ", mem_encrypt "
               << f.mem_encrypt << ", nochunk " << f.nochunk << ", nosoftreserve " << f.nosoftreserve << ", pci_dma "
               << f.disable_early_pci_dma << ", threshold " << f.threshold << "}";
}

using OptionsTest = EntryStubTest;

// Starts from the defaults and applies one change, so a table row states only what differs. The
// plain function pointer accepts only lambdas without captures.
Flags with(void (*change)(Flags &)) {
    Flags f;
    change(f);
    return f;
}

TEST_F(OptionsTest, EachOptionAndItsPrecedence) {
    struct Case {
        std::string line;
        Flags expected;
    } cases[] = {
        {"", {}},
        {"root=/dev/vda console=ttyS0", {}},
        {"nokaslr", with([](Flags &f) { f.nokaslr = true; })},
        {"nokaslr=0", with([](Flags &f) { f.nokaslr = true; })},  // the value is not looked at
        {"NOKASLR nokaslrx xnokaslr", {}},                        // whole keys, case-sensitive
        {"  \tnoinitrd   no5lvl", with([](Flags &f) { f.noinitrd = f.no5lvl = true; })},
        {"quiet", with([](Flags &f) { f.threshold = LOG_THRESHOLD_QUIET; })},
        // "--" ends the scan; with a value it is an ordinary word.
        {"-- nokaslr", {}},
        {"noinitrd -- nokaslr", with([](Flags &f) { f.noinitrd = true; })},
        {"--=x nokaslr", with([](Flags &f) { f.nokaslr = true; })},
        // mem_encrypt: "on" wins within a list, the last deciding word across words.
        {"mem_encrypt=on", with([](Flags &f) { f.mem_encrypt = 1; })},
        {"mem_encrypt=off", with([](Flags &f) { f.mem_encrypt = -1; })},
        {"mem_encrypt=off,on", with([](Flags &f) { f.mem_encrypt = 1; })},
        {"mem_encrypt=on mem_encrypt=off", with([](Flags &f) { f.mem_encrypt = -1; })},
        {"mem_encrypt=off mem_encrypt=auto", with([](Flags &f) { f.mem_encrypt = -1; })},
        {"mem_encrypt mem_encrypt=onx", {}},
        // efi: nochunk and nosoftreserve assigned by every efi word.
        {"efi=nochunk", with([](Flags &f) { f.nochunk = true; })},
        {"efi=nochunk efi=debug", with([](Flags &f) { f.threshold = LOG_THRESHOLD_DEBUG; })},
        {"efi=nochunk,debug", with([](Flags &f) { f.nochunk = true, f.threshold = LOG_THRESHOLD_DEBUG; })},
        {"efi=nosoftreserve efi", with([](Flags &f) { f.nosoftreserve = true; })},  // no value: ignored
        {"efi=nosoftreserve,nochunk efi=novamap", {}},
        // the no_ prefix wins within a list; the last naming word across words.
        {"efi=disable_early_pci_dma", with([](Flags &f) { f.disable_early_pci_dma = true; })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
        {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma",
         with([](Flags &f) { f.disable_early_pci_dma = true; })},
        {"efi=disable_early_pci_dma efi=nochunk", with([](Flags &f) { f.disable_early_pci_dma = f.nochunk = true; })},
        // quiet and efi=debug: the later one wins.
        {"quiet efi=debug", with([](Flags &f) { f.threshold = LOG_THRESHOLD_DEBUG; })},
        {"efi=debug quiet", with([](Flags &f) { f.threshold = LOG_THRESHOLD_QUIET; })},
        {"quiet efi=debug quiet", with([](Flags &f) { f.threshold = LOG_THRESHOLD_QUIET; })},
        // a quoted value is one word; its quotes go.
        {"efi=\"nochunk,debug\" x=\"a nokaslr\"",
         with([](Flags &f) { f.nochunk = true, f.threshold = LOG_THRESHOLD_DEBUG; })},
        {"video=efifb:list nokaslr", with([](Flags &f) { f.nokaslr = true; })},
    };
    for (auto &c : cases) {
        // One fixture serves the whole table and a scan does not start by clearing the flags, so
        // without this the nokaslr set by the third row would still be set in the rows after it.
        reset_option_state();
        // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed
        // line tells which row it was.
        EXPECT_EQ(scan_stub_options(c.line.c_str()), EFI_SUCCESS) << c.line;
        EXPECT_EQ(Flags::current(), c.expected) << c.line;
    }
    // Checked once after the loop, so memory left behind by the scan of any row shows up here.
    EXPECT_EQ(fw.memory.leak_report(), "");
}

TEST_F(OptionsTest, OnlyTheFirst2047BytesAreScanned) {
    std::string head(2030, 'x');
    EXPECT_EQ(scan_stub_options((head + " nokaslr").c_str()), EFI_SUCCESS);  // ends at byte 2038
    EXPECT_TRUE(opt_nokaslr);

    // The first scan left opt_nokaslr true, which would make the EXPECT_FALSE below fail whatever
    // the second scan did.
    reset_option_state();
    // 2040 filler bytes, a space and seven letters make 2048. Only "nokasl" fits within the first
    // 2047 bytes, and a cut word does not match the whole key.
    std::string longer(2040, 'x');
    EXPECT_EQ(scan_stub_options((longer + " nokaslr").c_str()), EFI_SUCCESS);  // would end at 2048
    EXPECT_FALSE(opt_nokaslr);

    // The caller's line is left as it was.
    std::string line = "efi=nochunk nokaslr";
    scan_stub_options(line.c_str());
    EXPECT_EQ(line, "efi=nochunk nokaslr");
}

TEST_F(OptionsTest, NullLineAndAllocationFailure) {
    // A null line counts as an empty command line, not as an error.
    EXPECT_EQ(scan_stub_options(nullptr), EFI_SUCCESS);
    fw.memory.fail_nth_allocation = 1;
    // The scan needs memory before it can act on any word, so a failed allocation is reported to
    // the caller and leaves the flag untouched.
    EXPECT_EQ(scan_stub_options("nokaslr"), EFI_OUT_OF_RESOURCES);
    EXPECT_FALSE(opt_nokaslr);
}

TEST_F(OptionsTest, NosoftreserveReachesTheCoresSoftReservedPolicy) {
    EXPECT_TRUE(honour_soft_reserved());
    scan_stub_options("efi=nosoftreserve");
    EXPECT_FALSE(honour_soft_reserved());
    // There is deliberately no reset before this scan: an efi word with a value assigns
    // nosoftreserve afresh, so one that does not list it turns the policy back on.
    scan_stub_options("efi=debug");
    EXPECT_TRUE(honour_soft_reserved());
}

TEST_F(OptionsTest, QuietAndDebugDecideWhatTheLoggerPrints) {
    scan_stub_options("quiet");
    stub_warning("hidden\n");
    scan_stub_options("efi=debug");
    stub_warning("shown\n");
    stub_info("info\n");
    // "hidden" is absent because quiet was in force when it was logged. The later scan lowers the
    // bar for both warnings and plain information, and each "\n" reaches the console as "\r\n".
    EXPECT_EQ(console(), "EFI stub: WARNING: shown\r\nEFI stub: info\r\n");
}

TEST_F(OptionsTest, TextStartsWith) {
    EXPECT_TRUE(text_starts_with("efifb:list", "efifb:"));
    EXPECT_TRUE(text_starts_with("abc", ""));
    // The text ends before the prefix does, so the missing colon must count as a mismatch and not
    // be read past the end.
    EXPECT_FALSE(text_starts_with("efifb", "efifb:"));
    EXPECT_FALSE(text_starts_with("Efifb:", "efifb:"));
}

}  // namespace
