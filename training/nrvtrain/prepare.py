"""Decodes the training and validation audio once into the cache.

    /usr/bin/python3 -m nrvtrain.prepare [--jobs N]
"""

import argparse
import os
import sys
from multiprocessing import Pool

import numpy as np
import soundfile as sf
from scipy.signal import resample_poly

from . import data, g722, synthetic_speech


def read(path):
    """(mono float32, rate) of any cached source."""
    if path.endswith(".g722"):
        with open(path, "rb") as f:
            return g722.decode(f.read()).astype(np.float32) / 32768.0, g722.RATE
    audio, rate = sf.read(data.open_audio(path), dtype="float32", always_2d=True)
    return audio.mean(axis=1), rate


def decode(source):
    """Mono int16 at every model rate, with the clip's real bandwidth (its
    file's Nyquist frequency), or None for a file that cannot be read. A
    synthetic voice counts as whole: it sounds like that at any rate, and the
    full-band models must keep it too."""
    try:
        mono, rate = read(source.path)
    except Exception:  # a damaged file is skipped, not fatal
        return None
    if mono.size < rate // 10 or not np.isfinite(mono).all():
        return None
    out = {}
    for target in data.RATES:
        g = np.gcd(rate, target)
        y = resample_poly(mono, target // g, rate // g).astype(np.float32) if rate != target else mono
        peak = np.abs(y).max()
        if peak > 1.0:
            y = y / peak
        out[target] = np.round(y * 32767.0).astype(np.int16)
    whole = source.group == "espeak-ng"
    return out, (data.RATES[-1] if whole else min(rate, data.RATES[-1])) / 2.0


def write(rate, split, kind, items):
    base = os.path.join(data.cache_dir(), str(rate), f"{split}_{kind}")
    os.makedirs(os.path.dirname(base), exist_ok=True)
    samples = np.concatenate([a for _, a, _ in items]) if items else np.zeros(0, np.int16)
    index, start = [], 0
    for _, a, bw in items:
        index.append((start, a.size, int(bw)))
        start += a.size
    _write_whole(base + ".npy", lambda f: np.save(f, samples))
    _write_whole(base + "_index.npy", lambda f: np.save(f, np.array(index, dtype=np.int64).reshape(-1, 3)))
    names = "\n".join(f"{group}\t{path}" for (group, path), _, _ in items) + "\n"
    _write_whole(base + "_names.txt", lambda f: f.write(names.encode()))


def _write_whole(path, write):
    """Writes beside `path`, then renames over it: a running training keeps
    reading the samples it has mapped."""
    with open(path + ".tmp", "wb") as f:
        write(f)
    os.replace(path + ".tmp", path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args(argv)
    synthetic_speech.generate(data.synthetic_speech_dir(), args.jobs)
    sources = data.speech_sources() + data.noise_sources()
    with Pool(args.jobs) as pool:
        decoded = pool.map(decode, sources, chunksize=8)
    for rate in data.RATES:
        for split in ("train", "valid"):
            for kind in ("speech", "noise"):
                items = [((s.group, s.path), d[0][rate], d[1]) for s, d in zip(sources, decoded)
                         if d is not None and s.split == split and s.kind == kind]
                write(rate, split, kind, items)
                hours = sum(a.size for _, a, _ in items) / rate / 3600
                print(f"{rate} Hz {split} {kind}: {len(items)} clips, {hours:.2f} h")


if __name__ == "__main__":
    main(sys.argv[1:])
