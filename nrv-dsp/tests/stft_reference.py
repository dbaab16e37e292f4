"""Reference values for the short-time transform, computed in float64 with numpy.

Writes one file per (input rate, model) case into the output directory:
  uint32 x 5: input_rate, model_rate, model_bins, hop, n_hops
  float64 arrays, in order:
    input      n_hops x hop   the test signal (values exactly representable in f32)
    window     2 hop          analysis window
    synthesis  2 hop          synthesis window
    fmask      hop + 1        forward band-limit mask
    imask      hop + 1        inverse band-limit mask
    spectra    n_hops x model_bins x 2   forward output per hop (re, im)
    output     n_hops x hop   inverse output when each forward spectrum is fed back
"""

import sys
from fractions import Fraction
from math import floor
from pathlib import Path

import numpy as np

INPUT_RATES = (8000, 16000, 22050, 44100, 48000, 96000)
MODELS = ((16000, 161), (48000, 481))
N_HOPS = 8


def round_half_away(q: Fraction) -> int:
    return floor(q + Fraction(1, 2)) if q >= 0 else -floor(-q + Fraction(1, 2))


def mask(count: int, cutoff: int, width: int) -> np.ndarray:
    lo = max(cutoff - width, 0)
    hi = min(count - 1, cutoff + width)
    i = np.arange(count, dtype=np.float64)
    m = np.where(i <= lo, 1.0, 0.0)
    ramp = (i > lo) & (i < hi)
    m[ramp] = (np.cos((i[ramp] - lo) / (hi - lo) * np.pi) + 1.0) * 0.5
    m[0] = 1.0
    m[-1] = min(max(m[-1], 0.0), 1.0)
    return m


def width_for(cutoff: int) -> int:
    w = round_half_away(Fraction(cutoff, 20))
    return 4 if w < 5 else w


def signal(rate: int, length: int) -> np.ndarray:
    rng = np.random.default_rng(rate)
    t = np.arange(length) / rate
    x = 0.25 * np.sin(2 * np.pi * 440.0 * t) + 0.1 * np.sin(2 * np.pi * 0.41 * rate * t)
    x += 0.05 * rng.standard_normal(length)
    return x.astype(np.float32).astype(np.float64)


def case(input_rate: int, model_rate: int, model_bins: int) -> bytes:
    hop = round_half_away(Fraction(model_bins - 1, model_rate) * input_rate)
    n = 2 * hop
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)
    sums = window[:hop] ** 2 + window[hop:] ** 2
    synthesis = window / np.tile(sums, 2)
    cutoff = min(max((model_rate * n) // (2 * input_rate), 0), hop)
    fmask = mask(hop + 1, cutoff, width_for(cutoff))
    imask = mask(hop + 1, hop, width_for(hop))

    x = signal(input_rate, N_HOPS * hop)
    frame = np.zeros(n)
    overlap = np.zeros(hop)
    passed = min(hop + 1, model_bins)
    spectra = np.zeros((N_HOPS, model_bins), dtype=np.complex128)
    output = np.zeros((N_HOPS, hop))
    for h in range(N_HOPS):
        frame = np.concatenate([frame[hop:], x[h * hop:(h + 1) * hop]])
        spec = np.fft.rfft(frame * window) * fmask
        spectra[h, :passed] = spec[:passed]

        back = np.zeros(hop + 1, dtype=np.complex128)
        back[:passed] = spectra[h, :passed]
        back *= imask
        time = np.fft.irfft(back, n) * synthesis  # irfft drops the imaginary parts of the end bins
        overlap = time[:hop] + overlap
        output[h] = overlap
        overlap = time[hop:].copy()

    header = np.array([input_rate, model_rate, model_bins, hop, N_HOPS], dtype="<u4").tobytes()
    arrays = [x, window, synthesis, fmask, imask, spectra.view(np.float64).ravel(), output.ravel()]
    return header + b"".join(a.astype("<f8").tobytes() for a in arrays)


def main() -> None:
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for rate in INPUT_RATES:
        for model_rate, bins in MODELS:
            (out / f"stft_ref_{rate}_{model_rate}.bin").write_bytes(case(rate, model_rate, bins))


if __name__ == "__main__":
    main()
