"""The demo's audio: a noisy recording made from Debian packages, the
measures it is judged by, and the example host's output read back.

Speech is Tux Paint's French stamp descriptions (tuxpaint-stamps-default);
the real noise is SuperTuxKart's river recording (supertuxkart-data), the
synthetic ones a fan's blade tones over rumble, and pink noise.
"""

import glob
import os
import re
import subprocess
import sys

import numpy as np
import soundfile as sf
from scipy import signal

# SI-SDR and the synthetic noises are the quality benchmark's, so the figures compare.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench", "quality"))
import mixtures  # noqa: E402
from nrvtrain import mixing  # noqa: E402

RATE = 48000
FRAME = RATE // 100  # the host's 10 ms call
SPEECH_GLOB = "/usr/share/tuxpaint/stamps/**/*_desc_fr.ogg"
RIVER = "/usr/share/games/supertuxkart/data/sfx/river_loop.ogg"


def read_mono(path, rate=RATE):
    audio, file_rate = sf.read(path, dtype="float64", always_2d=True)
    mono = audio.mean(axis=1)
    if file_rate != rate:
        g = np.gcd(rate, file_rate)
        mono = signal.resample_poly(mono, rate // g, file_rate // g)
    return mono


def trim_silence(x, floor_db=-40.0):
    """Drops leading and trailing 10 ms frames more than floor_db below the loudest."""
    frames = frame_energy(x)
    loud = np.flatnonzero(frames > frames.max() * 10 ** (floor_db / 10))
    x = x[loud[0] * FRAME:(loud[-1] + 1) * FRAME].copy()
    fade = np.linspace(0.0, 1.0, FRAME)  # no click where the cut falls
    x[:FRAME] *= fade
    x[-FRAME:] *= fade[::-1]
    return x


def frame_energy(x, frame=FRAME):
    n = len(x) // frame
    return np.square(x[:n * frame].reshape(n, frame)).sum(axis=1)


def speech(seconds, rng):
    """Spoken descriptions back to back with short pauses, the same every run."""
    paths = sorted(glob.glob(SPEECH_GLOB, recursive=True))
    if not paths:
        raise SystemExit("no speech found: install tuxpaint-stamps-default (scripts/setup.sh)")
    out = [np.zeros(int(0.6 * RATE))]
    used = []
    length = len(out[0])
    for i in rng.permutation(len(paths)):
        clip = trim_silence(read_mono(paths[i]))
        if not 0.8 <= len(clip) / RATE <= 2.0:
            continue
        pause = np.zeros(int(rng.uniform(0.35, 0.8) * RATE))
        if length + len(clip) + int(0.4 * RATE) > seconds * RATE:
            continue
        out += [clip, pause]
        used.append(paths[i])
        length += len(clip) + len(pause)
        if length > (seconds - 1.4) * RATE:
            break
    x = np.concatenate(out)
    x = np.pad(x, (0, int(seconds * RATE) - len(x)))
    return x / np.max(np.abs(x)) * 0.3, used


def noise(n, rng):
    """Stereo: the river at two points of its loop, one fan heard in both
    channels, and pink noise of each channel's own."""
    river = read_mono(RIVER)
    fan = mixtures.stationary_noise(rng, n, RATE, "fan")
    channels = []
    for offset, fan_gain in ((0, 0.6), (len(river) // 3, 0.5)):
        r = np.tile(np.roll(river, -offset), n // len(river) + 1)[:n]
        pink = mixing.shaped_noise(rng, n, RATE, -3.0)
        channels.append(r / np.std(r) + fan_gain * fan / np.std(fan) + 0.8 * pink / np.std(pink))
    return np.stack(channels, axis=1)


def recording(seconds=10.0, snr_db=5.0, seed=11):
    """(clean, noisy, speech files): stereo at RATE, noise scaled to snr_db over the whole file."""
    rng = np.random.default_rng(seed)
    s, used = speech(seconds, rng)
    clean = np.stack([s, s], axis=1)  # a talker in the centre, noise from all around
    n = noise(len(s), rng)
    n *= np.sqrt(np.sum(clean ** 2) / np.sum(n ** 2) / 10 ** (snr_db / 10))
    noisy = clean + n
    peak = np.max(np.abs(noisy))
    if peak > 0.99:
        clean, noisy = clean * 0.99 / peak, noisy * 0.99 / peak
    return clean, noisy, used


def mono(x):
    return x.mean(axis=1) if x.ndim == 2 else x


def si_sdr(reference, estimate):
    """Over all channels."""
    return mixtures.si_sdr(estimate.ravel(), reference.ravel())


def snr(reference, estimate):
    reference, estimate = reference.ravel(), estimate.ravel()
    return 10 * np.log10(np.sum(reference ** 2) / np.sum((estimate - reference) ** 2))


def latency(reference, delayed, longest=RATE // 4):
    """The delay in samples (0..longest) at which delayed best matches reference."""
    n = len(reference) + len(delayed)
    size = 1 << (n - 1).bit_length()
    xc = np.fft.irfft(np.fft.rfft(delayed, size) * np.conj(np.fft.rfft(reference, size)), size)
    return int(np.argmax(xc[:longest + 1]))


def align(output, delay, length):
    """The output advanced by the delay, zero-padded to length."""
    out = output[delay:delay + length]
    return np.pad(out, [(0, length - len(out))] + [(0, 0)] * (out.ndim - 1))


def speech_truth(clean, floor_db=-35.0, bridge=5):
    """Per 10 ms frame: clean speech within floor_db of its loudest frame, with
    gaps of up to `bridge` frames inside a phrase counted as speech."""
    e = frame_energy(mono(clean))
    active = e > e.max() * 10 ** (floor_db / 10)
    loud = np.flatnonzero(active)
    for a, b in zip(loud[:-1], loud[1:]):
        if 1 < b - a <= bridge + 1:
            active[a + 1:b] = True
    return active


SEGMENT = re.compile(r"^\s+([0-9.]+) s -\s+([0-9.]+) s$", re.M)
SUMMARY = re.compile(r"summary: (\d+) frames, ([0-9.]+) s of audio, ([0-9.]+) s taken, real-time factor ([0-9.]+)")


def run_host(host, model, sensitivity, source, target):
    """Enhances source into target; returns (speech segments in seconds, summary)."""
    out = subprocess.run([host, "--model", model, "--vad-sensitivity", str(sensitivity), source, target],
                         check=True, capture_output=True, text=True).stdout
    summary = SUMMARY.search(out)
    if summary is None:
        raise RuntimeError("no summary line from the host:\n" + out)
    segments = [(float(a), float(b)) for a, b in SEGMENT.findall(out)]
    frames, audio, taken, rtf = summary.groups()
    return segments, {"frames": int(frames), "audio": float(audio), "taken": float(taken), "rtf": float(rtf)}


def shift(decisions, frames):
    """Later by `frames` (earlier if negative), with False where nothing was."""
    out = np.zeros_like(decisions)
    if frames >= 0:
        out[frames:] = decisions[:len(decisions) - frames]
    else:
        out[:frames] = decisions[-frames:]
    return out


def segments_to_frames(segments, n_frames):
    decided = np.zeros(n_frames, dtype=bool)
    for start, end in segments:
        decided[int(round(start * 100)):int(round(end * 100))] = True
    return decided
