"""Writes the benchmark's held-out sets from the decoded validation split
(Lithuanian speech and the hashed tenth of the noise files) at 16 and 48 kHz.

    /usr/bin/python3 bench/quality/make_mixtures.py OUTPUT_DIR [--sets mixtures,noise-alone,voices,onset]

OUTPUT_DIR/RATE, mixtures: stationary noise (synthetic white, pink, brown, hum
and fan), babble (five talkers from held-out utterances never used as target
speech), music and effects (held-out recordings of the first noise packages
only, so that adding packages leaves this set as it was), at 0, 5 and 10 dB.
OUTPUT_DIR/noise-alone/RATE: held-out recordings of every noise package, and
white and pink noise, alone at -45 and -30 dBFS.
OUTPUT_DIR/voices/RATE: clean speech as recorded, sped up (higher, like a
child), slowed down (lower), band-limited like a telephone line, through an
Opus round trip, and synthetic voices (espeak-ng).
OUTPUT_DIR/onset/RATE: utterances from their first loud sample, and synthetic
ones from their first sample, at -23 dBFS.
Fixed seeds: the same files every run.
"""

import argparse
import io
import os
import subprocess
import sys
import tempfile
import zlib

import numpy as np
import soundfile as sf
from scipy.signal import butter, resample_poly, sosfilt

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mixtures  # noqa: E402
from nrvtrain import data  # noqa: E402

SETS = ("mixtures", "noise-alone", "voices", "onset")
SNRS = (0.0, 5.0, 10.0)
NOISE_TYPES = ("stationary", "babble", "music", "effects")

NOISE_CLIPS = 3  # per source and level
NOISE_SECONDS = 4.0
VOICE_CLIPS = 8
VOICE_SECONDS = 4.0
ONSET_CLIPS = 16
ONSET_MIN_SECONDS = 0.5
# Speed factors: pitch and formants move together, as with a smaller or larger talker.
CHILD_SPEED, LOW_SPEED = (7, 5), (3, 4)
TELEPHONE_HZ = (300.0, 3400.0)
# espeak-ng voices (language+variant) and what they say.
SYNTHETIC = (
    ("en-us", "The quick brown fox jumps over the lazy dog near the river bank."),
    ("en-gb+f3", "Please call me back when you have a moment this afternoon."),
    ("de+m3", "Heute Abend treffen wir uns vor dem alten Bahnhof."),
    ("fr+f2", "Nous partirons demain matin avant le lever du soleil."),
    ("lt", "Labas rytas, kaip sekasi šiandien? Ar jau pavalgei pusryčius?"),
    ("es+m7", "El tren de las nueve llega siempre con diez minutos de retraso."),
)


def is_music(name):
    group, path = name.split("\t", 1)
    return group == "wesnoth-1.16-music" or "/music/" in path


def speech_corpus():
    return data.GroupView(data.Corpus(mixtures.RATE, "valid", "speech"), data.ORIGINAL_SPEECH_GROUPS)


