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
import io
import os
import zipfile
from dataclasses import dataclass

import numpy as np

RATES = (16000, 48000)
VALID_LANGUAGE = "lt"

SPEECH_PACKAGES = [
    "tuxpaint-stamps-default", "klettres-data", "hedgewars-data",
    "fillets-ng-data", "fillets-ng-data-nl", "festvox-ru",
    "ktuberling-data", "gcin-voice", "kajongg", "qabcs-data", "espeak-ng",
    "asterisk-core-sounds-g722",
]
NOISE_PACKAGES = [
    "wesnoth-1.16-music", "supertuxkart-data", "colobot-common-sounds", "freedroidrpg-data",
    "hydrogen-drumkits", "sonic-pi-samples", "hedgewars-data",
    "0ad-data", "redeclipse-data", "bucklespring-data", "qabcs-data", "tuxpaint-stamps-default",
    "warzone2100-music",
]
# The first speech and noise packages: the validation mixtures and the quality
# benchmark's mixture table draw only from these, so they stay comparable as
# sources are added.
ORIGINAL_SPEECH_GROUPS = SPEECH_PACKAGES[:6]
ORIGINAL_NOISE_GROUPS = NOISE_PACKAGES[:7]
# "" is English; Greek and Danish stay unheard for independent evaluation.
TUXPAINT_LANGUAGES = ["fr", "ru", "ro", "ca", "bg", "es", "be", "lt", "nl", "", "ml", "pt_BR"]
# Serbian comes four times over (scripts and variants of the same recordings).
KTUBERLING_SKIP = {"el", "da", "sr@ijekavian", "sr@ijekavianlatin", "sr@latin"}
AUDIO = (".ogg", ".wav", ".flac", ".opus", ".g722")
# Kajongg is unpacked from its .deb, not installed: installing it pulls in a desktop.
KAJONGG_ROOT = "/opt/kajongg/usr/share/kajongg/voices"
ZERO_AD_ARCHIVE = "/usr/share/games/0ad/mods/public/public.zip"
# Ambience, animals, work and impacts; voices and music are not taken.
ZERO_AD_FOLDERS = ("audio/ambient/", "audio/actor/fauna/", "audio/actor/gate/", "audio/actor/mounted/",
                   "audio/actor/ship/", "audio/actor/singlesteps/", "audio/resource/", "audio/attack/")
ARCHIVE_SEPARATOR = "!"
# Telephone prompts of the en, es, fr, it and ru packages, raw G.722 at 16 kHz.
ASTERISK_SOUNDS = "/usr/share/asterisk/sounds"


def cache_dir():
    return os.environ.get("NRV_DATA_DIR", os.path.expanduser("~/.cache/norvane-training"))


@dataclass
class Source:
    path: str
    kind: str       # "speech" or "noise"
    group: str      # package or corpus the file came from
    split: str      # "train" or "valid"


# Speech inside the noise packages: hedgewars' team voices, tuxpaint's stamp
# descriptions and the spoken letters and numbers among its stamp sounds, Tux's
# remarks in freedroidrpg and a villain's lines in supertuxkart. Taught as
# noise, they would teach the models to remove speech.
SPOKEN_IN_NOISE = ("/Sounds/voices/", "_desc", "/stamps/symbols/alphabets/", "/stamps/symbols/math/",
                   "/tux_ingame_comments/", "_speech.")


def _is_noise(path):
    return not any(part in path for part in SPOKEN_IN_NOISE)


def _hashed_valid(path):
    return int(hashlib.sha1(path.encode()).hexdigest(), 16) % 10 == 0


def _files(pattern):
    return sorted(p for p in glob.glob(pattern, recursive=True) if p.lower().endswith(AUDIO))


