"""A G.722 decoder (64 kbit/s): raw G.722 bytes in, 16 kHz samples out.

Each byte carries a 6-bit code of the lower sub-band and a 2-bit code of the
upper one; both are ADPCM with a two-pole, six-zero adaptive predictor, and a
24-tap QMF pair rebuilds the 16 kHz signal. Integer arithmetic throughout, as
the codec defines it, so a file decodes the same every time.
"""

import numpy as np

RATE = 16000

QM2 = (-7408, -1616, 7408, 1616)
QM4 = (0, -20456, -12896, -8968, -6288, -4240, -2584, -1200,
       20456, 12896, 8968, 6288, 4240, 2584, 1200, 0)
QM6 = (-136, -136, -136, -136, -24808, -21904, -19008, -16704,
       -14984, -13512, -12280, -11192, -10232, -9360, -8576, -7856,
       -7192, -6576, -6000, -5456, -4944, -4464, -4008, -3576,
       -3168, -2776, -2400, -2032, -1688, -1360, -1040, -728,
       24808, 21904, 19008, 16704, 14984, 13512, 12280, 11192,
       10232, 9360, 8576, 7856, 7192, 6576, 6000, 5456,
       4944, 4464, 4008, 3576, 3168, 2776, 2400, 2032,
       1688, 1360, 1040, 728, 432, 136, -432, -136)
WL = (-60, -30, 58, 172, 334, 538, 1198, 3042)
RL42 = (0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0)
WH = (0, -214, 798)
RH2 = (2, 1, 2, 1)
# 2048 * 2^(i/32), rounded: the scale factor's mantissa.
ILB = tuple(int(2048 * 2 ** (i / 32) + 0.5) for i in range(32))
QMF = (3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11)


def _sat(x):
    return -32768 if x < -32768 else 32767 if x > 32767 else x


class Band:
    """One sub-band's adaptive predictor and scale factor."""

    def __init__(self, det):
        self.det, self.nb = det, 0
        self.s = self.sz = 0
        self.a = [0, 0, 0]
        self.b = [0] * 7
        self.d = [0] * 7
        self.p = [0, 0, 0]
        self.r = [0, 0, 0]

    def scale(self, wl, limit, shift):
        nb = ((self.nb * 127) >> 7) + wl
        self.nb = 0 if nb < 0 else limit if nb > limit else nb
        e = shift - (self.nb >> 11)
        m = ILB[(self.nb >> 6) & 31]
        self.det = (m << -e if e < 0 else m >> e) << 2

    def update(self, d):
        a, b, dd, p, r = self.a, self.b, self.d, self.p, self.r
        r0 = _sat(self.s + d)
        p0 = _sat(self.sz + d)
        sg0, sg1, sg2 = p0 >> 15, p[1] >> 15, p[2] >> 15
        # Second pole coefficient.
        wd1 = _sat(a[1] << 2)
        wd2 = -wd1 if sg0 == sg1 else wd1
        wd2 = min(wd2, 32767)
        wd3 = (wd2 >> 7) + (128 if sg0 == sg2 else -128) + ((a[2] * 32512) >> 15)
        a2 = max(-12288, min(12288, wd3))
        # First pole coefficient, kept inside the stability triangle.
        a1 = _sat((192 if sg0 == sg1 else -192) + ((a[1] * 32640) >> 15))
        bound = _sat(15360 - a2)
        a1 = max(-bound, min(bound, a1))
        # Zero coefficients.
        step = 0 if d == 0 else 128
        sgd = d >> 15
        for i in range(1, 7):
            b[i] = _sat((step if (dd[i] >> 15) == sgd else -step) + ((b[i] * 32640) >> 15))
        dd[6], dd[5], dd[4], dd[3], dd[2], dd[1] = dd[5], dd[4], dd[3], dd[2], dd[1], d
        r[2], r[1] = r[1], r0
        p[2], p[1] = p[1], p0
        a[1], a[2] = a1, a2
        sp = _sat(((a1 * _sat(r[1] + r[1])) >> 15) + ((a2 * _sat(r[2] + r[2])) >> 15))
        sz = 0
        for i in range(6, 0, -1):
            sz += (b[i] * _sat(dd[i] + dd[i])) >> 15
        self.sz = _sat(sz)
        self.s = _sat(sp + self.sz)


def lower_band(band, il):
    """The lower band's sample for 6-bit code `il`; the band adapts on its top four bits."""
    r = max(-16384, min(16383, band.s + ((band.det * QM6[il]) >> 15)))
    q = il >> 2
    d = (band.det * QM4[q]) >> 15
    band.scale(WL[RL42[q]], 18432, 8)
    band.update(d)
    return r


def upper_band(band, ih):
    """The upper band's sample for 2-bit code `ih`."""
    d = (band.det * QM2[ih]) >> 15
    r = max(-16384, min(16383, band.s + d))
    band.scale(WH[RH2[ih]], 22528, 10)
    band.update(d)
    return r


def decode(data):
    """int16 samples at 16 kHz, two per byte of `data`."""
    low, high = Band(32), Band(8)
    x = [0] * 24
    out = np.empty(2 * len(data), np.int16)
    for n, code in enumerate(data):
        rlow, rhigh = lower_band(low, code & 0x3F), upper_band(high, code >> 6)
        del x[:2]
        x += [rlow + rhigh, rlow - rhigh]
        even = sum(x[2 * i] * QMF[i] for i in range(12))
        odd = sum(x[2 * i + 1] * QMF[11 - i] for i in range(12))
        out[2 * n] = _sat(odd >> 11)
        out[2 * n + 1] = _sat(even >> 11)
    return out
