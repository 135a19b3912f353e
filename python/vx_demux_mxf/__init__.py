"""Read MXF files (SMPTE ST 377-1) with the vx_demux_mxf library.

Open a file, look at what it holds and iterate over its essence units::

    import vx_demux_mxf

    with vx_demux_mxf.open("clip.mxf") as f:
        print(f.info["file"]["duration"], [s.stream_type_name for s in f.streams])
        for unit in f.units():
            print(unit.stream, unit.number, unit.pts, unit.key, len(unit.data))

``open(path, **settings)`` gives a :class:`File`; its keyword arguments are
the library's settings (``growing``, ``open_timeout``, ``convert_units``,
``index_mode``, ``index_file``, ``open_external_files``...). ``File.units()``
reads the file forward with the interpreter lock released, so threads that
each read a file of their own run in parallel; a process pool spreads the
files of a folder over processes the same way.

Failures raise :class:`Error`, which carries the library's result code and
messages. The library's warnings go to :mod:`warnings` as
:class:`DemuxWarning`, its information and progress messages to the
``vx_demux_mxf`` logger (levels INFO and DEBUG).
"""

import operator
import os
import warnings
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _core

if TYPE_CHECKING:
    import fractions

__all__ = [
    "open",
    "File",
    "Stream",
    "Unit",
    "Units",
    "Timecode",
    "DMTrack",
    "DMSegment",
    "DMFramework",
    "Error",
    "DemuxWarning",
    "TICKS_PER_SECOND",
    "library_version",
]

__version__ = "15.4.0"

#: Timestamps and durations of units are counted in 27 MHz ticks.
TICKS_PER_SECOND = 27_000_000



class Error(Exception):
    """A failure of the library, or of this package's use of it.

    ``code`` is the library's result code: 1 for a failure, 2 when the file
    does not exist yet or holds too little data to be read (retry once it has
    grown). ``messages`` holds the library's messages about the failure, in
    the order it sent them; ``str(error)`` joins them.
    """

    def __init__(self, message: str, code: int = 1, messages: Sequence[str] = ()) -> None:
        super().__init__(message)
        self.code = code
        self.messages = tuple(messages)

    def __reduce__(self):
        # Errors cross process pools whole.
        return (type(self), (str(self), self.code, self.messages))


class DemuxWarning(UserWarning):
    """A fault in a file that the library works around."""


def _on_message(kind: str, text: str) -> None:
    if kind == "warning":
        warnings.warn(text, DemuxWarning, stacklevel=2)
        return
    # logging is imported on the first message: most files send none, and
    # a process that checks one file should not pay for it.
    import logging

    logger = logging.getLogger("vx_demux_mxf")
    if kind == "info":
        logger.info("%s", text)
    elif kind == "progress":
        logger.debug("progress %s", text)
    else:
        logger.error("%s", text)


_core._set_error_type(Error)
_core._set_message_handler(_on_message)


def library_version() -> str:
    """The version of the linked library, e.g. ``'15.4.0.20288'``."""
    return _core.library_version()


class Timecode(NamedTuple):
    """A timecode: ``str()`` gives ``HH:MM:SS:FF`` (``;`` before the frames when drop-frame)."""

    hours: int
    minutes: int
    seconds: int
    frames: int
    drop_frame: bool
    field: int
    rate: int

    def __str__(self) -> str:
        separator = ";" if self.drop_frame else ":"
        return f"{self.hours:02d}:{self.minutes:02d}:{self.seconds:02d}{separator}{self.frames:02d}"


def _seconds(ticks: int) -> "fractions.Fraction":
    # fractions (with decimal) is imported on first use: a check that never
    # asks for a time does not pay for it.
    from fractions import Fraction

    return Fraction(ticks, TICKS_PER_SECOND)


