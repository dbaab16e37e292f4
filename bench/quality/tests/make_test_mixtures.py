"""Writes the quality test's sets from installed Debian packages, at 16 and
48 kHz: held-out Lithuanian speech (klettres-data) over synthetic stationary
noise and over held-out sonic-pi-samples recordings, at 0, 5 and 10 dB;
noise-alone/, those recordings and white and pink noise alone at -45 and
-30 dBFS; onset/, utterances from their first loud sample at -23 dBFS.

    /usr/bin/python3 make_test_mixtures.py OUTPUT_DIR

Files are picked and decoded by the training code, so its split decides what
is held out; nothing is read from its cache.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import mixtures  # noqa: E402
from nrvtrain import data, prepare  # noqa: E402

SECONDS = 3.0
SNRS = (0.0, 5.0, 10.0)
SPEECH_FILES = 24
ONSET_FILES = 8
NOISE_CLIPS = 2  # recordings per level


def decoded(sources, package):
    if not sources:
        sys.exit(f"no held-out files of {package}: run scripts/setup.sh")
    clips = [prepare.decode(s) for s in sources]
    return mixtures.Clips([c[0][mixtures.RATE].astype(np.float32) / 32768.0 for c in clips if c], mixtures.RATE)


def main():
    out = sys.argv[1]
    rng = np.random.default_rng(2024)
    speech = [s for s in data.speech_sources() if s.group == "klettres-data" and s.split == "valid"]
    speech = [speech[i] for i in sorted(rng.choice(len(speech), min(SPEECH_FILES, len(speech)), replace=False))]
    noise = [s for s in data.noise_sources() if s.group == "sonic-pi-samples" and s.split == "valid"]
    talk, effects = decoded(speech, "klettres-data"), decoded(noise, "sonic-pi-samples")

    n = int(SECONDS * mixtures.RATE)
    writer = mixtures.SetWriter()
    for k, snr in enumerate(SNRS):
        kind = mixtures.STATIONARY_KINDS[k]
        writer.add("stationary", snr, mixtures.speech_track(talk, rng, n),
                   mixtures.stationary_noise(rng, n, mixtures.RATE, kind))
        writer.add("effects", snr, mixtures.speech_track(talk, rng, n), mixtures.recorded_noise(effects, rng, n))
    writer.write(out, data.RATES)

    alone = mixtures.SetWriter()
    for level in mixtures.NOISE_LEVELS:
        for kind in ("white", "pink"):
            alone.add(kind, level, None, mixtures.stationary_noise(rng, n, mixtures.RATE, kind))
        for _ in range(NOISE_CLIPS):
            alone.add("sonic-pi-samples", level, None, mixtures.recorded_noise(effects, rng, n))
    alone.write(os.path.join(out, "noise-alone"), data.RATES)

    onset = mixtures.SetWriter()
    for i in range(min(ONSET_FILES, len(talk))):
        onset.add("recorded", mixtures.ONSET_DBFS, mixtures.first_loud(talk.clip(i)), None)
    onset.write(os.path.join(out, "onset"), data.RATES)
    print(f"wrote {len(writer.items)} mixtures, {len(alone.items)} noise clips and {len(onset.items)} utterances "
          f"from {len(talk)} utterances and {len(effects)} noise files to {out}")


if __name__ == "__main__":
    main()
