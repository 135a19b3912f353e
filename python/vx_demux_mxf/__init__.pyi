# Type hints of vx_demux_mxf (the package is a C extension with a Python layer).
import fractions
import os
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy

__version__: str
TICKS_PER_SECOND: int

class Error(Exception):
    code: int
    messages: Tuple[str, ...]
    def __init__(self, message: str, code: int = ..., messages: Sequence[str] = ...) -> None: ...

class DemuxWarning(UserWarning): ...

def library_version() -> str: ...

class Timecode(NamedTuple):
    hours: int
    minutes: int
    seconds: int
    frames: int
    drop_frame: bool
    field: int
    rate: int

class Unit:
    @property
    def stream(self) -> int: ...
    @property
    def number(self) -> int: ...
    @property
    def key_offset(self) -> int: ...
    @property
    def value_offset(self) -> int: ...
    @property
    def pts_ticks(self) -> int: ...
    @property
    def duration_ticks(self) -> int: ...
    @property
    def pts(self) -> fractions.Fraction: ...
    @property
    def duration(self) -> fractions.Fraction: ...
    @property
    def flags(self) -> int: ...
    @property
    def key(self) -> Optional[bool]: ...
    @property
    def complete(self) -> bool: ...
    @property
    def timecode(self) -> Optional[Timecode]: ...
    @property
    def size(self) -> int: ...
    @property
    def data(self) -> memoryview: ...
    def samples(self) -> numpy.ndarray: ...

class Units(Iterator[Unit]):
    @property
    def key_unit(self) -> Optional[int]: ...
    @property
    def key_time(self) -> Optional[int]: ...
    @property
    def key_offset(self) -> Optional[int]: ...
    def __next__(self) -> Unit: ...
    def __iter__(self) -> "Units": ...
    def close(self) -> None: ...

class Stream:
    # The members of a stream's entry of File.info["streams"], as
    # mxfdemux info --json gives them; the tool may add more (__getattr__).
    def __init__(self, values: Dict[str, Any]) -> None: ...
    number: int
    codec_type: str
    stream_kind: int
    stream_kind_name: str
    stream_type: int
    stream_type_name: str
    duration: int
    frame_rate_code: int
    frame_rate_code_name: str
    picture_coding: int
    picture_coding_name: Optional[str]
    width: int
    height: int
    frame_height: int
    aspect_ratio: Tuple[int, int]
    frame_layout: int
    frame_layout_name: Optional[str]
    field_dominance: int
    field_dominance_name: Optional[str]
    bits_per_sample: int
    samples_per_second: int
    channels: int
    sample_count: int
    origin_offset: int
    order_key: int
    index_entry_count: int
    indexed_unit_count: int
    decoder_config_length: int
    track_id: int
    track_number: int
    track_name: Optional[str]
    material_track_id: int
    material_track_name: Optional[str]
    # Picture streams only (absent on others: use get()).
    colour_primaries: int
    colour_primaries_name: str
    transfer_characteristic: int
    transfer_characteristic_name: str
    matrix_coefficients: int
    matrix_coefficients_name: str
    component_depth: int
    horizontal_subsampling: int
    vertical_subsampling: int
    chroma_subsampling: Optional[str]
    bit_rate: int
    gop: Dict[str, Any]
    def __getattr__(self, name: str) -> Any: ...
    @property
    def _fields(self) -> Tuple[str, ...]: ...
    def _asdict(self) -> Dict[str, Any]: ...
    def get(self, name: str, default: Any = ...) -> Any: ...
    @property
    def is_picture(self) -> bool: ...
    @property
    def is_sound(self) -> bool: ...
    @property
    def frame_rate(self) -> Optional[fractions.Fraction]: ...

class DMSegment:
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

class DMTrack:
    track_id: int
    kind: int
    kind_name: str
    duration: int
    segments: Tuple[DMSegment, ...]

class DMFramework:
    id: str
    key: str
    length: int
    scheme_code: int
    scheme_code_name: str
    linked_plugin_id: str

class File:
    @property
    def name(self) -> str: ...
    @property
    def settings(self) -> Dict[str, Any]: ...
    @property
    def closed(self) -> bool: ...
    @property
    def info(self) -> Dict[str, Any]: ...
    @property
    def streams(self) -> List[Stream]: ...
    @property
    def duration(self) -> int: ...
    @property
    def start_timecode(self) -> Optional[Timecode]: ...
    @property
    def files(self) -> List[str]: ...
    @property
    def dm_tracks(self) -> List[DMTrack]: ...
    @property
    def dm_frameworks(self) -> List[DMFramework]: ...
    def framework_data(self, id: Union[str, bytes, DMFramework]) -> bytes: ...
    def decoder_config(self, stream: Union[int, Stream]) -> bytes: ...
    def units(
        self,
        streams: Optional[Sequence[Union[int, Stream]]] = ...,
        seek_unit: Optional[int] = ...,
        seek_time: Optional[Union[int, float, fractions.Fraction]] = ...,
        key_frame: Optional[str] = ...,
        pull: bool = ...,
        seek_offset: Optional[int] = ...,
    ) -> Units: ...
    def __iter__(self) -> Iterator[Unit]: ...
    def close(self) -> None: ...
    def __enter__(self) -> "File": ...
    def __exit__(self, *exc_info: Any) -> None: ...

def open(
    path: Union[str, bytes, os.PathLike],
    *,
    growing: bool = ...,
    open_timeout: int = ...,
    parse_timeout: int = ...,
    convert_units: bool = ...,
    keep_unit_header: bool = ...,
    scan_limit: int = ...,
    index_mode: int = ...,
    index_file: Optional[Union[str, bytes, os.PathLike]] = ...,
    index_version_policy: int = ...,
    open_external_files: bool = ...,
    buffer_size: int = ...,
    open_all_essence: bool = ...,
) -> File: ...
