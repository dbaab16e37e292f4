#!/usr/bin/env python3
"""With the level scale, an example's spectral loss depends on how far the
output is from the target relative to the input, not on how loud the input is:
the same residue left at -45 dBFS costs what it costs at -15 dBFS. Inputs
below the floor are not raised further, so near-silence cannot dominate."""

import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from nrvtrain.signal import Stft  # noqa: E402
from nrvtrain.train import LEVEL_FLOOR_DBFS, level_scale, spectral_loss  # noqa: E402


def scaled_loss(noisy, output, target, stft):
    k = level_scale(noisy).view(-1, 1, 1)
    return spectral_loss(stft.forward(output) * k, stft.forward(target) * k).item()


def main():
    g = torch.Generator().manual_seed(3)
    stft = Stft(160)
    speech = torch.randn(1, 16000, generator=g)
    noise = torch.randn(1, 16000, generator=g)
    # A fixed relative error: the output keeps a tenth of the noise.
    noisy, output, target = speech + noise, speech + 0.1 * noise, speech

    def at(dbfs):
        gain = 10 ** (dbfs / 20) / noisy.pow(2).mean().sqrt()
        return scaled_loss(noisy * gain, output * gain, target * gain, stft)

    reference = at(-15.0)
    for dbfs in (-45.0, -30.0, -6.0):
        assert abs(at(dbfs) / reference - 1) < 1e-3, f"{dbfs} dBFS weighs {at(dbfs) / reference:.4f}"

    # Below the floor the factor stops growing: the compressed losses go with
    # magnitude^0.6, so a tenth of the amplitude costs 10^-0.6 as much.
    floor = LEVEL_FLOOR_DBFS
    ratio = at(floor - 20) / at(floor)
    assert abs(ratio / 10 ** -0.6 - 1) < 1e-2, f"below the floor: {ratio:.4f}"

    # Each example of a batch gets its own factor.
    batch = torch.cat([noisy, noisy * 0.01])
    k = level_scale(batch)
    assert k.shape == (2,) and abs(k[1] / k[0] / 100 - 1) < 1e-4
    print("ok")


if __name__ == "__main__":
    main()
