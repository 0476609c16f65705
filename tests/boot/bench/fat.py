"""FAT volumes: made from a mapping of volume paths to contents, read back, added to."""

from __future__ import annotations

import os
import subprocess
import tempfile
from pathlib import Path
from typing import Mapping, Optional, Union

from .build import _run


FileContent = Union[bytes, str, os.PathLike, None]


def _volume_path(path: str) -> str:
    parts = [p for p in path.replace("\\", "/").split("/") if p]
    if not parts:
        raise ValueError(f"empty volume path {path!r}")
    return "/".join(parts)


def make_fat_image(path: os.PathLike, files: Mapping[str, FileContent], size_mib: int = 64,
                   label: str = "ESP", volume_id: Optional[int] = None, sector_size: int = 512) -> Path:
    """Creates a FAT32 image at `path` holding `files` (see module docstring),
    with sectors of `sector_size` bytes."""
    path = Path(path)
    if size_mib < 64:
        raise ValueError("FAT32 needs at least 64 MiB here")
    with open(path, "wb") as f:
        f.truncate(size_mib << 20)
    cmd = ["mkfs.vfat", "-F", "32", "-n", label]
    if sector_size != 512:
        cmd += ["-S", str(sector_size), "-s", "1"]
    if volume_id is not None:
        cmd += ["-i", f"{volume_id:08x}"]
    _run(cmd + [path])
    fat_add_files(path, files)
    return path


def fat_add_files(image: os.PathLike, files: Mapping[str, FileContent], offset: int = 0) -> None:
    """Adds or replaces files on an existing FAT volume (at byte `offset` of `image`)."""
    target = f"{image}@@{offset}" if offset else str(image)
    made = set()

    def make_dirs(parts):
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d.lower() in made:
                continue
            made.add(d.lower())
            exists = subprocess.run(["mdir", "-i", target, f"::/{d}"], capture_output=True,
                                    env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).returncode == 0
            if not exists:
                _run(["mmd", "-i", target, f"::/{d}"])

    with tempfile.TemporaryDirectory(prefix="bench-fat-") as tmp:
        for n, (name, content) in enumerate(sorted(files.items(), key=lambda kv: _volume_path(kv[0]))):
            vpath = _volume_path(name)
            parts = vpath.split("/")
            if content is None:
                make_dirs(parts)
                continue
            make_dirs(parts[:-1])
            if isinstance(content, (bytes, bytearray)):
                src = Path(tmp) / f"f{n}"
                src.write_bytes(content)
            elif isinstance(content, str):
                src = Path(tmp) / f"f{n}"
                src.write_text(content, encoding="utf-8")
            else:
                src = Path(content)
            _run(["mcopy", "-o", "-i", target, src, f"::/{vpath}"])


def read_fat_file(image: os.PathLike, path: str, offset: int = 0) -> Optional[bytes]:
    """A file's bytes from a FAT volume, or None when it does not exist."""
    target = f"{image}@@{offset}" if offset else str(image)
    result = subprocess.run(["mtype", "-i", target, f"::/{_volume_path(path)}"], capture_output=True,
                            env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    if result.returncode != 0:
        return None
    return result.stdout


def list_fat_dir(image: os.PathLike, path: str = "/", offset: int = 0) -> Optional[list]:
    """Names in a directory of a FAT volume (long names), or None when it does not exist."""
    target = f"{image}@@{offset}" if offset else str(image)
    vpath = "" if path.strip("/\\") == "" else _volume_path(path)
    result = subprocess.run(["mdir", "-b", "-i", target, f"::/{vpath}"], capture_output=True,
                            env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    if result.returncode != 0:
        return None
    names = []
    for line in result.stdout.decode(errors="replace").splitlines():
        name = line.rstrip("/").rsplit("/", 1)[-1]
        if name and name not in (".", ".."):
            names.append(name)
    return names
