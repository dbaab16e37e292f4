"""Writes the benchmark's held-out mixtures from the decoded validation split
(Lithuanian speech and the hashed tenth of the noise files) at 16 and 48 kHz.

    /usr/bin/python3 bench/quality/make_mixtures.py OUTPUT_DIR [--clips 8] [--seconds 6]

Noise types: stationary (synthetic white, pink, brown, hum and fan), babble
(five talkers from held-out utterances never used as target speech), music and
effects (held-out recordings). Fixed seeds: the same files every run.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mixtures  # noqa: E402
from nrvtrain import data  # noqa: E402

SNRS = (0.0, 5.0, 10.0)
NOISE_TYPES = ("stationary", "babble", "music", "effects")


def is_music(name):
    group, path = name.split("\t", 1)
    return group == "wesnoth-1.16-music" or "/music/" in path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--clips", type=int, default=8, help="clips per noise type and SNR")
    parser.add_argument("--seconds", type=float, default=6.0)
    args = parser.parse_args()

    speech = data.Corpus(mixtures.RATE, "valid", "speech")
    noise = data.Corpus(mixtures.RATE, "valid", "noise")
    # Target talkers and babble talkers come from disjoint utterances.
    targets = mixtures.subset(speech, range(0, len(speech), 2))
    talkers = mixtures.subset(speech, range(1, len(speech), 2))
    music = [i for i, name in enumerate(noise.names) if is_music(name)]
    effects = [i for i, name in enumerate(noise.names) if not is_music(name)]
    pools = {"music": mixtures.subset(noise, music), "effects": mixtures.subset(noise, effects)}

    n = int(args.seconds * mixtures.RATE)
    writer = mixtures.SetWriter()
    for t, noise_type in enumerate(NOISE_TYPES):
        for s, snr in enumerate(SNRS):
            rng = np.random.default_rng(1000 + 10 * t + s)
            for k in range(args.clips):
                clean = mixtures.speech_track(targets, rng, n)
                if noise_type == "stationary":
                    kind = mixtures.STATIONARY_KINDS[k % len(mixtures.STATIONARY_KINDS)]
                    v = mixtures.stationary_noise(rng, n, mixtures.RATE, kind)
                elif noise_type == "babble":
                    v = mixtures.babble(talkers, rng, n)
                else:
                    v = mixtures.recorded_noise(pools[noise_type], rng, n)
                writer.add(noise_type, snr, clean, v)
    writer.write(args.output, data.RATES)
    print(f"wrote {len(writer.items)} mixtures of {args.seconds:g} s at {data.RATES} Hz to {args.output} "
          f"({len(music)} music and {len(effects)} effects recordings, {len(speech)} utterances held out)")


if __name__ == "__main__":
    main()
