"""A file read while another thread writes it, piece by piece."""

import threading
import time

import pytest

import vx_demux_mxf
from conftest import SAMPLE, golden_rows, rows_of


def write_slowly(source, target, chunk, pause, started):
    data = source.read_bytes()
    time.sleep(pause)  # the open waits for the file to appear
    with open(target, "wb") as out:
        started.set()
        for start in range(0, len(data), chunk):
            out.write(data[start : start + chunk])
            out.flush()
            time.sleep(pause)


def read_growing(target, **units):
    started = threading.Event()
    writer = threading.Thread(target=write_slowly, args=(SAMPLE, target, 8192, 0.01, started))
    writer.start()
    try:
        # The writer thread only runs while the library waits if the read
        # releases the interpreter lock.
        with vx_demux_mxf.open(target, growing=True, open_timeout=10000, parse_timeout=1500) as f:
            assert started.is_set()
            growing = f.info["file"]["file_size"] < SAMPLE.stat().st_size
            rows = rows_of(f.units(**units))
            info = f.info
    finally:
        writer.join()
    return growing, rows, info


def test_a_growing_file_gives_every_unit_of_the_complete_file(tmp_path):
    growing, rows, info = read_growing(tmp_path / "growing.mxf")
    assert growing, "the file was complete before the open: nothing was read while it grew"
    assert rows == golden_rows("sample.packets.csv")
    assert info["file"]["duration"] == 25


def test_a_growing_file_in_pull_mode(tmp_path):
    with vx_demux_mxf.open(SAMPLE) as f:
        expected = rows_of(f.units(pull=True))
    growing, rows, _ = read_growing(tmp_path / "growing.mxf", pull=True)
    assert growing
    assert rows == expected


def test_a_file_that_does_not_appear_times_out_with_code_2(tmp_path):
    started = time.monotonic()
    try:
        vx_demux_mxf.open(tmp_path / "never.mxf", growing=True, open_timeout=300)
    except vx_demux_mxf.Error as error:
        assert error.code == 2
        assert error.messages
    else:
        raise AssertionError("the open did not fail")
    assert time.monotonic() - started >= 0.25
