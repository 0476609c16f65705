"""The framebuffer the kernel image describes in screen_info, under OVMF x64
and IA32: the stdvga's graphics output (1280x800 BGR at boot, 30 modes), the
modes that video=efifb: asks for, and the choice of the stdvga over a
virtio-gpu whose graphics output can only blit."""

import struct

import pytest

import bench
import report as testkernel_report
from kernel_boot import kernel_report

# Where OVMF maps the stdvga's framebuffer BAR on q35.
STDVGA_BASE = 0xC0000000
FIRMWARES = [bench.OVMF_X64, bench.OVMF_IA32]


def screen(report) -> dict:
    raw = bytes.fromhex(report.fields["screen_info"])
    names = ["isVGA", "width", "height", "depth", "base", "size", "linelength", "colours", "pages", "capabilities",
             "ext_base"]
    values = (raw[0x0F], *struct.unpack_from("<HHHII", raw, 0x12), struct.unpack_from("<H", raw, 0x24)[0],
              raw[0x26:0x2E], *struct.unpack_from("<H", raw, 0x32), *struct.unpack_from("<II", raw, 0x36))
    return dict(zip(names, values))


def boot(tmp_path, firmware, append, extra_args=()):
    result = bench.boot(tmp_path / "boot", firmware, kernel=bench.efi_app("kernel-image"), append=append,
                        extra_args=list(extra_args), stop_on=testkernel_report.END, timeout=240)
    return result, screen(kernel_report(result))


def expect_bgr(info, width, height):
    assert info["isVGA"] == 0x70
    assert (info["width"], info["height"], info["depth"]) == (width, height, 32)
    assert info["linelength"] == width * 4
    assert info["size"] == width * 4 * height
    assert (info["base"], info["ext_base"]) == (STDVGA_BASE, 0)
    # red 8 at 16, green 8 at 8, blue 8 at 0, reserved 8 at 24
    assert info["colours"] == bytes([8, 16, 8, 8, 8, 0, 8, 24])
    assert info["pages"] == 1
    assert info["capabilities"] == 1


@pytest.mark.parametrize("firmware", FIRMWARES, ids=lambda f: f.name)
def test_the_boot_mode_of_the_stdvga(tmp_path, firmware):
    _, info = boot(tmp_path, firmware, "console=ttyS0")
    # The firmware's own FrameBufferSize for 1280x800 is 0x3e8000.
    expect_bgr(info, 1280, 800)
    assert info["size"] == 0x3E8000


@pytest.mark.parametrize("firmware", FIRMWARES, ids=lambda f: f.name)
@pytest.mark.parametrize("option, width, height", [
    ("mode=7", 1024, 768),
    ("1024x768", 1024, 768),
    ("auto", 2048, 2048),            # the largest area of the 30 modes
    ("1024x768-24", 1280, 800),      # no 24-bit mode: the boot mode stays
    ("640x480-bgr,bogus", 640, 480),
])
def test_efifb_options(tmp_path, firmware, option, width, height):
    _, info = boot(tmp_path, firmware, f"console=ttyS0 video=efifb:{option}")
    expect_bgr(info, width, height)


def test_an_invalid_mode_number_keeps_the_boot_mode(tmp_path):
    result, info = boot(tmp_path, bench.OVMF_X64, "console=ttyS0 video=efifb:mode=99")
    assert "EFI stub: ERROR: Requested mode is invalid" in result.serial
    expect_bgr(info, 1280, 800)


def test_the_stdvga_wins_over_a_blit_only_virtio_gpu(tmp_path):
    _, info = boot(tmp_path, bench.OVMF_X64, "console=ttyS0", extra_args=["-device", "virtio-gpu-pci"])
    expect_bgr(info, 1280, 800)


@pytest.mark.parametrize("firmware", FIRMWARES, ids=lambda f: f.name)
def test_the_mode_list_waits_ten_seconds_without_a_key(tmp_path, firmware):
    """The list goes to the firmware's console (also on COM1 here); with no
    key the timer ends the wait (on IA32: a timer event, a 64-bit trigger
    time and an array of 32-bit event handles through the thunk)."""
    result, info = boot(tmp_path, firmware, "console=ttyS0 video=efifb:list")
    serial = result.serial
    assert "Available graphics modes are 0-29" in serial
    assert "Mode   0 * : Resolution 1280x800-bgr" in serial
    assert "Mode  27   : Resolution 2048x2048-bgr" in serial
    assert "Press any key to continue (or wait 10 seconds)" in serial
    assert "Unable to read key" not in serial
    assert result.duration >= 10
    expect_bgr(info, 1280, 800)
