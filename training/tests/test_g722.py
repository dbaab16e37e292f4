#!/usr/bin/env python3
"""The G.722 decoder rebuilds what a G.722 encoder made of a signal with
content in both sub-bands: a wrong QMF order, a band taken from the wrong
bits, a sign slip or an unstable predictor each leave the output far from the
input. The encoder here quantises each band by picking the code whose
reconstruction is nearest, which is what the codec's decision levels do."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from nrvtrain import g722  # noqa: E402


def encode(samples):
    low, high = g722.Band(32), g722.Band(8)
    x = [0] * 24
    out = bytearray()
    for j in range(0, len(samples), 2):
        del x[:2]
        x += [int(samples[j]), int(samples[j + 1])]
        even = sum(x[2 * i + 1] * g722.QMF[11 - i] for i in range(12))
        odd = sum(x[2 * i] * g722.QMF[i] for i in range(12))
        xlow, xhigh = (even + odd) >> 14, (even - odd) >> 14
        il = min(range(4, 64), key=lambda c: abs(xlow - low.s - ((low.det * g722.QM6[c]) >> 15)))
        ih = min(range(4), key=lambda c: abs(xhigh - high.s - ((high.det * g722.QM2[c]) >> 15)))
        g722.lower_band(low, il)
        g722.upper_band(high, ih)
        out.append(ih << 6 | il)
    return bytes(out)


def snr_db(ref, out):
    return 10 * np.log10(np.sum(ref ** 2) / np.sum((ref - out) ** 2))


def check_round_trip():
    rate = g722.RATE
    t = np.arange(rate) / rate
    # A voiced sound in the lower band and a hiss-like chord in the upper one,
    # under a slow envelope so both scale factors have to follow.
    envelope = 0.3 + 0.7 * np.abs(np.sin(2 * np.pi * 1.5 * t))
    lows = sum(np.sin(2 * np.pi * f * t) / k for k, f in enumerate((180, 360, 900, 2300), 1))
    highs = 0.5 * np.sin(2 * np.pi * 5200 * t) + 0.4 * np.sin(2 * np.pi * 6600 * t + 1)
    # Two bits for the upper band hold it to about 15 dB, six for the lower to 40.
    cases = (("lower band", lows, (0, 4000), 30.0), ("upper band", highs, (4000, 8000), 10.0),
             ("both", lows + highs, (0, 8000), 15.0))
    for name, signal, band, least in cases:
        pcm = np.round(signal * envelope / np.abs(signal).max() * 12000).astype(np.int64)
        data = encode(pcm)
        out = g722.decode(data).astype(np.float64)
        assert out.size == pcm.size
        # The two QMF banks delay the signal by 22 samples together.
        delay = 22
        ref, got = pcm[rate // 10:-delay].astype(np.float64), out[rate // 10 + delay:]
        snr = snr_db(ref, got)
        spectrum = np.abs(np.fft.rfft(got)) ** 2
        f = np.fft.rfftfreq(got.size, 1 / rate)
        inside = spectrum[(f >= band[0]) & (f < band[1])].sum() / spectrum.sum()
        print(f"{name}: {snr:.1f} dB SNR, {inside:.3f} of the energy in {band[0]}-{band[1]} Hz")
        assert snr > least, f"{name}: round trip at {snr:.1f} dB SNR"
        assert inside > 0.98, f"{name}: only {inside:.3f} of the energy stays in its band"


if __name__ == "__main__":
    check_round_trip()
    print("ok")
