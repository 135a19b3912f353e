"""Failures raise Error with the library's messages and never crash: missing,
non-MXF and damaged files, and a File used after it was closed."""

import random

import pytest

import vx_demux_mxf
from conftest import CORPUS, SAMPLE, first_columns, rows_of, run_tool, tool_rows


def test_a_missing_file(tmp_path):
    missing = tmp_path / "missing.mxf"
    with pytest.raises(vx_demux_mxf.Error) as failure:
        vx_demux_mxf.open(missing)
    error = failure.value
    assert error.code == 2  # not there yet: the library's answer for a file to retry
    assert error.messages == (f"demux_mxf - File not found: {missing}",)
    assert str(error) == error.messages[0]


@pytest.mark.parametrize(
    "size,settings,code,message",
    [
        # A whole file without a header partition key will never be MXF.
        (5000, {}, 1, "demux_mxf - Unknown file type!"),
        (100000, {}, 1, "demux_mxf - Unknown file type!"),
        # A growing one may still become MXF: retry.
        (5000, {"growing": True, "open_timeout": 300}, 2, "demux_mxf - File open timed out, growing_files_open_timeout = 300"),
    ],
    ids=["short", "long", "short and growing"],
)
def test_a_file_that_is_not_mxf(tmp_path, size, settings, code, message):
    path = tmp_path / "noise.mxf"
    path.write_bytes(random.Random(size).randbytes(size))
    with pytest.raises(vx_demux_mxf.Error) as failure:
        vx_demux_mxf.open(path, **settings)
    assert failure.value.code == code
    assert failure.value.messages[-1] == message


def test_a_folder_is_not_a_file(tmp_path):
    with pytest.raises(vx_demux_mxf.Error) as failure:
        vx_demux_mxf.open(tmp_path)
    assert failure.value.code == 1
    assert any(m.startswith("demux_mxf - Not a regular file") for m in failure.value.messages), failure.value.messages


def damaged_samples():
    """The sample cut at places and with bytes changed (a fixed draw)."""
    data = SAMPLE.read_bytes()
    cases = [(f"cut at {n}", data[:n]) for n in (1000, 7200, 40000, 150000, len(data) - 100)]
    draw = random.Random(23)
    for case in range(12):
        changed = bytearray(data)
        for _ in range(40):
            changed[draw.randrange(len(changed))] = draw.randrange(256)
        cases.append((f"changed {case}", bytes(changed)))
    return cases


DAMAGED = damaged_samples()


@pytest.mark.filterwarnings("ignore::vx_demux_mxf.DemuxWarning")
@pytest.mark.parametrize("name,data", DAMAGED, ids=[name for name, _ in DAMAGED])
def test_a_damaged_file_fails_or_reads_as_the_tool_reads_it(tool, tmp_path, name, data):
    path = tmp_path / "damaged.mxf"
    path.write_bytes(data)
    info = run_tool(tool, "info", path, check=False)
    if info.returncode != 0:
        with pytest.raises(vx_demux_mxf.Error) as failure:
            vx_demux_mxf.open(path)
        assert failure.value.code == info.returncode
        # The library's last message, or, when it sent none, the same
        # reason mxfdemux gives.
        last = failure.value.messages[-1] if failure.value.messages else str(failure.value)
        assert last in info.stderr
        return
    packets = run_tool(tool, "packets", "--csv", "--md5", path, check=False)
    pulled = run_tool(tool, "packets", "--csv", "--md5", "--pull", path, check=False)
    with vx_demux_mxf.open(path) as f:
        for units, done in ((lambda: f.units()), packets), ((lambda: f.units(pull=True)), pulled):
            rows = []
            try:
                for unit in units():
                    rows.append(unit)
                    if len(rows) > 1000:
                        raise AssertionError("more units than the file can hold")
                assert done.returncode == 0, done.stderr
            except vx_demux_mxf.Error as error:
                assert done.returncode != 0
                assert error.messages, "an Error without the library's messages"
            assert rows_of(rows) == [first_columns(line) for line in done.stdout.splitlines()[1:]]


def test_a_damaged_file_warns(tmp_path):
    path = tmp_path / "cut.mxf"
    path.write_bytes(SAMPLE.read_bytes()[:150000])
    with pytest.warns(vx_demux_mxf.DemuxWarning, match="File is truncated"):
        f = vx_demux_mxf.open(path)
    with f:
        assert f.info["file"]["truncated"]
        units = list(f.units())
    assert units and units[-1].number < 24


def test_a_closed_file_used_again():
    f = vx_demux_mxf.open(SAMPLE)
    pushed = f.units()
    pulled = f.units(pull=True)
    first = next(pushed)
    next(pulled)
    f.close()
    assert f.closed
    f.close()  # twice is fine
    uses = {
        "info": (lambda: f.info, "mxfDemuxGetFileInfo - A file is not open"),
        "streams": (lambda: f.streams, "mxfDemuxGetFileInfo - A file is not open"),
        "units": (lambda: f.units(), "mxfDemuxGetFileInfo - A file is not open"),
        "one stream": (lambda: f.units(streams=[0]), "mxfDemuxGetFileInfo - A file is not open"),
        "decoder config": (lambda: f.decoder_config(0), "mxfDemuxGetStreamFormat - A file is not open"),
        "framework": (lambda: f.framework_data("00" * 16), "mxfDemuxGetDMFrameworkInfo - A file is not open"),
        "push on": (lambda: next(pushed), "mxfDemuxPush - A file is not open"),
        "pull on": (lambda: next(pulled), "mxfDemuxPush - A file is not open"),
    }
    for name, (use, message) in uses.items():
        with pytest.raises(vx_demux_mxf.Error) as failure:
            use()
        assert message in failure.value.messages, name
    # An iterator that failed is over; a unit already read keeps its bytes.
    assert list(pushed) == []
    assert len(bytes(first.data)) == first.size > 0
    with f:
        pass


def test_settings_are_checked():
    with pytest.raises(TypeError, match="unexpected setting 'grow'"):
        vx_demux_mxf.open(SAMPLE, grow=True)
    with pytest.raises(ValueError):
        vx_demux_mxf.open(SAMPLE, scan_limit=70000)
    with pytest.raises(ValueError):
        vx_demux_mxf.open(SAMPLE, open_timeout=-1)
    with pytest.raises(vx_demux_mxf.Error) as failure:
        vx_demux_mxf.open(SAMPLE, index_mode=3)
    assert failure.value.messages == ("mxfDemuxNew - Invalid index mode settings parameter",)
    with vx_demux_mxf.open(SAMPLE) as f:
        with pytest.raises(ValueError):
            f.units(seek_unit=1, seek_time=1)
        with pytest.raises(ValueError):
            f.units(key_frame="nearest")
        with pytest.raises(vx_demux_mxf.Error) as failure:
            f.units(streams=[2])
        assert "mxfDemuxGetStreamFormat - Invalid stream number 2, range is 0 .. 1" in failure.value.messages
        with pytest.raises(vx_demux_mxf.Error) as failure:
            f.units(seek_unit=-1)
        assert failure.value.messages


@pytest.mark.skipif(CORPUS is None, reason="no corpus (set VX_CORPUS_DIR)")
def test_a_corpus_file_with_faults_warns():
    path = CORPUS / "real" / "mxf-rescue" / "header.mxf"
    with pytest.warns(vx_demux_mxf.DemuxWarning) as record:
        try:
            with vx_demux_mxf.open(path) as f:
                list(f.units())
        except vx_demux_mxf.Error:
            pass
    assert any("File is truncated" in str(w.message) for w in record)