def speech_sources():
    out = []
    for lang in TUXPAINT_LANGUAGES:
        split = "valid" if lang == VALID_LANGUAGE else "train"
        suffix = f"_{lang}" if lang else ""
        for p in _files(f"/usr/share/tuxpaint/stamps/**/*_desc{suffix}.ogg"):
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
    for p in _files("/usr/share/ktuberling/sounds/**/*"):
        lang = p.split("/")[5]
        if lang not in KTUBERLING_SKIP:
            out.append(Source(p, "speech", "ktuberling-data", "valid" if lang == VALID_LANGUAGE else "train"))
    for p in _files("/usr/share/gcin-voice/**/*"):
        out.append(Source(p, "speech", "gcin-voice", "train"))
    for p in _files(f"{KAJONGG_ROOT}/**/*"):
        out.append(Source(p, "speech", "kajongg", "train"))
    for p in _files("/usr/share/qabcs/abcs/*/sounds/**/*"):
        if p.split("/")[5] != "all":
            out.append(Source(p, "speech", "qabcs-data", "train"))
    for p in _files(os.path.join(synthetic_speech_dir(), "*")):
        out.append(Source(p, "speech", "espeak-ng", "train"))
    for p in _files(f"{ASTERISK_SOUNDS}/**/*"):
        out.append(Source(p, "speech", "asterisk-core-sounds-g722", "train"))
    return out


def synthetic_speech_dir():
    """Where nrvtrain.prepare writes the synthetic voices (nrvtrain/synthetic_speech.py)."""
    return os.path.join(cache_dir(), "espeak-ng")


def noise_sources():
    roots = {
        "wesnoth-1.16-music": "/usr/share/games/wesnoth/1.16/data/core/music",
        "supertuxkart-data": "/usr/share/games/supertuxkart/data",
        "colobot-common-sounds": "/usr/share/games/colobot",
        "freedroidrpg-data": "/usr/share/freedroidrpg",
        "hydrogen-drumkits": "/usr/share/hydrogen/data/drumkits",
        "sonic-pi-samples": "/usr/share/sonic-pi",
        "hedgewars-data": "/usr/share/games/hedgewars/Data/Sounds",
    }
    groups = {group: _files(f"{root}/**/*") for group, root in roots.items()}
    groups.update({
        "redeclipse-data": [p for p in _files("/usr/share/games/redeclipse/data/sounds/**/*")
                            if p.split("/")[7] in ("ambience", "sfx", "weapons")],
        "bucklespring-data": _files("/usr/share/buckle/wav/*"),
        "qabcs-data": _files("/usr/share/qabcs/abcs/all/noises/*"),
        "tuxpaint-stamps-default": _files("/usr/share/tuxpaint/stamps/**/*"),
        "warzone2100-music": _files("/usr/share/games/warzone2100/music/**/*"),
        "0ad-data": _archive_members(ZERO_AD_ARCHIVE, ZERO_AD_FOLDERS),
    })
    return [Source(p, "noise", group, "valid" if _hashed_valid(p) else "train")
            for group, paths in groups.items() for p in paths if _is_noise(p)]


def _archive_members(archive, folders):
    """Audio files inside a zip archive, named archive!member."""
    if not os.path.exists(archive):
        return []
    with zipfile.ZipFile(archive) as z:
        return sorted(f"{archive}{ARCHIVE_SEPARATOR}{m}" for m in z.namelist()
                      if m.startswith(folders) and m.lower().endswith(AUDIO))


def open_audio(path):
    """A path or archive!member, as something soundfile reads."""
    if ARCHIVE_SEPARATOR in path and path.split(ARCHIVE_SEPARATOR)[0].endswith(".zip"):
        archive, member = path.split(ARCHIVE_SEPARATOR, 1)
        with zipfile.ZipFile(archive) as z:
            return io.BytesIO(z.read(member))
    return path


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

    def groups(self):
        return [line.split("\t", 1)[0] for line in self.names]


class GroupView:
    """The clips of a corpus that come from the given groups, read like a corpus."""

    def __init__(self, corpus, groups):
        self.corpus, self.rate = corpus, corpus.rate
        self.ids = [i for i, g in enumerate(corpus.groups()) if g in groups]

    def __len__(self):
        return len(self.ids)

    def clip(self, i):
        return self.corpus.clip(self.ids[i])

    def bandwidth(self, i):
        return self.corpus.bandwidth(self.ids[i])
