"""Shared fixtures: the tree's sample and golden files, the mxfdemux tool and
the fixture writer of the same build, and the corpus.

The build folder is VX_DEMUX_MXF_BUILD (absolute, or relative to the top of
the tree; default build/). The tool can also be named by VX_MXFDEMUX and the
corpus by VX_CORPUS_DIR (default: ../shared/corpus beside the checkout).
Tests that need what is missing are skipped.
"""

import csv
import hashlib
import os
import pathlib
import shutil
import subprocess

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = TOP / "samples" / "sample.mxf"
GOLDEN = TOP / "tests" / "golden"
CSV_HEADER = "stream,unit,key_offset,value_offset,size,timestamp,duration,flags,md5"
# mxfdemux packets --csv prints more columns after these (pts_time, key,
# picture_type, timecode); the units are compared on the first ones.
CSV_COLUMNS = CSV_HEADER.count(",") + 1


def first_columns(line):
    return ",".join(line.split(",")[:CSV_COLUMNS])


def build_folder() -> pathlib.Path:
    folder = pathlib.Path(os.environ.get("VX_DEMUX_MXF_BUILD", "build"))
    return folder if folder.is_absolute() else TOP / folder


def _tool_path():
    named = os.environ.get("VX_MXFDEMUX")
    if named:
        return pathlib.Path(named)
    built = build_folder() / "tools" / "mxfdemux" / "mxfdemux"
    if built.exists():
        return built
    found = shutil.which("mxfdemux")
    return pathlib.Path(found) if found else None


def _corpus():
    named = os.environ.get("VX_CORPUS_DIR")
    folder = pathlib.Path(named) if named else TOP.parent / "shared" / "corpus"
    return folder if (folder / "MANIFEST.tsv").exists() else None


TOOL = _tool_path()
CORPUS = _corpus()
WRITER = build_folder() / "tests" / "vx_write_fixture"


def corpus_files():
    """The corpus's MXF files (empty without the corpus)."""
    if CORPUS is None:
        return []
    return sorted(CORPUS.glob("*/**/*.mxf"))


@pytest.fixture
def tool():
    if TOOL is None or not TOOL.exists():
        pytest.skip("no mxfdemux tool (build the tree or set VX_MXFDEMUX)")
    return TOOL


@pytest.fixture
def writer():
    if not WRITER.exists():
        pytest.skip(f"no fixture writer at {WRITER} (build with -DVX_BUILD_TESTS=ON)")
    return WRITER


@pytest.fixture(scope="session")
def dm_file(tmp_path_factory):
    if not WRITER.exists():
        pytest.skip(f"no fixture writer at {WRITER} (build with -DVX_BUILD_TESTS=ON)")
    path = tmp_path_factory.mktemp("dm") / "dm.mxf"
    subprocess.run([str(WRITER), "dm", str(path)], check=True)
    return path


@pytest.fixture(scope="session")
def clip_folder(tmp_path_factory):
    if not WRITER.exists():
        pytest.skip(f"no fixture writer at {WRITER} (build with -DVX_BUILD_TESTS=ON)")
    folder = tmp_path_factory.mktemp("clip")
    subprocess.run([str(WRITER), "clip", str(folder)], check=True)
    return folder


def run_tool(tool, *words, check=True):
    """mxfdemux's stdout as text; its stderr goes to the test's output. The
    tool runs with the library's default settings, as the package opens files:
    --known-essence-only (open_all_essence 0), since the tool sets 1 unless told."""
    done = subprocess.run([str(tool), "--known-essence-only", *map(str, words)], capture_output=True, text=True)
    if check and done.returncode != 0:
        raise AssertionError(f"mxfdemux {' '.join(map(str, words))} failed ({done.returncode}): {done.stderr}")
    return done


def tool_rows(tool, path, *options, global_options=()):
    """The lines of mxfdemux packets --csv --md5 after its header."""
    out = run_tool(tool, *global_options, "packets", "--csv", "--md5", *options, path).stdout.splitlines()
    assert first_columns(out[0]) == CSV_HEADER
    return [first_columns(line) for line in out[1:]]


def unit_row(unit):
    """A unit as the line mxfdemux packets --csv --md5 prints."""
    return (
        f"{unit.stream},{unit.number},{unit.key_offset},{unit.value_offset},{len(unit.data)},"
        f"{unit.pts_ticks},{unit.duration_ticks},{unit.flags},{hashlib.md5(unit.data).hexdigest()}"
    )


def rows_of(units):
    return [unit_row(u) for u in units]


def golden_rows(name):
    lines = (GOLDEN / name).read_text().splitlines()
    assert first_columns(lines[0]) == CSV_HEADER
    return [first_columns(line) for line in lines[1:]]


def ffprobe_packets(mxf):
    """The corpus's ffprobe packets beside an MXF file: (stream, pos, key) rows."""
    path = mxf.with_suffix(".packets.csv")
    if not path.exists():
        return None
    with path.open() as f:
        return [row for row in csv.reader(f) if row]
