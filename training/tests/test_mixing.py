#!/usr/bin/env python3
"""Every synthetic noise kind reaches the mixtures: clicks among them, and
babble alone only through its own share of pairs, never in place of a kind."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from nrvtrain.mixing import Mixer  # noqa: E402


class ConstantSpeech:
    """Clips of one constant value: babble made from them is piecewise constant,
    unlike every synthetic kind."""
    rate = 16000

    def __len__(self):
        return 4

    def clip(self, i):
        return np.full(3000 + 500 * i, 0.1, np.float32)

    def bandwidth(self, i):
        return self.rate / 2


def main():
    pool = ConstantSpeech()
    mixer = Mixer(pool, pool, 5, False)
    noises = [mixer._synthetic_noise(pool.rate) for _ in range(150)]
    babble_alone = [i for i, x in enumerate(noises) if np.mean(np.diff(x) == 0) > 0.5]
    assert not babble_alone, f"draws {babble_alone} are babble alone"
    crest = [float(np.abs(x).max() / np.sqrt(np.mean(x.astype(np.float64) ** 2))) for x in noises]
    # Gaussian, hum and fan noise stay near 5; sparse clicks go far above.
    assert max(crest) > 12, f"no clicks among the draws (largest crest factor {max(crest):.1f})"
    print("ok")


if __name__ == "__main__":
    main()
