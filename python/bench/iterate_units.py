"""Reads every unit of a file with its bytes, as a whole-process benchmark
against `mxfdemux packets --csv` on the same file (see python/README.md):

    python3 python/bench/iterate_units.py FILE [--pull]

Prints the number of units and of bytes.
"""

import sys

import vx_demux_mxf


def main(path, pull):
    units = 0
    size = 0
    with vx_demux_mxf.open(path) as f:
        for unit in f.units(pull=pull):
            units += 1
            size += len(unit.data)
    print(units, size)


if __name__ == "__main__":
    main(sys.argv[1], "--pull" in sys.argv[2:])
