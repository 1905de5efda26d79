"""Writes the seed corpora of the fuzz targets.

    make_corpora.py --make-tables BUILD/bin/make_tables --out DIR

For each target NAME: DIR/NAME/seed (the seeds, replaced on every run),
DIR/NAME/new (what fuzzing runs add; kept) and DIR/../findings (crash
inputs). Field and observation seeds come from table sets and observations
that make_tables writes, in its several spellings, with hand-written edge
cases; the other seeds are hand-written in the input layout of each target
(see the comment at the top of tests/fuzz/fuzz_NAME.cpp).
"""

import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile

# The plain spelling (with an observation) and every spelling mixed.
SPELLINGS = [["--observation"], ["--all-forms"]]


def write_seeds(out, name, seeds):
    seed_dir = os.path.join(out, name, "seed")
    shutil.rmtree(seed_dir, ignore_errors=True)
    os.makedirs(seed_dir)
    os.makedirs(os.path.join(out, name, "new"), exist_ok=True)
    for s in seeds:
        with open(os.path.join(seed_dir, hashlib.sha1(s).hexdigest()), "wb") as f:
            f.write(s)


def table_sets(make_tables, work):
    """Small-mode file 1 of each spelling, and the observation, as bytes."""
    files = []
    for k, options in enumerate(SPELLINGS):
        d = os.path.join(work, "tables%d" % k)
        subprocess.run([make_tables, d] + options, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(d, "small_v1c1.dat.v6"), "rb") as f:
            files.append(f.read())
    with open(os.path.join(work, "tables0", "ocean_input.csv"), "rb") as f:
        observation = f.read().split(b"\n", 1)[1]
    return files, observation


def field_header(first, width, decimals, fill, row):
    return bytes([(first - 1) % 96, width % 40, decimals % 13, fill | row << 3])


# (first column, width, decimals, row shape) of the fields the reader reads:
# single values, the flux rows, the azimuth records and the azimuth integer.
FIELDS = [(32, 6, 4, 1), (70, 6, 4, 1), (26, 12, 4, 1), (12, 6, 1, 1), (10, 10, 3, 0), (10, 10, 3, 1),
          (6, 10, 3, 0), (6, 22, 3, 2), (1, 4, 0, 3)]

FIELD_TEXTS = [b"1.25-3", b"  -0", b"1E", b"1E+", b"+", b".", b"E5", b"1.2.3", b"0" * 130 + b"1",
               b"9" * 60 + b"E-99999999999", b"1e38", b"3.4028236e38", b"1.4e-45", b"7.0e-46", b"-2147483648",
               b"2147483648", b"12\t3", b"1\x002", b"  123456789012", b"1d-3", b"-.5D+2", b"00000000.1"]


def field_seeds(tables):
    seeds = set()
    for text in tables:
        lines = text.split(b"\n")
        for i in range(0, min(len(lines), 4000), 157):
            line = lines[i].rstrip(b"\r")
            for first, width, decimals, row in FIELDS:
                seeds.add(field_header(first, width, decimals, i % 8, row) + line)
    for t in FIELD_TEXTS:
        for fill in range(8):
            seeds.add(field_header(1, len(t) + 2, 4, fill, fill) + b" " + t)
    seeds.add(field_header(1, 10, 3, 0, 3))  # an empty line
    return sorted(seeds)


def table_seeds():
    seeds = []
    for big in range(2):
        for spelling in range(4):
            b0 = big | spelling << 1
            seeds.append(bytes([b0]) + struct.pack("<I", 0))  # the whole file
            for frac in (0.0001, 0.01, 0.3, 0.999):
                at = struct.pack("<I", int(frac * 2 ** 32))
                seeds.append(bytes([b0 | 2 << 3]) + at)  # cut at a line end
                seeds.append(bytes([b0 | 2 << 3]) + at + b"  1.2")  # cut within a line
    for patch in (b"x", b"\x00", b"\r", b"-", b"9999999999", b"\t", b"1e99", b".", b"\n"):
        for frac in (0.00002, 0.0003, 0.5):
            seeds.append(bytes([0]) + struct.pack("<I", int(frac * 2 ** 32)) + patch)
            seeds.append(bytes([1 << 3]) + struct.pack("<I", int(frac * 2 ** 32)) + patch)
    seeds.append(bytes([3 << 3]) + struct.pack("<I", int(0.001 * 2 ** 32)) + b"\x05")
    return seeds


