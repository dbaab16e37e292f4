"""Held-out noisy/clean mixtures for the quality benchmark and the quality test,
and the small file format both C++ readers share.

A set is a directory with clean.f32 and noisy.f32 (little-endian float32 clips
back to back) and index.tsv: a "# rate N" line, then one line per clip:
label (noise type), dB, first sample, length and the mixture's SI-SDR as
computed here (the C++ reader checks its own against it). In a mixture the dB
is the SNR: speech sits at a fixed RMS and the noise is scaled to the SNR over
the whole clip. A set of speech alone (noisy.f32 the same as clean.f32) or of
noise alone (no clean.f32) gives the signal's level in dBFS (RMS over the
clip) instead, and "-" for the SI-SDR. Clips are drawn at 48 kHz and brought down to
16 kHz as separate speech and noise, then mixed again, so both rates hold the
same audio at the same SNR.

Any host script may import this (bench/quality on sys.path): si_sdr() is the
measure the C++ scorer uses, so figures made elsewhere compare with the table.
"""

import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "training"))

from nrvtrain import mixing  # noqa: E402

SPEECH_RMS = 0.05  # about -26 dBFS
STATIONARY_KINDS = ("white", "pink", "brown", "hum", "fan")
RATE = 48000
# Noise alone is fed at these levels (dBFS).
NOISE_LEVELS = (-45.0, -30.0)
# Speech that opens a stream: at this level, from its first sample within
# LOUD_BELOW_PEAK_DB of its peak.
ONSET_DBFS = -23.0
LOUD_BELOW_PEAK_DB = 30.0


class Clips:
    """A list of float32 clips in the shape the training mixer reads a corpus."""

    def __init__(self, clips, rate):
        self.clips, self.rate = clips, rate

    def __len__(self):
        return len(self.clips)

    def clip(self, i):
        return self.clips[i]

    def bandwidth(self, i):
        return self.rate / 2.0


def subset(corpus, ids):
    return Clips([corpus.clip(int(i)) for i in ids], corpus.rate)


def stationary_noise(rng, n, rate, kind):
    if kind in ("white", "pink", "brown"):
        return mixing.shaped_noise(rng, n, rate, {"white": 0.0, "pink": -3.0, "brown": -6.0}[kind])
    t = np.arange(n) / rate
    if kind == "hum":  # mains harmonics over a little hiss
        f0 = float(rng.choice([50.0, 60.0]))
        tone = sum(np.sin(2 * np.pi * h * f0 * t + rng.uniform(0, 2 * np.pi)) / h for h in range(1, 10))
        bed = mixing.shaped_noise(rng, n, rate, -3.0)
    else:  # fan: steady blade tones over rumble
        f0 = rng.uniform(80, 200)
        tone = sum(rng.uniform(0.2, 1.0) * np.sin(2 * np.pi * h * f0 * t) for h in range(1, 5))
        bed = 3.0 * mixing.shaped_noise(rng, n, rate, -6.0)
    return tone / mixing.rms(tone) + bed / mixing.rms(bed) * 0.3


def speech_track(pool, rng, n):
    """Utterances from the pool with short pauses, as the training mixer lays them."""
    mixer = mixing.Mixer(pool, pool, int(rng.integers(1 << 31)), False)
    return mixer._speech(n)


def recorded_noise(pool, rng, n):
    mixer = mixing.Mixer(pool, pool, int(rng.integers(1 << 31)), False)
    return mixer._recorded_noise(n)


def babble(pool, rng, n, talkers=5):
    return sum(speech_track(pool, rng, n) for _ in range(talkers))


def first_loud(x):
    """x from its first sample within LOUD_BELOW_PEAK_DB of its peak."""
    loud = np.abs(x) >= np.abs(x).max() * 10 ** (-LOUD_BELOW_PEAK_DB / 20)
    return x[int(np.argmax(loud)):]


def at_level(x, dbfs):
    return (x / max(mixing.rms(x), 1e-8) * 10 ** (dbfs / 20)).astype(np.float32)


def scaled(speech, noise, snr_db):
    """(noisy, clean) with the speech at SPEECH_RMS and the noise at the SNR."""
    clean = speech / max(mixing.rms(speech), 1e-8) * SPEECH_RMS
    noise = noise / max(mixing.rms(noise), 1e-8) * SPEECH_RMS / 10 ** (snr_db / 20)
    return (clean + noise).astype(np.float32), clean.astype(np.float32)


def downsampled(x, rate):
    from scipy.signal import resample_poly
    return resample_poly(x, rate, RATE) if rate != RATE else x


def si_sdr(estimate, reference):
    """Scale-invariant SDR in dB of two equally long, already aligned signals (means removed)."""
    e = np.asarray(estimate, np.float64) - np.mean(estimate)
    r = np.asarray(reference, np.float64) - np.mean(reference)
    target = r * (np.dot(e, r) / max(np.dot(r, r), 1e-20))
    return 10 * np.log10(max(np.dot(target, target), 1e-20) / max(np.dot(e - target, e - target), 1e-20))


class SetWriter:
    """Collects (label, dB, speech, noise) at 48 kHz and writes one set per rate.
    Speech and noise are mixed at dB SNR; speech alone (noise None) or noise
    alone (speech None) is set to dB dBFS."""

    def __init__(self):
        self.items = []

    def add(self, label, db, speech, noise):
        self.items.append((label, db, speech, noise))

    def write(self, directory, rates):
        speech_kinds = {speech is not None for _, _, speech, _ in self.items}
        if len(speech_kinds) != 1:
            raise ValueError("a set holds speech in every clip or in none")
        with_speech = speech_kinds.pop()
        for rate in rates:
            out = os.path.join(directory, str(rate))
            os.makedirs(out, exist_ok=True)
            start, lines = 0, [f"# rate {rate}"]
            fc = open(os.path.join(out, "clean.f32"), "wb") if with_speech else None
            with open(os.path.join(out, "noisy.f32"), "wb") as fn:
                for label, db, speech, noise in self.items:
                    if speech is None:
                        noisy, clean = at_level(downsampled(noise, rate), db), None
                    elif noise is None:
                        noisy = clean = at_level(downsampled(speech, rate), db)
                    else:
                        noisy, clean = scaled(downsampled(speech, rate), downsampled(noise, rate), db)
                    noisy.astype("<f4").tofile(fn)
                    if fc:
                        clean.astype("<f4").tofile(fc)
                    score = "-" if speech is None or noise is None else f"{si_sdr(noisy, clean):.4f}"
                    lines.append(f"{label}\t{db:g}\t{start}\t{noisy.size}\t{score}")
                    start += noisy.size
            if fc:
                fc.close()
            elif os.path.exists(os.path.join(out, "clean.f32")):
                os.remove(os.path.join(out, "clean.f32"))
            # The index last, so a set with an index is a complete set.
            with open(os.path.join(out, "index.tsv"), "w") as f:
                f.write("\n".join(lines) + "\n")