class Unit(_core.Unit):
    """One essence unit of a stream.

    Attributes (read-only): ``stream`` and ``number`` (in its stream; after a
    seek counted from the key unit), ``key_offset`` and ``value_offset`` (file
    offsets of its KLV key and first value byte), ``pts`` and ``duration``
    (seconds, as :class:`fractions.Fraction`) with ``pts_ticks`` and
    ``duration_ticks`` (27 MHz ticks), ``key`` (True for a key frame, False
    for another picture, None where the index does not reach), ``timecode``
    (a :class:`Timecode`, None in pull mode), ``flags`` (the OR of its
    pieces' flags), ``complete`` and ``data``.

    ``data`` is a read-only :class:`memoryview` of the unit's bytes. Its
    memory is reused for a later unit once the unit and its views are
    dropped, so nothing is kept from one unit to the next: use it before the
    next unit, or keep ``bytes(unit.data)``.
    """

    __slots__ = ()

    @property
    def pts(self) -> "fractions.Fraction":
        """The timestamp in seconds."""
        return _seconds(self.pts_ticks)

    @property
    def duration(self) -> "fractions.Fraction":
        """The duration in seconds (0 when not known)."""
        return _seconds(self.duration_ticks)

    def samples(self):
        """The sound samples as a NumPy array of shape (samples, channels).

        PCM of 8 bits gives ``uint8``, of 16 bits ``int16``, of 20 or 24 bits
        (stored in 3 bytes) ``int32`` holding the sample's value, of 32 bits
        ``int32``; big-endian PCM gives the big-endian types. D-10 AES3 sound
        is decoded from its channel words. A-law sound needs
        ``convert_units=True``. Bytes after the last whole sample of an
        incomplete unit are left out. Raises :class:`ValueError` for other
        streams and :class:`ImportError` without NumPy.
        """
        sound = self._sound
        if sound is None:
            raise ValueError(f"stream {self.stream} is not a sound stream")
        try:
            import numpy
        except ImportError as error:  # pragma: no cover - NumPy is a dependency of the tests
            raise ImportError("Unit.samples() needs NumPy (Debian: apt-get install python3-numpy)") from error
        stream_type, bits, channels, converted = sound
        if channels <= 0:
            raise ValueError(f"stream {self.stream} has no channels")
        data = self.data
        if stream_type == 213:
            if converted:
                return _pcm(numpy, data, 16 if bits == 16 else 24, channels, "<")
            return _aes3_d10(numpy, data, bits, channels)
        if stream_type == 241:
            if converted:
                return _pcm(numpy, data, 16, channels, "<")
            raise ValueError("A-law sound gives samples with convert_units=True")
        if stream_type in (201, 212) or (stream_type == 240 and converted):
            return _pcm(numpy, data, bits, channels, "<")
        if stream_type == 240:
            return _pcm(numpy, data, bits, channels, ">")
        raise ValueError(f"stream {self.stream} (stream type {stream_type}) is not PCM sound")

    def __repr__(self) -> str:
        return (
            f"<vx_demux_mxf.Unit stream={self.stream} number={self.number} key_offset={self.key_offset} "
            f"size={self.size} pts={self.pts_ticks} duration={self.duration_ticks} key={self.key}>"
        )


