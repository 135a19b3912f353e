"""The package's API beyond the units: sound samples, threads, the lifetime
of a unit's bytes, process pools, index files, the help text."""

import concurrent.futures
import hashlib
import pickle
import pydoc
import shutil
import subprocess
import threading

import pytest

import vx_demux_mxf
from conftest import CORPUS, SAMPLE, corpus_files, rows_of

numpy = pytest.importorskip("numpy")
FFMPEG = shutil.which("ffmpeg")


def ffmpeg_samples(path, stream, width):
    """The sound of one audio stream as ffmpeg decodes it, as an int array."""
    kind = {2: "s16le", 4: "s32le"}[width]
    out = subprocess.run(
        [FFMPEG, "-v", "error", "-i", str(path), "-map", f"0:a:{stream}", "-f", kind, "-c:a", f"pcm_{kind}", "-"],
        capture_output=True,
        check=True,
    ).stdout
    return numpy.frombuffer(out, {2: "<i2", 4: "<i4"}[width])


def all_samples(f, stream):
    return numpy.concatenate([u.samples() for u in f.units(streams=[stream])])


def test_samples_of_the_sample_are_its_pcm_bytes():
    with vx_demux_mxf.open(SAMPLE) as f:
        sound = f.streams[1]
        units = list(f.units(streams=[1]))
        blocks = [u.samples() for u in units]
        with pytest.raises(ValueError, match="not a sound stream"):
            next(iter(f.units(streams=[0]))).samples()
    assert sum(len(b) for b in blocks) == sound.sample_count
    for unit, block in zip(units, blocks):
        assert block.dtype == numpy.int16 and block.shape == (unit.size // 4, sound.channels)
        assert block.tobytes() == bytes(unit.data)


@pytest.mark.skipif(FFMPEG is None, reason="no ffmpeg")
def test_samples_equal_ffmpeg_on_the_sample():
    with vx_demux_mxf.open(SAMPLE) as f:
        ours = all_samples(f, 1)
    assert numpy.array_equal(ours.reshape(-1), ffmpeg_samples(SAMPLE, 0, 2))


@pytest.mark.skipif(FFMPEG is None or CORPUS is None, reason="no ffmpeg or no corpus")
@pytest.mark.parametrize(
    "name,stream",
    [("op1a_h264high_720p25_s24_2ch.mxf", 1), ("d10_imx30_625i25_s24_4ch.mxf", 1)],
    ids=["24-bit PCM", "D-10 AES3"],
)
def test_24_bit_samples_equal_ffmpeg(name, stream):
    path = CORPUS / "gen" / name
    with vx_demux_mxf.open(path) as f:
        ours = all_samples(f, stream)
        channels = f.streams[stream].channels
    with vx_demux_mxf.open(path, convert_units=True) as f:
        converted = all_samples(f, stream)
    assert ours.dtype == numpy.int32 and ours.shape[1] == channels
    # D-10 AES3: decoded here from the channel words, and by the library with
    # convert_units, to the same samples.
    assert numpy.array_equal(ours, converted)
    theirs = ffmpeg_samples(path, 0, 4) >> 8
    assert numpy.array_equal(ours.reshape(-1), theirs)


def read_rows(path, **units):
    with vx_demux_mxf.open(path) as f:
        return rows_of(f.units(**units))


def test_threads_each_with_a_file_read_the_same_units():
    paths = [SAMPLE] + [p for p in corpus_files() if "gen" in p.parts][:7]
    expected = {}
    for path in paths:
        try:
            expected[path] = read_rows(path)
        except vx_demux_mxf.Error:
            pass
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for _ in range(2):
            found = dict(zip(expected, pool.map(read_rows, list(expected))))
            assert found == expected


def test_threads_sharing_one_file_take_turns():
    with vx_demux_mxf.open(SAMPLE) as f:
        expected = rows_of(f.units())
        results = []

        def read():
            results.append(rows_of(f.units()))
            results.append(rows_of(f.units(pull=True)))
            results.append(f.info["file"]["duration"])

        threads = [threading.Thread(target=read) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    # Pull mode gives the sample's units in the same order as push mode.
    assert results.count(expected) == 8 and results.count(25) == 4
    assert len(results) == 12


def test_a_units_iterator_is_not_run_from_two_threads_at_once():
    with vx_demux_mxf.open(SAMPLE) as f:
        units = f.units()
        found = []
        errors = []

        def read():
            try:
                for unit in units:
                    found.append((unit.stream, unit.number))
            except RuntimeError as error:
                errors.append(error)

        threads = [threading.Thread(target=read) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    # Every unit is read once, by whichever thread was not turned away.
    assert sorted(found) == sorted(set(found)) and len(found) == 50


def test_a_units_bytes_outlive_the_next_units():
    with vx_demux_mxf.open(SAMPLE) as f:
        expected = [hashlib.md5(u.data).hexdigest() for u in f.units()]
        units = f.units()
        first = next(units)
        view = first.data
        kept = bytes(view)
        rest = list(units)  # each unit's bytes go where the dropped ones were
    assert hashlib.md5(view).hexdigest() == hashlib.md5(kept).hexdigest() == expected[0]
    assert [hashlib.md5(u.data).hexdigest() for u in rest] == expected[1:]
    assert view.readonly
    with pytest.raises(TypeError):
        view[0] = 0


def check_file(path):
    """What a process pool worker answers for one file (the README's example)."""
    try:
        with vx_demux_mxf.open(path) as f:
            units = 0
            for unit in f.units():
                units += 1
            return path, units, None
    except vx_demux_mxf.Error as error:
        return path, None, error


def test_a_process_pool_checks_files_in_parallel(tmp_path):
    noise = tmp_path / "noise.mxf"
    noise.write_bytes(bytes(range(256)) * 400)
    paths = [str(SAMPLE), str(noise), str(tmp_path / "missing.mxf")]
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        results = list(pool.map(check_file, paths))
    assert results[0] == (str(SAMPLE), 50, None)
    noise_error, missing_error = results[1][2], results[2][2]
    assert isinstance(noise_error, vx_demux_mxf.Error) and noise_error.code == 1
    assert noise_error.messages == ("demux_mxf - Unknown file type!",)
    assert missing_error.code == 2 and "File not found" in missing_error.messages[0]


def test_an_index_file_is_written_and_read(tmp_path):
    media = tmp_path / "sample.mxf"
    media.write_bytes(SAMPLE.read_bytes())
    expected = read_rows(SAMPLE)
    with vx_demux_mxf.open(media, index_mode=1) as f:
        assert rows_of(f.units()) == expected
    assert (tmp_path / "sample.mxf.idx").exists()
    named = tmp_path / "elsewhere.idx"
    with vx_demux_mxf.open(media, index_mode=1, index_file=named) as f:
        assert f.settings["index_file"] == str(named)
        assert rows_of(f.units(seek_unit=13)) == read_rows(SAMPLE, seek_unit=13)
    assert named.exists()
    with vx_demux_mxf.open(media, index_mode=2, index_file=named) as f:
        assert rows_of(f.units()) == expected


def test_streams_carry_the_info_keys():
    with vx_demux_mxf.open(SAMPLE) as f:
        info = f.info
        streams = f.streams
        config = f.decoder_config(streams[0])
    assert len(streams) == len(info["streams"]) == 2
    for stream, entry in zip(streams, info["streams"]):
        # Every member of the tool's entry, in its order; pairs as tuples.
        assert stream._fields == tuple(entry)
        assert stream._asdict() == {k: tuple(v) if isinstance(v, list) else v for k, v in entry.items()}
        assert all(getattr(stream, k) == stream._asdict()[k] for k in entry)
        assert set(entry) <= set(dir(stream))
        assert pickle.loads(pickle.dumps(stream)) == stream
    picture, sound = streams
    assert picture.is_picture and not picture.is_sound and sound.is_sound
    assert (picture.codec_type, sound.codec_type) == ("video", "audio")
    assert picture.chroma_subsampling == "4:2:0" and picture.gop["max_gop"] == 12
    # Members only pictures have are absent on sound.
    assert "gop" not in sound._fields and sound.get("gop") is None
    with pytest.raises(AttributeError):
        sound.gop
    with pytest.raises(AttributeError):
        picture.width = 1
    assert config[:4] == b"\x00\x00\x01\xb3" and len(config) == picture.decoder_config_length


def test_a_member_the_tool_adds_is_a_stream_attribute():
    """Stream takes its members from the entry, so a member the tool gains
    is there without a change to the package."""
    stream = vx_demux_mxf.Stream({"number": 3, "stream_type": 4, "edit_rate": [120, 1], "encrypted": 0})
    assert (stream.edit_rate, stream.encrypted, stream.is_picture) == ((120, 1), 0, True)
    assert repr(stream) == "Stream(number=3, stream_type=4, edit_rate=(120, 1), encrypted=0)"


def test_help_reads_well():
    text = pydoc.render_doc(vx_demux_mxf, renderer=pydoc.plaintext)
    for name in vx_demux_mxf.__all__:
        obj = getattr(vx_demux_mxf, name)
        if callable(obj):
            assert obj.__doc__ and obj.__doc__.strip(), name
    for phrase in ("open(path", "class File", "units(self, streams:", "class Unit", "samples(", "class Error", "DemuxWarning"):
        assert phrase in text, phrase
    assert vx_demux_mxf.library_version().startswith(vx_demux_mxf.__version__)
