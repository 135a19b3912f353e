"""Reads a file N times, in N threads each with a File of its own or one
after the other, as a whole-process benchmark of the released interpreter
lock (see python/README.md):

    python3 python/bench/read_in_threads.py FILE N threads|sequential
"""

import sys
import threading

import vx_demux_mxf


def read(path):
    with vx_demux_mxf.open(path) as f:
        for unit in f.units():
            len(unit.data)


def main(path, count, parallel):
    if not parallel:
        for _ in range(count):
            read(path)
        return
    threads = [threading.Thread(target=read, args=(path,)) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3] == "threads")
