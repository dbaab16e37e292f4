#!/usr/bin/env python3
"""The losses' weights.

With the level scale, an example's spectral loss depends on how far the
output is from the target relative to the input, not on how loud the input is:
the same residue left at -45 dBFS costs what it costs at -15 dBFS. Inputs
below the floor are not raised further, so near-silence cannot dominate.

The onset weight falls only on examples that open with speech: a pause before
the first word, even coloured or in a room, must not count as an opening. The
clean weight falls only on speech that came in alone, the noise weight only on
noise that came in alone. The level lost counts only what falls below the
target where the target is loud enough to hear."""

import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from nrvtrain.signal import Stft  # noqa: E402
from nrvtrain.mixing import in_room, random_eq  # noqa: E402
from nrvtrain.train import (LEVEL_FLOOR_DBFS, level_lost, level_scale, noise_free, noise_only,  # noqa: E402
                            opens_with_speech, spectral_loss)


def scaled_loss(noisy, output, target, stft):
    k = level_scale(noisy).view(-1, 1, 1)
    return spectral_loss(stft.forward(output) * k, stft.forward(target) * k).item()


def check_level_scale():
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


def check_openings():
    rate, n = 16000, 40000
    rng = np.random.default_rng(5)
    voice = rng.standard_normal(n) * 0.05

    def starting_at(seconds):
        x = voice.copy()
        x[:int(seconds * rate)] = 0
        return x

    cases = {  # name: (clean, opens with speech)
        "speech from the first sample": (voice, True),
        "first word at 0.3 s": (starting_at(0.3), True),
        "a second's pause first": (starting_at(1.0), False),
        "the pause coloured": (random_eq(rng, starting_at(0.6), rate), False),
        "the pause in a room": (in_room(rng, starting_at(0.6), rate), False),
        "noise alone": (np.zeros(n), False),
    }
    clean = torch.from_numpy(np.stack([c for c, _ in cases.values()]).astype(np.float32))
    got = opens_with_speech(clean, rate // 2).tolist()
    for (name, (_, want)), opens in zip(cases.items(), got):
        assert opens == want, f"{name}: {'opens' if opens else 'does not open'} with speech"


def check_selections():
    g = torch.Generator().manual_seed(7)
    voice, noise = torch.randn(4000, generator=g) * 0.1, torch.randn(4000, generator=g) * 0.01
    silence = torch.zeros(4000)
    one = torch.nn.functional.pad(noise[:1], (3999, 0))
    cases = {  # name: (noisy, clean, noise-free, noise only)
        "speech alone": (voice, voice, True, False),
        "speech in noise": (voice + noise, voice, False, False),
        "noise alone": (noise, silence, False, True),
        "silence": (silence, silence, False, False),
        "speech with one sample of noise": (voice + one, voice, False, False),
        "one sample of noise": (one, silence, False, True),
        "noise with one sample of speech": (noise, torch.nn.functional.pad(voice[:1], (0, 3999)), False, False),
    }
    noisy = torch.stack([c[0] for c in cases.values()])
    clean = torch.stack([c[1] for c in cases.values()])
    for (name, case), free, pause in zip(cases.items(), noise_free(noisy, clean).tolist(),
                                         noise_only(noisy, clean).tolist()):
        assert (free, pause) == case[2:], f"{name}: noise-free {free}, noise only {pause}"


def check_level_lost():
    g = torch.Generator().manual_seed(11)
    frames = 5
    target = torch.randn(1, 20, 33, dtype=torch.complex64, generator=g)
    # Noise as loud as the target and independent of it, but made exactly so.
    noise = torch.randn(1, 20, 33, dtype=torch.complex64, generator=g)
    for w in range(0, target.shape[1], frames):
        t, n = target[:, w:w + frames], noise[:, w:w + frames]
        n -= (n * t.conj()).real.sum() / t.abs().pow(2).sum() * t
        n *= t.abs().pow(2).sum().sqrt() / n.abs().pow(2).sum().sqrt()
    quiet = target.clone()
    quiet[:, 15:] *= 10 ** (-35 / 20)  # the last window sits below the floor
    db = 10 ** (-3 / 20)
    cases = {  # name: (output, target, dB^2)
        "the target itself": (target, target, 0.0),
        "3 dB down throughout": (target * db, target, 9.0),
        "6 dB up": (target * 2, target, 0.0),
        "3 dB down under noise as loud: noise cannot stand in for it": (target * db + noise, target, 9.0),
        "3 dB down in one window of four": (torch.cat([target[:, :5] * db, target[:, 5:]], 1), target, 9.0 / 4),
        "silence where the target is below the floor": (torch.cat([quiet[:, :15], 0 * quiet[:, 15:]], 1), quiet, 0.0),
        "silence where the target is loud: the ceiling": (torch.cat([0 * target[:, :5], target[:, 5:]], 1), target, 900 / 4),
        "3 dB down, a thousand times louder": (1e3 * target * db, 1e3 * target, 9.0),
    }
    for name, (y, s, want) in cases.items():
        got = level_lost(y, s, frames).item()
        assert abs(got - want) < 1e-2, f"{name}: {got:.4f} dB^2, want {want}"


def main():
    check_level_scale()
    check_openings()
    check_selections()
    check_level_lost()
    print("ok")


if __name__ == "__main__":
    main()
