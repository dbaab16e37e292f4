#!/usr/bin/env python3
"""What the training mixtures must teach: every synthetic noise kind reaches
them (clicks among them, babble alone only through its own share); training
examples hold noise alone at levels up to above speech, pauses longer than a
second, and streams that open with speech at the first sample; every noise
family gives finite, unit-level noise at both rates. The validation set of
noise alone is fixed and sits at its levels."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from nrvtrain import noises  # noqa: E402
from nrvtrain.mixing import Mixer, noise_alone_set  # noqa: E402


class ConstantSpeech:
    """Clips of one constant value: babble made from them is piecewise constant,
    unlike every synthetic kind; and every sample of speech is non-zero."""

    def __init__(self, rate=16000):
        self.rate = rate

    def __len__(self):
        return 4

    def clip(self, i):
        return np.full(3000 + 500 * i, 0.1, np.float32)

    def bandwidth(self, i):
        return self.rate / 2


def check_synthetic_kinds():
    pool = ConstantSpeech()
    mixer = Mixer(pool, pool, 5, False)
    drawn = [mixer._synthetic_noise(pool.rate) for _ in range(150)]
    babble_alone = [i for i, x in enumerate(drawn) if np.mean(np.diff(x) == 0) > 0.5]
    assert not babble_alone, f"draws {babble_alone} are babble alone"
    crest = [float(np.abs(x).max() / np.sqrt(np.mean(x.astype(np.float64) ** 2))) for x in drawn]
    # Gaussian, hum and fan noise stay near 5; sparse clicks go far above.
    assert max(crest) > 12, f"no clicks among the draws (largest crest factor {max(crest):.1f})"


def check_families():
    rng = np.random.default_rng(3)
    for rate in (16000, 48000):
        for family in noises.FAMILIES:
            for _ in range(3):
                x = family(rng, rate, rate)
                assert x.shape == (rate,) and np.isfinite(x).all(), f"{family.__name__} at {rate} Hz"
                assert np.std(x) > 0, f"{family.__name__} at {rate} Hz is silent"
        level = [np.sqrt(np.mean(noises.synthetic(rng, rate, rate) ** 2)) for _ in range(20)]
        assert np.allclose(level, 1.0, atol=1e-6), f"synthetic noise not at unit level at {rate} Hz"


def check_training_examples():
    rate, hop = 16000, 160
    pool = ConstantSpeech(rate)
    mixer = Mixer(pool, pool, 11, False, augment=True)
    n = int(2.5 * rate)
    noise_only, opens, long_pause, above_speech = 0, 0, 0, 0
    for _ in range(300):
        noisy, clean = mixer.pair(n)
        assert np.isfinite(noisy).all() and np.isfinite(clean).all()
        if not clean.any():
            noise_only += 1
            # Speech sits from -45 to -12 dBFS; noise alone must also come louder.
            above_speech += np.sqrt(np.mean(noisy.astype(np.float64) ** 2)) > 10 ** (-12 / 20)
            continue
        # Colouring and rooms smear pauses a little: judge speech hop by hop.
        hop_rms = np.sqrt(np.mean(clean.astype(np.float64).reshape(-1, hop) ** 2, axis=1))
        active = hop_rms > 0.05 * hop_rms.max()
        opens += bool(active[0])
        edges = np.diff(np.concatenate(([0], (~active).astype(np.int8), [0])))
        pauses = np.flatnonzero(edges == -1) - np.flatnonzero(edges == 1)
        long_pause += bool(pauses.size and pauses.max() > rate // hop)
    assert 25 <= noise_only <= 75, f"{noise_only} of 300 examples are noise alone"
    assert above_speech > 0, "noise alone never comes louder than speech"
    assert opens >= 50, f"only {opens} examples open with speech"
    assert long_pause >= 20, f"only {long_pause} examples pause for over a second"


class RampNoise(ConstantSpeech):
    """Clips that differ from one another, so a changed draw shows."""

    def clip(self, i):
        return np.linspace(-1, 1, 3000 + 500 * i, dtype=np.float32) * (i + 1)


def check_noise_alone_set():
    # Validation runs compare across hours only if the set never changes.
    a = noise_alone_set(RampNoise(), 1.0, (-45.0, -30.0), 3, seed=7)
    b = noise_alone_set(RampNoise(), 1.0, (-45.0, -30.0), 3, seed=7)
    assert a.shape == (6, 16000) and np.array_equal(a, b)
    assert not np.array_equal(a, noise_alone_set(RampNoise(), 1.0, (-45.0, -30.0), 3, seed=8))
    level = 20 * np.log10(np.sqrt(np.mean(a.astype(np.float64) ** 2, axis=1)))
    assert np.allclose(level, [-45] * 3 + [-30] * 3, atol=0.01), level


def main():
    check_synthetic_kinds()
    check_families()
    check_training_examples()
    check_noise_alone_set()
    print("ok")


if __name__ == "__main__":
    main()
