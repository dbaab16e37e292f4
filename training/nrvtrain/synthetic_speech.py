"""Synthetic voices as training speech, so that a synthesiser's voice is kept
like any other: espeak-ng reads the stamp descriptions of tuxpaint in many
languages, in many voice variants, pitches and speeds.

The languages and variants of the quality benchmark's synthetic voices are
never used here (nor the held-out Lithuanian, Greek and Danish), so those stay
an independent test.
"""

import glob
import os
import subprocess
from multiprocessing import Pool

import numpy as np

# Tuxpaint locale -> espeak-ng voice.
LANGUAGES = {
    "it": "it", "pt": "pt", "pt_BR": "pt-br", "nl": "nl", "pl": "pl", "ru": "ru", "cs": "cs", "sk": "sk",
    "sv": "sv", "hu": "hu", "tr": "tr", "ro": "ro", "fi": "fi", "ca": "ca", "bg": "bg", "sl": "sl",
    "hr": "hr", "eu": "eu", "id": "id", "uk": "uk", "is": "is", "eo": "eo", "af": "af",
    "nb": "nb", "lv": "lv", "vi": "vi", "hi": "hi", "ka": "ka", "sq": "sq", "ga": "ga", "cy": "cy",
}
VARIANTS = ["", "m1", "m2", "m4", "m5", "m6", "f1", "f4", "f5", "klatt", "klatt2", "klatt3",
            "Andy", "Annie", "anika", "belinda", "boris", "david", "edward", "grandma", "grandpa",
            "john", "linda", "max", "michel", "norbert", "paul", "steph", "whisper", "croak"]
UTTERANCES = 2400


def _texts():
    """locale -> list of description sentences."""
    out = {}
    for path in glob.glob("/usr/share/tuxpaint/stamps/**/*.txt", recursive=True):
        try:
            lines = open(path, encoding="utf-8", errors="ignore").read().splitlines()
        except OSError:
            continue
        for line in lines:
            locale, sep, text = line.partition(".utf8=")
            if sep and locale in LANGUAGES and text.strip():
                out.setdefault(locale, []).append(text.strip())
    return out


def _speak(job):
    path, voice, pitch, speed, text = job
    if os.path.exists(path):
        return
    # Arguments go as a list, never through a shell: the texts are data.
    subprocess.run(["espeak-ng", "-v", voice, "-p", str(pitch), "-s", str(speed), "-w", path, "--", text],
                   check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def generate(directory, jobs, seed=7):
    """Writes the synthetic utterances as WAV files once; returns their paths."""
    os.makedirs(directory, exist_ok=True)
    texts = _texts()
    if not texts or not _have_espeak():
        return []
    rng = np.random.default_rng(seed)
    locales = sorted(texts)
    work = []
    for i in range(UTTERANCES):
        locale = locales[int(rng.integers(0, len(locales)))]
        sentences = texts[locale]
        text = " ".join(sentences[int(rng.integers(0, len(sentences)))] for _ in range(int(rng.integers(1, 4))))
        variant = VARIANTS[int(rng.integers(0, len(VARIANTS)))]
        voice = LANGUAGES[locale] + (f"+{variant}" if variant else "")
        work.append((os.path.join(directory, f"{i:05d}.wav"), voice, int(rng.integers(15, 90)),
                     int(rng.integers(110, 230)), text))
    with Pool(jobs) as pool:
        pool.map(_speak, work, chunksize=16)
    return sorted(p for p, *_ in work if os.path.exists(p))


def _have_espeak():
    try:
        return subprocess.run(["espeak-ng", "--version"], stdout=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False