def _pcm(numpy, data, bits: int, channels: int, order: str):
    width = (bits + 7) // 8
    frame = width * channels
    usable = len(data) // frame * frame
    if width == 3:
        raw = numpy.frombuffer(data, numpy.uint8, usable).reshape(-1, 3).astype(numpy.int32)
        if order == ">":
            raw = raw[:, ::-1]
        values = raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)
        values = (values << 8) >> 8  # sign-extended from 24 bits
        return values.reshape(-1, channels)
    types = {1: "u1", 2: "i2", 4: "i4"}
    if width not in types:
        raise ValueError(f"{bits}-bit samples are not supported")
    return numpy.frombuffer(data, numpy.dtype(order + types[width]), usable // width).reshape(-1, channels)


def _aes3_d10(numpy, data, bits: int, channels: int):
    # Eight 4-byte AES3 channel words per sample; with keep_unit_header the
    # element's 4-byte header comes first. The audio bits of a word, read
    # big-endian, are gathered into x, whose top bytes hold the sample
    # lowest byte first (as convert_units writes it).
    start = 4 if len(data) % 32 == 4 else 0
    count = (len(data) - start) // 32
    words = numpy.frombuffer(data, numpy.dtype(">u4"), count * 8, start).reshape(count, 8)[:, :channels]
    w = words.astype(numpy.int64)
    x = ((w & 0xFFFF0F0F) << 12 | (w >> 4) & 0x0F0F0F00) & 0xFFFFFFFF
    if bits == 16:
        return ((x >> 16 & 0xFF) | (x >> 8 & 0xFF) << 8).astype(numpy.uint16).view(numpy.int16)
    value = (x >> 24 & 0xFF) | (x >> 16 & 0xFF) << 8 | (x >> 8 & 0xFF) << 16
    return ((value.astype(numpy.int32) << 8) >> 8).astype(numpy.int32)


class Stream:
    """A stream of the file: the members of its entry of ``info["streams"]``
    as attributes, whatever members ``mxfdemux info --json`` gives it.

    Every code comes with its name (``stream_type`` and ``stream_type_name``,
    ...); names of picture codes are None for other streams. Members that
    only pictures have (the colour codes, ``component_depth``, the
    subsampling, ``bit_rate``, ``gop``) are not on other streams: read them
    with ``stream.get("bit_rate")``, which gives None where a member is
    absent. Pairs such as ``aspect_ratio`` are tuples. ``_fields`` names the
    members in the tool's order and ``_asdict()`` gives them as a dict.
    """

    __slots__ = ("_values",)

    def __init__(self, values: Dict[str, Any]) -> None:
        object.__setattr__(
            self, "_values", {key: tuple(v) if isinstance(v, list) else v for key, v in values.items()}
        )

    def __getattr__(self, name: str) -> Any:
        # Only called for names that are not attributes of the class.
        if name != "_values":
            try:
                return self._values[name]
            except KeyError:
                pass
        raise AttributeError(f"stream has no member {name!r}")

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError("a Stream is read-only")

    def __delattr__(self, name: str) -> None:
        raise AttributeError("a Stream is read-only")

    def __dir__(self) -> List[str]:
        return sorted(set(object.__dir__(self)) | set(self._values))

    def __eq__(self, other: Any) -> bool:
        if not isinstance(other, Stream):
            return NotImplemented
        return self._values == other._values

    __hash__ = None  # type: ignore[assignment]  # its gop member is a dict

    def __repr__(self) -> str:
        return "Stream(" + ", ".join(f"{key}={value!r}" for key, value in self._values.items()) + ")"

    def __reduce__(self) -> Tuple[Any, ...]:
        # Streams cross process pools whole.
        return (Stream, (self._values,))

    @property
    def _fields(self) -> Tuple[str, ...]:
        return tuple(self._values)

    def _asdict(self) -> Dict[str, Any]:
        return dict(self._values)

    def get(self, name: str, default: Any = None) -> Any:
        """The member ``name``, or ``default`` when the stream has none."""
        return self._values.get(name, default)

    @property
    def is_picture(self) -> bool:
        """A picture stream (stream types 2 to 127)."""
        return 2 <= self.stream_type <= 127

    @property
    def is_sound(self) -> bool:
        """A sound stream (stream types 201 to 258, and MPEG audio, 131)."""
        return 201 <= self.stream_type <= 258 or self.stream_type == 131

    @property
    def frame_rate(self) -> "Optional[fractions.Fraction]":
        """The edit rate in frames per second, or None when not recognised."""
        from fractions import Fraction

        rate = _core.frame_rate(self.frame_rate_code)
        return Fraction(rate[0], rate[1]) if rate else None


class DMSegment(NamedTuple):
    """A DM segment of a DM track: its start and duration in edit units and its framework."""

    start: int
    duration: int
    framework_id: str
    scheme_code: int
    scheme_code_name: str
    scheme: str
    plugin_id: str
    track_ids: Tuple[int, ...]
    comment: Optional[str]
    application_environment: Optional[str]


class DMTrack(NamedTuple):
    """A track that carries DM segments."""

    track_id: int
    kind: int
    kind_name: str
    duration: int
    segments: Tuple[DMSegment, ...]


class DMFramework(NamedTuple):
    """A DM framework set: ``id`` (its InstanceUID) and ``key`` in hex, and its value's length."""

    id: str
    key: str
    length: int
    scheme_code: int
    scheme_code_name: str
    linked_plugin_id: str


_SEEK_UNITS, _SEEK_TIME, _SEEK_BYTES = 1, 2, 3
_KEY_FRAMES = {None: 0, "previous": 1, "next": 2}


def _stream_number(stream: Union[int, Stream]) -> int:
    if isinstance(stream, Stream):
        return stream.number
    return operator.index(stream)


def _ticks(seconds: Union[int, float, "fractions.Fraction"]) -> int:
    from fractions import Fraction

    return round(Fraction(seconds) * TICKS_PER_SECOND)


#: The iterator File.units() returns: after a seek, ``key_unit``,
#: ``key_time`` (27 MHz ticks) and ``key_offset`` tell where decoding
#: starts; ``close()`` stops it early and frees its parsers.
Units = _core.UnitIterator


class File:
    """An open MXF file (or OP-Atom clip); also a context manager that closes it.

    Made by :func:`open`. A file may be read from several threads, one call
    at a time: the library's instance is locked around every call.
    """

    def __init__(self, demux: Any, name: str, settings: Dict[str, Any]) -> None:
        self._demux = demux
        self._name = name
        self._settings = settings
        self._closed = False

    @property
    def name(self) -> str:
        """The name the file was opened with."""
        return self._name

    @property
    def settings(self) -> Dict[str, Any]:
        """The settings the file was opened with."""
        return dict(self._settings)

    @property
    def closed(self) -> bool:
        return self._closed

    def _info(self) -> Dict[str, Any]:
        import json

        return json.loads(self._demux.info_json())

    @property
    def info(self) -> Dict[str, Any]:
        """The file's information: the document ``mxfdemux info --json`` prints, as a dict.

        The tool's own code builds it, so it has every member the tool has:
        ``file``, ``start_timecode`` (None without a timecode),
        ``identification`` (the writer; None when the file names none),
        ``streams``, ``files`` (the clip's files), ``dm_tracks`` and
        ``dm_frameworks``. Read afresh each time: durations grow with a
        growing file.
        """
        return self._info()

    @property
    def streams(self) -> List[Stream]:
        """The file's streams, one :class:`Stream` for each entry of ``info["streams"]``."""
        return [Stream(s) for s in self._info()["streams"]]

    @property
    def duration(self) -> int:
        """The file's duration in edit units (the smallest of its streams')."""
        return self._info()["file"]["duration"]

    @property
    def start_timecode(self) -> Optional[Timecode]:
        """The start timecode at the rate of stream 0, or None."""
        tc = self._info()["start_timecode"]
        if tc is None:
            return None
        return Timecode(tc["hours"], tc["minutes"], tc["seconds"], tc["frames"], tc["drop_frame"], tc["field"], tc["rate"])

    @property
    def files(self) -> List[str]:
        """The clip's files: the main file, then the further files of an OP-Atom clip."""
        return self._info()["files"]

    @property
    def dm_tracks(self) -> List[DMTrack]:
        """The descriptive metadata tracks with their segments."""
        tracks = []
        for t in self._demux.dm_tracks():
            segments = tuple(
                DMSegment(
                    start=s["start"],
                    duration=s["duration"],
                    framework_id=s["framework_id"],
                    scheme_code=s["scheme_code"],
                    scheme_code_name=s["scheme_code_name"],
                    scheme=s["scheme"],
                    plugin_id=s["plugin_id"],
                    track_ids=tuple(s["track_ids"]),
                    comment=s["comment"],
                    application_environment=s["application_environment"],
                )
                for s in t["segments"]
            )
            tracks.append(DMTrack(t["track_id"], t["kind"], t["kind_name"], t["duration"], segments))
        return tracks

    @property
    def dm_frameworks(self) -> List[DMFramework]:
        """The DM framework sets the library lists."""
        return [DMFramework(**f) for f in self._demux.dm_frameworks()]

    def framework_data(self, id: Union[str, bytes, DMFramework]) -> bytes:
        """The raw value of a DM framework set, by its InstanceUID (32 hex digits, 16 bytes or a DMFramework)."""
        if isinstance(id, DMFramework):
            id = id.id
        if isinstance(id, str):
            try:
                id = bytes.fromhex(id)
            except ValueError:
                raise ValueError(f"a framework id is 32 hex digits, not {id!r}") from None
        return self._demux.framework_data(bytes(id))

    def decoder_config(self, stream: Union[int, Stream]) -> bytes:
        """A stream's decoder configuration (MPEG-2 sequence header, AVC SPS and PPS...), or b''."""
        return self._demux.decoder_config(_stream_number(stream))

    def units(
        self,
        streams: Optional[Sequence[Union[int, Stream]]] = None,
        seek_unit: Optional[int] = None,
        seek_time: "Optional[Union[int, float, fractions.Fraction]]" = None,
        key_frame: Optional[str] = "previous",
        pull: bool = False,
        seek_offset: Optional[int] = None,
    ) -> Units:
        """An iterator of the units of ``streams`` (all when None) in file order.

        In push mode (the default) the streams share one parser, which reads
        the interleaved body once; with ``pull=True`` each stream has a parser
        of its own and the streams are asked for their units in turn, as
        ``mxfdemux packets --pull`` does. A seek goes to ``seek_unit`` (an
        edit unit), ``seek_time`` (seconds) or ``seek_offset`` (a file
        offset); pictures start at the key frame before the target
        (``key_frame="previous"``), after it (``"next"``) or where the library
        puts them (None), and units are numbered from the key unit.
        """
        if key_frame not in _KEY_FRAMES:
            raise ValueError(f"key_frame must be 'previous', 'next' or None, not {key_frame!r}")
        seeks = [(k, v) for k, v in ((_SEEK_UNITS, seek_unit), (_SEEK_TIME, seek_time), (_SEEK_BYTES, seek_offset)) if v is not None]
        if len(seeks) > 1:
            raise ValueError("seek_unit, seek_time and seek_offset exclude each other")
        seek_kind, position = seeks[0] if seeks else (0, 0)
        if seek_kind == _SEEK_TIME:
            position = _ticks(position)
        elif seek_kind:
            position = operator.index(position)
        numbers = None if streams is None else [_stream_number(s) for s in streams]
        return self._demux.units(
            numbers, seek_kind, position, _KEY_FRAMES[key_frame], bool(pull), bool(self._settings.get("convert_units"))
        )

    def __iter__(self) -> Iterator[Unit]:
        return self.units()

    def close(self) -> None:
        """Closes the file. Using it afterwards raises :class:`Error` with the library's message."""
        if not self._closed:
            self._closed = True
            self._demux.close()

    def __enter__(self) -> "File":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<vx_demux_mxf.File {self._name!r} ({state})>"


_UINT32 = (1 << 32) - 1
_SETTINGS = {
    # name: (largest value, or None for a flag)
    "growing": None,
    "open_timeout": _UINT32,
    "parse_timeout": _UINT32,
    "convert_units": None,
    "keep_unit_header": None,
    "scan_limit": 0xFFFF,
    "index_mode": 0xFF,
    "index_version_policy": 0xFF,
    "open_external_files": None,
    "buffer_size": _UINT32,
    "open_all_essence": None,
}


def open(path: Union[str, bytes, os.PathLike], **settings: Any) -> File:
    """Opens an MXF file (with ``open_external_files``, its whole OP-Atom clip).

    Settings (the library's settings record; all off or 0 by default):

    - ``growing``: the file may still be being written; reading waits for it.
    - ``open_timeout``: milliseconds the open waits for a growing file to
      appear and hold its header.
    - ``parse_timeout``: milliseconds a read waits for a growing file to grow;
      the units end once it has not grown for that long.
    - ``convert_units``: deliver sound as little-endian PCM (big-endian PCM,
      D-10 AES3 and A-law sound converted).
    - ``keep_unit_header``: D-10 AES3 units keep their 4-byte element header.
    - ``scan_limit``: stop indexing by scanning after this many units (0: no limit).
    - ``index_mode``: 0 no external index file, 1 read and write one, 2 only read it.
    - ``index_file``: the external index file (default: the file's name + ``.idx``).
    - ``index_version_policy``: an index file of another version: 0 ignore it,
      1 fail the open, other values rebuild it.
    - ``open_external_files``: an OP-Atom file opens the further files of its clip.
    - ``buffer_size``: the parsers' file buffer in bytes (0: 1 MiB).
    - ``open_all_essence``: essence outside the library's tables (IMF and DCP
      sound, IAB, timed text, ISXD, uncompressed pictures, encrypted essence,
      sound timed in samples, other frame rates) becomes streams instead of
      failing the open. Off by default, as in the library; ``mxfdemux``
      turns it on unless given ``--known-essence-only``.

    Raises :class:`Error` when the file cannot be opened (``code`` 2 when it
    does not exist yet or holds too little data).
    """
    values: Dict[str, Any] = {}
    for name, value in settings.items():
        if name == "index_file":
            values[name] = None if value is None else os.fsencode(value)
            continue
        if name not in _SETTINGS:
            raise TypeError(f"open() got an unexpected setting {name!r}")
        largest = _SETTINGS[name]
        if largest is None:
            values[name] = bool(value)
            continue
        number = operator.index(value)
        if not 0 <= number <= largest:
            raise ValueError(f"{name} must be between 0 and {largest}, not {number}")
        values[name] = number
    name = os.fsdecode(os.fspath(path))
    demux = _core.open(os.fsencode(path), unit_class=Unit, timecode_class=Timecode, **values)
    kept = dict(values)
    if kept.get("index_file") is not None:
        kept["index_file"] = os.fsdecode(kept["index_file"])
    return File(demux, name, kept)