def synthetic(voice, text):
    """espeak-ng's speech at 48 kHz, from its first sample."""
    with tempfile.NamedTemporaryFile(suffix=".wav") as f:
        subprocess.run(["espeak-ng", "-v", voice, "-w", f.name, text], check=True)
        x, rate = sf.read(f.name, dtype="float32")
    g = np.gcd(rate, mixtures.RATE)
    return resample_poly(x, mixtures.RATE // g, rate // g).astype(np.float32)


def opus_round_trip(x):
    buffer = io.BytesIO()
    sf.write(buffer, x, mixtures.RATE, format="OGG", subtype="OPUS")
    buffer.seek(0)
    return sf.read(buffer, dtype="float32")[0]


def mixture_set(n_clips, seconds):
    speech = speech_corpus()
    noise = data.Corpus(mixtures.RATE, "valid", "noise")
    # Target talkers and babble talkers come from disjoint utterances.
    targets = mixtures.subset(speech, range(0, len(speech), 2))
    talkers = mixtures.subset(speech, range(1, len(speech), 2))
    original = [i for i, group in enumerate(noise.groups()) if group in data.ORIGINAL_NOISE_GROUPS]
    music = [i for i in original if is_music(noise.names[i])]
    effects = [i for i in original if not is_music(noise.names[i])]
    pools = {"music": mixtures.subset(noise, music), "effects": mixtures.subset(noise, effects)}

    n = int(seconds * mixtures.RATE)
    writer = mixtures.SetWriter()
    for t, noise_type in enumerate(NOISE_TYPES):
        for s, snr in enumerate(SNRS):
            rng = np.random.default_rng(1000 + 10 * t + s)
            for k in range(n_clips):
                clean = mixtures.speech_track(targets, rng, n)
                if noise_type == "stationary":
                    kind = mixtures.STATIONARY_KINDS[k % len(mixtures.STATIONARY_KINDS)]
                    v = mixtures.stationary_noise(rng, n, mixtures.RATE, kind)
                elif noise_type == "babble":
                    v = mixtures.babble(talkers, rng, n)
                else:
                    v = mixtures.recorded_noise(pools[noise_type], rng, n)
                writer.add(noise_type, snr, clean, v)
    return writer, (f"{len(music)} music and {len(effects)} effects recordings, "
                    f"{len(speech)} utterances held out")


def noise_alone_set():
    noise = data.Corpus(mixtures.RATE, "valid", "noise")
    groups = list(dict.fromkeys(noise.groups()))
    n = int(NOISE_SECONDS * mixtures.RATE)
    writer = mixtures.SetWriter()
    for source in ("white", "pink", *groups):
        # Seeded by name, so one source's clips do not depend on which others exist.
        rng = np.random.default_rng(zlib.crc32(source.encode()))
        pool = None if source in ("white", "pink") else data.GroupView(noise, {source})
        for level in mixtures.NOISE_LEVELS:
            for _ in range(NOISE_CLIPS):
                v = (mixtures.stationary_noise(rng, n, mixtures.RATE, source) if pool is None
                     else mixtures.recorded_noise(pool, rng, n))
                writer.add(source, level, None, v)
    return writer, f"{len(groups)} noise packages, {len(noise)} recordings held out"


def voices_set():
    rng = np.random.default_rng(2000)
    speech = speech_corpus()
    telephone = butter(6, TELEPHONE_HZ, "bandpass", fs=mixtures.RATE, output="sos")
    n = int(VOICE_SECONDS * mixtures.RATE)
    writer = mixtures.SetWriter()
    for _ in range(VOICE_CLIPS):
        x = mixtures.speech_track(speech, rng, n)
        for label, y in (("recorded", x), ("child", resample_poly(x, CHILD_SPEED[1], CHILD_SPEED[0])),
                         ("low", resample_poly(x, LOW_SPEED[1], LOW_SPEED[0])),
                         ("telephone", sosfilt(telephone, x)), ("opus", opus_round_trip(x))):
            writer.add(label, 20 * np.log10(mixtures.SPEECH_RMS), y, None)
    for voice, text in SYNTHETIC:
        writer.add("synthetic", 20 * np.log10(mixtures.SPEECH_RMS), synthetic(voice, text), None)
    return writer, f"{VOICE_CLIPS} speech clips, {len(SYNTHETIC)} synthetic voices"


def onset_set():
    rng = np.random.default_rng(3000)
    speech = speech_corpus()
    writer = mixtures.SetWriter()
    ids = rng.permutation(len(speech))
    taken = 0
    for i in ids:
        x = mixtures.first_loud(speech.clip(int(i)))
        if x.size >= ONSET_MIN_SECONDS * mixtures.RATE:
            writer.add("recorded", mixtures.ONSET_DBFS, x, None)
            taken += 1
            if taken == ONSET_CLIPS:
                break
    for voice, text in SYNTHETIC:
        writer.add("synthetic", mixtures.ONSET_DBFS, synthetic(voice, text), None)
    return writer, f"{taken} utterances, {len(SYNTHETIC)} synthetic voices"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--sets", default=",".join(SETS), help="which sets to write (comma-separated)")
    parser.add_argument("--clips", type=int, default=8, help="mixtures per noise type and SNR")
    parser.add_argument("--seconds", type=float, default=6.0, help="length of a mixture")
    args = parser.parse_args()

    for name in args.sets.split(","):
        if name == "mixtures":
            writer, what = mixture_set(args.clips, args.seconds)
            directory = args.output
        elif name in SETS:
            writer, what = {"noise-alone": noise_alone_set, "voices": voices_set, "onset": onset_set}[name]()
            directory = os.path.join(args.output, name)
        else:
            sys.exit(f"unknown set {name}; sets: {', '.join(SETS)}")
        writer.write(directory, data.RATES)
        print(f"wrote {len(writer.items)} clips ({name}) at {data.RATES} Hz to {directory} ({what})")


if __name__ == "__main__":
    main()
