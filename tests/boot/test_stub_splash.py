"""The splash screen under real firmware: a unified image with a .splash
bitmap and the probe as its kernel image; while the probe waits after its
report, a screen dump of the QEMU display shows the bitmap centred over
black, pixel for pixel. A malformed bitmap leaves the screen as the firmware
left it, and the boot goes on."""

import subprocess
import sys
from pathlib import Path

import pytest

import bench
import payloads

MKUNIFIED = bench.REPO_DIR / "tools" / "mkunified"


def mkunified(output: Path, *args) -> Path:
    subprocess.run([sys.executable, str(MKUNIFIED), "--stub", str(bench.efi_app("vostrel-stub")),
                    "--output", str(output), *map(str, args)], check=True, capture_output=True)
    return output


def pattern(width: int, height: int, alpha: bool):
    """Distinct colours everywhere; with alpha, a band of each opacity."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            colour = ((x * 5 + 1) & 0xFF, (y * 9 + 2) & 0xFF, (x * y + 3) & 0xFF)
            row.append(colour + ((0, 0x80, 0xFF)[x % 3],) if alpha else colour)
        rows.append(row)
    return rows


def shown(pixel) -> tuple:
    """What the stub writes for a bitmap pixel over a black screen."""
    if len(pixel) == 3:
        return pixel
    a = pixel[3]
    return tuple((a * c) >> 8 for c in pixel[:3])


def screen_while_probe_waits(tmp_path: Path, splash: bytes):
    """Boots the image and dumps the screen once the probe has reported."""
    tmp_path.mkdir(parents=True, exist_ok=True)
    splash_file = tmp_path / "splash.bmp"
    splash_file.write_bytes(splash)
    args = ["--orvix", bench.efi_app("probe-x64")] + (["--splash", splash_file] if splash else [])
    image = mkunified(tmp_path / "unified.efi", *args)
    dump = tmp_path / "screen.ppm"
    machine = bench.Machine(tmp_path / "boot", bench.OVMF_X64, kernel=image, append="probe.stall=60 probe.poweroff",
                            qmp=True, timeout=150)

    def dump_after_report(serial: str) -> bool:
        if bench.PROBE_REPORT_END not in serial:
            return False
        machine.screendump(dump)
        return True

    machine.stop = dump_after_report
    result = machine.run()
    assert result.stopped, result.describe()
    return result, bench.read_ppm(dump)


@pytest.mark.parametrize("bits,alpha", [pytest.param(24, False, id="24-bit"),
                                        pytest.param(32, True, id="32-bit-alpha")])
def test_splash_is_centred_with_exact_colours(tmp_path, bits, alpha):
    width, height = 101, 51
    rows = pattern(width, height, alpha)
    result, (screen_w, screen_h, rgb) = screen_while_probe_waits(tmp_path, payloads.bmp(rows, bits, alpha))
    x0, y0 = (screen_w - width) // 2, (screen_h - height) // 2
    wrong = []
    for y in range(screen_h):
        for x in range(screen_w):
            at = 3 * (y * screen_w + x)
            got = tuple(rgb[at:at + 3])
            inside = x0 <= x < x0 + width and y0 <= y < y0 + height
            want = shown(rows[y - y0][x - x0]) if inside else (0, 0, 0)
            if got != want:
                wrong.append((x, y, got, want))
    assert not wrong, f"{len(wrong)} pixels differ, first {wrong[:5]}; screen {screen_w}x{screen_h}"
    assert "splash" not in result.serial.lower()


MALFORMED = {
    "two-bits-per-pixel": lambda b: b[:28] + b"\x02\x00" + b[30:],
    "file-size-off-by-one": lambda b: b[:2] + (len(b) + 1).to_bytes(4, "little") + b[6:],
    "core-header": lambda b: b[:14] + (12).to_bytes(4, "little") + b[18:],
    "run-length": lambda b: b[:28] + b"\x08\x00\x01\x00\x00\x00" + b[34:],
}


@pytest.fixture(scope="module")
def screen_without_splash(tmp_path_factory):
    return screen_while_probe_waits(tmp_path_factory.mktemp("no-splash"), b"")[1]


@pytest.mark.parametrize("name", list(MALFORMED))
def test_malformed_splash_leaves_the_screen_untouched(tmp_path, screen_without_splash, name):
    good = payloads.bmp(pattern(8, 4, False))
    result, screen = screen_while_probe_waits(tmp_path / "malformed", MALFORMED[name](good))
    # The probe was started and reported: the boot went on.
    assert result.report is not None
    assert screen == screen_without_splash
