"""Descriptive metadata and an OP-Atom clip opened with open_external_files,
against mxfdemux on the same files."""

import json

import pytest

import vx_demux_mxf
from conftest import SAMPLE, rows_of, run_tool, tool_rows


def test_dm_tracks_and_frameworks_equal_the_tool(tool, dm_file):
    expected = json.loads(run_tool(tool, "info", "--json", dm_file).stdout)
    with vx_demux_mxf.open(dm_file) as f:
        assert f.info == expected
        tracks = f.dm_tracks
        frameworks = f.dm_frameworks
    assert [(t.track_id, [(s.start, s.duration, s.framework_id) for s in t.segments]) for t in tracks] == [
        (t["track_id"], [(s["start"], s["duration"], s["framework_id"]) for s in t["segments"]])
        for t in expected["dm_tracks"]
    ]
    assert [(f.id, f.key, f.length) for f in frameworks] == [
        (f["id"], f["key"], f["length"]) for f in expected["dm_frameworks"]
    ]
    # What mxfdemux dm lists beyond the JSON: kinds, schemes, comments.
    listing = run_tool(tool, "dm", dm_file).stdout
    for track in tracks:
        assert f"DM track {track.track_id}: {track.kind_name}, {track.duration} edit units" in listing
        for segment in track.segments:
            assert f"framework {segment.framework_id} ({segment.scheme_code_name})" in listing
            if segment.comment:
                assert f"comment  {segment.comment}" in listing
    for framework in frameworks:
        assert f"DM framework {framework.id}: {framework.scheme_code_name} ({framework.scheme_code})" in listing


def test_framework_data_equals_the_tool(tool, dm_file, tmp_path):
    with vx_demux_mxf.open(dm_file) as f:
        frameworks = f.dm_frameworks
        assert frameworks
        for framework in frameworks:
            out = tmp_path / f"{framework.id}.bin"
            run_tool(tool, "dm", dm_file, "--framework", framework.id, "-o", out)
            value = out.read_bytes()
            assert len(value) == framework.length
            assert f.framework_data(framework.id) == value
            assert f.framework_data(bytes.fromhex(framework.id)) == value
            assert f.framework_data(framework) == value
        with pytest.raises(vx_demux_mxf.Error) as unknown:
            f.framework_data("00" * 16)
        assert unknown.value.messages
        with pytest.raises(ValueError):
            f.framework_data("not hex")


def test_a_file_without_dm_has_empty_lists():
    with vx_demux_mxf.open(SAMPLE) as f:
        assert f.dm_tracks == [] and f.dm_frameworks == []


def test_a_clip_opens_whole_with_open_external_files(tool, clip_folder):
    main = clip_folder / "take_0.mxf"
    expected = json.loads(run_tool(tool, "--open-external-files", "info", "--json", main).stdout)
    with vx_demux_mxf.open(main, open_external_files=True) as f:
        assert f.info == expected
        assert f.files == [str(clip_folder / f"take_{k}.mxf") for k in range(5)]
        streams = f.streams
        assert [s.is_picture for s in streams] == [True] + [False] * 4
        units = list(f.units())
        pulled = rows_of(f.units(pull=True))
    assert rows_of(units) == tool_rows(tool, main, global_options=["--open-external-files"])
    assert pulled == tool_rows(tool, main, "--pull", global_options=["--open-external-files"])
    # File K's elements are 16 + 4K bytes, and content package U is filled with U.
    for unit in units:
        k = unit.stream
        assert bytes(unit.data) == bytes([unit.number]) * (16 + 4 * k)
    with vx_demux_mxf.open(main) as alone:
        assert alone.files == [str(main)]
        assert len(alone.streams) == 1
