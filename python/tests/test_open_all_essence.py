"""open_all_essence: files whose essence lies outside the library's tables
open with the setting, as they do in mxfdemux (which sets it unless given
--known-essence-only), and stay refused without it."""

import json
import subprocess

import pytest

import vx_demux_mxf
from conftest import CORPUS, CSV_HEADER, corpus_files, first_columns, rows_of


def _tool(tool, *words):
    return subprocess.run([str(tool), *map(str, words)], capture_output=True, text=True)


def _opened_only_with_the_setting(tool):
    return [p for p in corpus_files()
            if _tool(tool, "info", p).returncode == 0 and _tool(tool, "--known-essence-only", "info", p).returncode != 0]


@pytest.mark.skipif(CORPUS is None, reason="no corpus (set VX_CORPUS_DIR)")
@pytest.mark.filterwarnings("ignore::vx_demux_mxf.DemuxWarning")
def test_files_outside_the_tables_open_with_the_setting_as_in_the_tool(tool):
    files = _opened_only_with_the_setting(tool)
    assert files, "no corpus file needs open_all_essence"
    for path in files:
        with pytest.raises(vx_demux_mxf.Error):
            vx_demux_mxf.open(path)
        expected_info = json.loads(_tool(tool, "info", "--json", path).stdout)
        out = _tool(tool, "packets", "--csv", "--md5", path).stdout.splitlines()
        assert first_columns(out[0]) == CSV_HEADER
        with vx_demux_mxf.open(path, open_all_essence=True) as f:
            info = f.info
            info["files"] = expected_info["files"]
            assert info == expected_info, path
            assert rows_of(f.units()) == [first_columns(line) for line in out[1:]], path


def test_the_setting_is_a_flag():
    with pytest.raises(TypeError):
        vx_demux_mxf.open("x.mxf", open_all_essences=True)
