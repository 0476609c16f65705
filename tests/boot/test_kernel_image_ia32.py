"""The kernel image on 32-bit UEFI firmware (OVMF IA32 on a 64-bit
processor): OVMF's own -kernel loader enters it through the 32-bit handover
entry, and a loader of ours calls the IA32 entry that the .compat record
names. Both switch to long mode and make every firmware call through the
32-bit thunk; the test kernel reports what it received."""

import hashlib
import re

import pytest

import bench
import report as testkernel_report
from kernel_boot import check_firmware_handoff, kernel_report

RNG = ["-device", "virtio-rng-pci"]
INITRD = bytes((i * 53 + 7) & 0xFF for i in range(300001))
CMDLINE = "console=ttyS0 root=/dev/vda1 ia32.word=\"a b\""
COMPAT_RETURNED = "COMPAT-LOADER-RETURNED"


def extend(pcr: bytes, data: bytes) -> bytes:
    return hashlib.sha256(pcr + hashlib.sha256(data).digest()).digest()


def boot_ia32(workdir, **kwargs):
    kwargs.setdefault("extra_args", [])
    kwargs["extra_args"] = RNG + list(kwargs["extra_args"])
    return bench.boot(workdir, bench.OVMF_IA32, stop_on=testkernel_report.END, timeout=240, **kwargs)


def check_ia32_report(report):
    check_firmware_handoff(report, signature="EL32")
    # Everything the firmware handed over lies below 4 GiB, taken
    # zero-extended from its 32-bit form.
    assert report.value("efi_systab") < 1 << 32
    assert report.value("phys_base") + 0x4400000 <= 1 << 32


@pytest.mark.parametrize("memory", [512, 2600], ids=["512M", "2600M"])
def test_handover_entry_32_from_qemu_kernel(tmp_path, memory):
    """With 2600 MiB every firmware pointer lies above 2 GiB: a sign
    extension anywhere would send the stub to an address above 4 GiB."""
    initrd = tmp_path / "initrd.img"
    initrd.write_bytes(INITRD)
    result = boot_ia32(tmp_path / "boot", kernel=bench.efi_app("kernel-image"), append=CMDLINE, tpm=True,
                       memory=memory, extra_args=["-initrd", str(initrd)])
    report = kernel_report(result)
    check_ia32_report(report)
    if memory > 2048:
        assert report.value("efi_systab") >= 0x80000000
    # The firmware's loader built the page and put the line in it.
    assert report.value("type_of_loader") != 0x21
    assert report["cmdline"] == CMDLINE
    assert report["initrd_sha256"] == hashlib.sha256(INITRD).hexdigest()
    assert report.numbers("initrd_table") == [report.value("ramdisk_image"), len(INITRD)]
    # The handover entry measures the initrd only, not load options.
    assert report["pcr9_sha256"] == extend(bytes(32), INITRD).hex()


def compat_media(tmp_path):
    return bench.make_fat_image(tmp_path / "esp.img", {r"\kernel.efi": bench.efi_app("kernel-image"),
                                                     r"\initrd.img": INITRD})


def test_compat_entry_from_an_ia32_loader(tmp_path):
    # QEMU offers -initrd only with a boot-protocol kernel: the initrd comes
    # from the kernel image's volume through "initrd=" instead.
    line = CMDLINE + r" initrd=\initrd.img"
    result = boot_ia32(tmp_path / "boot", kernel=bench.efi_app("compat-loader-ia32"), append=line,
                       disks=[compat_media(tmp_path)], tpm=True)
    assert COMPAT_RETURNED not in result.serial, result.describe()
    report = kernel_report(result)
    check_ia32_report(report)
    # The stub built the page from the loaded image's options, as on the PE
    # entry, and measured them.
    assert report.value("type_of_loader") == 0x21
    assert report["cmdline"] == line
    assert report["initrd_sha256"] == hashlib.sha256(INITRD).hexdigest()
    load_options = bench.kernel_load_options(line)
    assert report["pcr9_sha256"] == extend(extend(bytes(32), load_options), INITRD).hex()


@pytest.mark.parametrize("cpu", ["qemu32", "qemu64,xlevel=0x80000000"], ids=["no-long-mode", "no-leaf-80000001"])
def test_compat_entry_refuses_a_processor_without_long_mode(tmp_path, cpu):
    """Without long mode, or without the extended leaf that would tell, the
    entry returns EFI_UNSUPPORTED in its 32-bit form to the loader."""
    result = bench.boot(tmp_path / "boot", bench.OVMF_IA32, kernel=bench.efi_app("compat-loader-ia32"),
                        append="console=ttyS0", disks=[compat_media(tmp_path)], extra_args=["-cpu", cpu],
                        stop_on=re.compile(COMPAT_RETURNED + r" 0x[0-9a-f]+\r?\n"), timeout=180)
    assert f"{COMPAT_RETURNED} 0x80000003" in result.serial, result.describe()
