"""Units, offsets, timestamps, bytes and the file information against the
golden files of the tree and against mxfdemux on the sample and the corpus."""

import json
import re
from fractions import Fraction

import pytest

import vx_demux_mxf
from conftest import CORPUS, SAMPLE, ffprobe_packets, first_columns, golden_rows, rows_of, run_tool, tool_rows, corpus_files


def test_sample_matches_the_golden_files():
    with vx_demux_mxf.open(SAMPLE) as f:
        info = f.info
        rows = rows_of(f.units())
    golden = json.loads((SAMPLE.parents[1] / "tests" / "golden" / "sample.info.json").read_text())
    assert info["files"] == [str(SAMPLE)]
    info["files"] = golden["files"]
    assert info == golden
    assert rows == golden_rows("sample.packets.csv")


@pytest.mark.parametrize("pull", [False, True], ids=["push", "pull"])
def test_sample_units_equal_the_tool(tool, pull):
    with vx_demux_mxf.open(SAMPLE) as f:
        assert rows_of(f.units(pull=pull)) == tool_rows(tool, SAMPLE, *(["--pull"] if pull else []))


@pytest.mark.parametrize("streams", [[0], [1], [1, 0]])
def test_chosen_streams_equal_the_tool(tool, streams):
    options = [w for s in streams for w in ("--stream", s)]
    with vx_demux_mxf.open(SAMPLE) as f:
        assert list(f.units(streams=[])) == []
        chosen = [f.streams[s] for s in streams]  # Stream objects stand for their numbers
        assert rows_of(f.units(streams=chosen)) == tool_rows(tool, SAMPLE, *options)


def _corpus_ids():
    return [str(p.relative_to(CORPUS)) for p in corpus_files()]


@pytest.mark.skipif(CORPUS is None, reason="no corpus (set VX_CORPUS_DIR)")
@pytest.mark.filterwarnings("ignore::vx_demux_mxf.DemuxWarning")
@pytest.mark.parametrize("path", corpus_files(), ids=_corpus_ids())
def test_corpus_file_equals_the_tool(tool, path):
    """Every corpus file opens here exactly when it opens in mxfdemux, with the
    same information and, in push and pull mode, the same units and bytes."""
    info = run_tool(tool, "info", "--json", path, check=False)
    if info.returncode != 0:
        with pytest.raises(vx_demux_mxf.Error) as failure:
            vx_demux_mxf.open(path)
        # The tool's last line names the library's most specific error (the
        # last before its generic "Unknown file type!"), or its own reason;
        # the Error carries every error message of the library.
        reason = info.stderr.strip().splitlines()[-1].split(": ", 2)[-1]
        assert failure.value.code == info.returncode
        assert failure.value.messages, "an Error without the library's messages"
        assert reason in failure.value.messages or reason.startswith("not enough data")
        assert reason in str(failure.value) or reason.startswith("not enough data")
        return
    with vx_demux_mxf.open(path) as f:
        assert f.info == json.loads(info.stdout)
        assert rows_of(f.units()) == tool_rows(tool, path)
        assert rows_of(f.units(pull=True)) == tool_rows(tool, path, "--pull")


@pytest.mark.skipif(CORPUS is None, reason="no corpus (set VX_CORPUS_DIR)")
def test_key_frames_agree_with_ffprobe_on_the_generated_files():
    """ffmpeg's files carry index entry flags: the key frames they give are the
    packets ffprobe flags K, found by the offset of their KLV key."""
    checked = 0
    for path in sorted((CORPUS / "gen").glob("*.mxf")):
        packets = ffprobe_packets(path)
        if not packets:
            continue
        keys = {int(row[5]): "K" in row[6] for row in packets[1:] if row[5].isdigit()}
        try:
            f = vx_demux_mxf.open(path)
        except vx_demux_mxf.Error:
            continue  # the corpus test checks which files open
        with f:
            pictures = {s.number for s in f.streams if s.is_picture}
            for unit in f.units(streams=sorted(pictures)):
                if unit.key is not None and unit.key_offset in keys:
                    assert unit.key == keys[unit.key_offset], (path.name, unit)
                    checked += 1
    assert checked > 1000


SEEK_LINE = re.compile(r"info: seek key_unit=(-?\d+) key_time=(-?\d+) key_offset=(-?\d+)")

# (tool options, units() arguments): each seek in push and pull mode.
SEEKS = [
    (["--seek-unit", "7", "--previous-key-frame"], dict(seek_unit=7, key_frame="previous")),
    (["--seek-unit", "7", "--next-key-frame"], dict(seek_unit=7, key_frame="next")),
    (["--seek-unit", "13"], dict(seek_unit=13, key_frame=None)),
    (["--seek-time", "0.52", "--previous-key-frame"], dict(seek_time=0.52)),
    (["--seek-time", "0.52", "--next-key-frame"], dict(seek_time=0.52, key_frame="next")),
    (["--seek-offset", "100000", "--previous-key-frame"], dict(seek_offset=100000)),
]


@pytest.mark.parametrize("pull", [False, True], ids=["push", "pull"])
@pytest.mark.parametrize("options,arguments", SEEKS, ids=[" ".join(o) for o, _ in SEEKS])
def test_seeks_equal_the_tool(tool, options, arguments, pull):
    mode = ["--pull"] if pull else []
    done = run_tool(tool, "packets", "--csv", "--md5", *mode, *options, SAMPLE)
    key_unit, key_time, key_offset = map(int, SEEK_LINE.search(done.stderr).groups())
    with vx_demux_mxf.open(SAMPLE) as f:
        units = f.units(pull=pull, **arguments)
        assert (units.key_unit, units.key_time, units.key_offset) == (key_unit, key_time, key_offset)
        rows = rows_of(units)
    assert rows == [first_columns(line) for line in done.stdout.splitlines()[1:]]
    assert rows and all(int(r.split(",")[1]) >= key_unit for r in rows)


def test_a_seek_starts_the_pictures_at_a_key_frame():
    with vx_demux_mxf.open(SAMPLE) as f:
        first = next(iter(f.units(streams=[0], seek_unit=20)))
        assert first.key and first.number == 12
        first = next(iter(f.units(streams=[0], seek_unit=5, key_frame="next")))
        assert first.key and first.number == 12
        assert next(iter(f.units(seek_time=0))).number == 0


def test_unit_timing_and_timecode():
    with vx_demux_mxf.open(SAMPLE) as f:
        rate = f.streams[0].frame_rate
        start = f.start_timecode
        pictures = list(f.units(streams=[0]))
    assert rate == 25 and str(start) == "10:00:00:00"
    for unit in pictures:
        assert unit.pts == Fraction(unit.pts_ticks, vx_demux_mxf.TICKS_PER_SECOND)
        assert unit.duration == Fraction(1, rate)
        tc = unit.timecode
        # ffmpeg writes system items: their timecode has no rate of its own.
        assert (tc.hours, tc.minutes, tc.seconds, tc.frames, tc.drop_frame, tc.rate) == (10, 0, 0, unit.number, False, 0)
        assert str(tc) == f"10:00:00:{unit.number:02d}"
        assert unit.complete
    assert sorted(u.pts for u in pictures) == [Fraction(n, rate) for n in range(len(pictures))]


def test_pull_mode_has_no_timecode_but_the_same_timing():
    with vx_demux_mxf.open(SAMPLE) as f:
        pushed = list((u.stream, u.number, u.pts, u.duration) for u in f.units())
        pulled = list(f.units(pull=True))
    assert all(u.timecode is None for u in pulled)
    assert sorted(pushed) == sorted((u.stream, u.number, u.pts, u.duration) for u in pulled)
