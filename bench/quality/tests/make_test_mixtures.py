"""Writes the quality test's mixtures from installed Debian packages: held-out
Lithuanian speech (klettres-data) over synthetic stationary noise and over
held-out sonic-pi-samples recordings, at 0, 5 and 10 dB, 16 and 48 kHz.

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
    print(f"wrote {len(writer.items)} mixtures from {len(talk)} utterances and {len(effects)} noise files to {out}")


if __name__ == "__main__":
    main()
