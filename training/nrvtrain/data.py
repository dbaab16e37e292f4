"""Training and validation audio: which Debian packages, which files, and the
decoded cache they are read from.

Decoding ogg is the slow part, so every source is decoded once, down-mixed,
resampled to each model rate and stored as int16 with an index of clips. The
cache lives outside the repository (NRV_DATA_DIR, default
~/.cache/norvane-training).

Lithuanian speech and one noise file in ten (by a hash of its path) are the
validation split: never trained on, used for validation and for the held-out
quality benchmark.
"""

import glob
import hashlib
import os
from dataclasses import dataclass

import numpy as np

RATES = (16000, 48000)
VALID_LANGUAGE = "lt"

SPEECH_PACKAGES = [
    "tuxpaint-stamps-default", "klettres-data", "hedgewars-data",
    "fillets-ng-data", "fillets-ng-data-nl", "festvox-ru",
]
NOISE_PACKAGES = [
    "wesnoth-1.16-music", "supertuxkart-data", "colobot-common-sounds", "freedroidrpg-data",
    "hydrogen-drumkits", "sonic-pi-samples", "hedgewars-data",
]
TUXPAINT_LANGUAGES = ["fr", "ru", "ro", "ca", "bg", "es", "be", "lt", "nl"]
AUDIO = (".ogg", ".wav", ".flac")


def cache_dir():
    return os.environ.get("NRV_DATA_DIR", os.path.expanduser("~/.cache/norvane-training"))


@dataclass
class Source:
    path: str
    kind: str       # "speech" or "noise"
    group: str      # package or corpus the file came from
    split: str      # "train" or "valid"


def _hashed_valid(path):
    return int(hashlib.sha1(path.encode()).hexdigest(), 16) % 10 == 0


def _files(pattern):
    return sorted(p for p in glob.glob(pattern, recursive=True) if p.lower().endswith(AUDIO))


def speech_sources():
    out = []
    for lang in TUXPAINT_LANGUAGES:
        split = "valid" if lang == VALID_LANGUAGE else "train"
        for p in _files(f"/usr/share/tuxpaint/stamps/**/*_desc_{lang}.ogg"):
            out.append(Source(p, "speech", "tuxpaint-stamps-default", split))
    for p in _files("/usr/share/klettres/**/*"):
        lang = p.split("/")[4]
        out.append(Source(p, "speech", "klettres-data", "valid" if lang == VALID_LANGUAGE else "train"))
    for p in _files("/usr/share/games/hedgewars/Data/Sounds/voices/**/*"):
        out.append(Source(p, "speech", "hedgewars-data", "train"))
    for p in _files("/usr/share/games/fillets-ng/sound/**/*"):
        lang = p.split("/")[-2]
        if lang == "en":
            out.append(Source(p, "speech", "fillets-ng-data", "train"))
        elif lang == "nl":
            out.append(Source(p, "speech", "fillets-ng-data-nl", "train"))
    for p in _files("/usr/share/festival/voices/russian/**/*"):
        out.append(Source(p, "speech", "festvox-ru", "train"))
    return out


def noise_sources():
    roots = {
        "wesnoth-1.16-music": "/usr/share/games/wesnoth/1.16/data/core/music",
        "supertuxkart-data": "/usr/share/games/supertuxkart/data",
        "colobot-common-sounds": "/usr/share/games/colobot",
        "freedroidrpg-data": "/usr/share/freedroidrpg",
        "hydrogen-drumkits": "/usr/share/hydrogen/data/drumkits",
        "sonic-pi-samples": "/usr/share/sonic-pi",
    }
    out = []
    for group, root in roots.items():
        for p in _files(f"{root}/**/*"):
            out.append(Source(p, "noise", group, "valid" if _hashed_valid(p) else "train"))
    for p in _files("/usr/share/games/hedgewars/Data/Sounds/**/*"):
        if "/voices/" in p:
            continue
        out.append(Source(p, "noise", "hedgewars-data", "valid" if _hashed_valid(p) else "train"))
    return out


class Corpus:
    """One cached set of clips: int16 samples back to back and an index of
    (start, length, bandwidth in Hz)."""

    def __init__(self, rate, split, kind):
        base = os.path.join(cache_dir(), str(rate), f"{split}_{kind}")
        self.samples = np.load(base + ".npy", mmap_mode="r")
        self.index = np.load(base + "_index.npy")
        self.names = open(base + "_names.txt").read().splitlines()
        self.rate = rate

    def __len__(self):
        return len(self.index)

    def clip(self, i):
        start, length, _ = self.index[i]
        return np.asarray(self.samples[start:start + length], dtype=np.float32) / 32768.0

    def bandwidth(self, i):
        return float(self.index[i][2])

    def hours(self):
        return float(self.index[:, 1].sum()) / self.rate / 3600.0
