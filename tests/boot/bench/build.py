"""The build's outputs that boot tests use: EFI applications and unified images."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Sequence


REPO_DIR = Path(__file__).resolve().parents[3]
BUILD_DIR = Path(os.environ.get("BUILD_DIR", str(REPO_DIR / "build")))
EFI_DIR = BUILD_DIR / "efi"
MKUNIFIED = REPO_DIR / "tools" / "mkunified"


def efi_app(name: str) -> Path:
    """An EFI application of the build, e.g. efi_app("probe-x64")."""
    path = EFI_DIR / f"{name}.efi"
    if not path.is_file():
        raise FileNotFoundError(f"{path} is missing: build first (BUILD_DIR={BUILD_DIR})")
    return path


def mkunified(output: os.PathLike, *args, stub: str = "vostrel-stub") -> Path:
    """A unified image (or, with "--addon" and stub="vostrel-addon", an add-on)
    built by tools/mkunified from the stub and the section options `args`."""
    subprocess.run([sys.executable, str(MKUNIFIED), "--stub", str(efi_app(stub)), "--output", str(output),
                    *map(str, args)], check=True, capture_output=True)
    return Path(output)


def _run(cmd: Sequence[str], **kwargs) -> subprocess.CompletedProcess:
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    result = subprocess.run(list(map(str, cmd)), capture_output=True, env=env, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed ({result.returncode}):\n"
                           f"{result.stdout.decode(errors='replace')}{result.stderr.decode(errors='replace')}")
    return result