OBSERVATION_TEXTS = [
    b"35.5, 30.0, 12.25, 0.0, 3.0, 4.0, 0.1, 0.07, 0.04, 0.02, 0.015, 0.012, 0.011\n",
    b"35.5 30.0 12.25 0.0 3.0 4.0\r\n0.1 0.07 0.04\t0.02 0.015 0.012 0.011\r\n",
    b"1,,3;4 , 5,\n6 7 8 9 10 11 12 13 14\n",
    b"1 2 3 / 4 5\n",
    b"1.25-3 2D2 -.5e+1 +4. 5E-50 6e50 7 8 9 10 11 12 13",
    b"1 2 3 x4 5 6 7 8 9 10 11 12 13\n",
    b"1 2 3\n",
    b",,,,,,,,,,,,,\n",
    b"1" * 200 + b" 2 3 4 5 6 7 8 9 10 11 12 13\n",
]


def observation_seeds(observations):
    seeds = []
    for text in OBSERVATION_TEXTS + observations:
        for boundary in (0, 1, 7, 40, 300):
            seeds.append(bytes([12]) + struct.pack("<H", boundary) + text)
    seeds.append(bytes([2, 0, 0]) + b"1")
    return seeds


BATCH_TEXTS = [
    b"header\n" + b"35.5, 30.0, 12.25, 0.0, 3.0, 4.0, 0.1, 0.07, 0.04, 0.02, 0.015, 0.012, 0.011\n" * 3,
    b"header\r\n\r\n \t\r\n1 2 3 4 5 6 7 8 9 10 11 12 13\r\n\n1 2 3 4 5 6 7 8 9 10 11 12 13",
    b"1 2 3 4 5 6 7 8 9 10 11 12 13\n1 2 3 4 5 6 7 8 9 10 11 12\n",
    b"h\n1 2 3 / 4\n1,,3,4,5,6,7,8,9,10,11,12,13\n1 2 3 4 5 6 7 8 9 10 11 12 x\n",
    b"\n\n\n",
    b"h\n" + b"9" * 300 + b"\n",
]


def batch_seeds():
    return [bytes(header) + text for text in BATCH_TEXTS for header in ([1, 2, 3, 4, 0], [96, 5, 40, 7, 3])]


def result_seeds():
    typical = [35.5, 12.25, 100.0, 130.3, 0.3512, 0.25, 0.2, 0.125, 0.0625, 0.05, 0.04, 0.6, 2.5]
    awkward = [0.125, 0.375, -0.001, -0.0, 1e-45, 3.4e38, 99999.0, 0.00005, 1234.5678, -99.995, 0.5, 1.5, 2.5]
    ints = [[2, 3, 0, 1], [-9, 12, -117, 2147483647]]
    seeds = []
    for wd in ((7, 2), (7, 4), (0, 0), (63, 80), (3, 1), (20, 89)):
        for floats, n in ((typical, ints[0]), (awkward, ints[1])):
            seeds.append(bytes(wd) + struct.pack("<13f4i", *floats, *n))
    seeds.append(bytes([7, 2]) + struct.pack("<13I", *([0x7FC00000, 0x7F800000, 0xFF800000, 1] * 4)[:13]))
    return seeds


def retrieval_seeds():
    seeds = [bytes(13)]
    for k in range(13):
        for special in range(0, 26, 5):
            s = bytearray(13)
            s[k] = 1 | special << 2
            seeds.append(bytes(s))
        s = bytearray(13)
        s[k] = 3 | 30 << 2  # scaled
        seeds.append(bytes(s))
    seeds.append(bytes([2] * 13) + struct.pack("<13f", *[float(i) for i in range(13)]))
    return seeds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--make-tables", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(os.path.join(args.out, "..", "findings"), exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        tables, simulated = table_sets(args.make_tables, work)
    write_seeds(args.out, "field", field_seeds(tables))
    write_seeds(args.out, "tables", table_seeds())
    write_seeds(args.out, "observation", observation_seeds([simulated]))
    write_seeds(args.out, "batch_lines", batch_seeds())
    write_seeds(args.out, "result_format", result_seeds())
    write_seeds(args.out, "retrieval", retrieval_seeds())


if __name__ == "__main__":
    main()
