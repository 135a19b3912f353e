"""Builds the vx_demux_mxf extension against the library built from this tree.

Where the library is found, in this order:

- VX_DEMUX_MXF_BUILD: a CMake build folder of this tree (absolute, or relative
  to the top of the tree), holding libvx_demux_mxf.so; the header is the
  tree's own include/vx_demux_mxf.h.
- pkg-config vx_demux_mxf, after `cmake --install` (PKG_CONFIG_PATH for a
  prefix of your own).
- The tree's build/ folder, when it holds the library.

The extension records the library's folder as its run path, so that it loads
without LD_LIBRARY_PATH.
"""

import os
import pathlib
import re
import shutil
import subprocess

from setuptools import Extension, setup

HERE = pathlib.Path(__file__).resolve().parent
TOP = HERE.parent
LIBRARY = "libvx_demux_mxf.so"
SYSTEM_LIBRARY_DIRS = {"/lib", "/usr/lib", "/lib64", "/usr/lib64", "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu"}


def version():
    text = (TOP / "CMakeLists.txt").read_text()
    match = re.search(r"project\(vx_demux_mxf VERSION ([0-9.]+)", text)
    if not match:
        raise SystemExit("vx_demux_mxf: the version is not in ../CMakeLists.txt")
    return match.group(1)


def from_build_folder(folder):
    folder = pathlib.Path(folder)
    if not folder.is_absolute():
        folder = TOP / folder
    folder = folder.resolve()
    if not (folder / LIBRARY).exists():
        raise SystemExit(
            f"vx_demux_mxf: {folder / LIBRARY} does not exist; build the library first "
            "(cmake -S . -B build && cmake --build build -j) or set VX_DEMUX_MXF_BUILD to its build folder"
        )
    return {"include_dirs": [str(TOP / "include")], "library_dirs": [str(folder)], "rpath": [str(folder)]}


def from_pkg_config():
    if not shutil.which("pkg-config"):
        return None
    try:
        flags = subprocess.run(
            ["pkg-config", "--cflags-only-I", "--libs-only-L", "vx_demux_mxf"], capture_output=True, text=True, check=True
        ).stdout.split()
        libdir = subprocess.run(
            ["pkg-config", "--variable=libdir", "vx_demux_mxf"], capture_output=True, text=True, check=True
        ).stdout.strip()
    except subprocess.CalledProcessError:
        return None
    include_dirs = [f[2:] for f in flags if f.startswith("-I")]
    library_dirs = [f[2:] for f in flags if f.startswith("-L")] or [libdir]
    rpath = [libdir] if libdir and os.path.normpath(libdir) not in SYSTEM_LIBRARY_DIRS else []
    return {"include_dirs": include_dirs, "library_dirs": library_dirs, "rpath": rpath}


def find_library():
    build = os.environ.get("VX_DEMUX_MXF_BUILD")
    if build:
        return from_build_folder(build)
    found = from_pkg_config()
    if found:
        return found
    if (TOP / "build" / LIBRARY).exists():
        return from_build_folder(TOP / "build")
    raise SystemExit(
        "vx_demux_mxf: the library was not found: set VX_DEMUX_MXF_BUILD to the CMake build folder "
        "(e.g. VX_DEMUX_MXF_BUILD=build), or install it (cmake --install) where pkg-config finds it"
    )


# The tool's own code for `mxfdemux info`, compiled in: File.info is the
# document the tool builds (tools/mxfdemux/info.h), not a copy of it. These
# sources take an open instance and never open a file; a source they come to
# need is added here (an import of the extension that fails with an undefined
# symbol of the mxfdemux namespace names it).
TOOL_SOURCES = [
    "tools/mxfdemux/info.cpp",
    "tools/mxfdemux/info_details.cpp",
    "tools/mxfdemux/info_files.cpp",
    "tools/mxfdemux/dm.cpp",
    "tools/common/code_names.cpp",
    "tools/common/readable_text.cpp",
]

library = find_library()
core = Extension(
    "vx_demux_mxf._core",
    sources=["src/module.cpp", "src/demux.cpp", "src/units.cpp"] + [f"../{source}" for source in TOOL_SOURCES],
    depends=["src/core.h"] + [str(TOP / "tools" / "mxfdemux" / "info.h")],
    include_dirs=library["include_dirs"],
    library_dirs=library["library_dirs"],
    runtime_library_dirs=library["rpath"],
    libraries=["vx_demux_mxf"],
    language="c++",
    extra_compile_args=["-std=c++17", "-fvisibility=hidden", "-Wall", "-Wextra", "-Wno-missing-field-initializers"],
)

# Always rebuilt: setuptools would otherwise keep an extension built earlier
# in python/build against another library folder (and its run path).
setup(version=version(), ext_modules=[core], options={"build_ext": {"force": True}})
