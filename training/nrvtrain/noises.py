"""Synthesised noise families that no recorded package covers well: stationary
colours, hum, machines, clicks, and the sounds of the world outside: birds,
insects, sirens, alarms, rings, whistles, wind, rain, traffic and room tone.

Every family is randomised widely (frequency, rate, density, level) so the
network learns the family, not one recording of it. Each function returns
n float64 samples at `rate`, of arbitrary level (the mixer normalises).
"""

import numpy as np
from scipy.signal import lfilter


def shaped_noise(rng, n, rate, slope_db_per_octave):
    """Gaussian noise whose spectrum falls by the given dB per octave."""
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / rate)
    f[0] = f[1]
    spec *= (f / 1000.0) ** (slope_db_per_octave / (20 * np.log10(2)))
    return np.fft.irfft(spec, n)


def band_noise(rng, n, rate, low, high):
    """White noise limited to [low, high] Hz with soft edges."""
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / rate)
    gain = 1.0 / (1.0 + (low / np.maximum(f, 1.0)) ** 4) / (1.0 + (f / high) ** 4)
    return np.fft.irfft(spec * gain, n)


def _top(rate):
    """Highest tone frequency worth synthesising at this rate."""
    return 0.45 * rate


def _smooth_envelope(rng, n, rate, rate_hz, depth):
    """A random, slowly wandering gain around 1 (gusts, swells)."""
    points = max(2, int(n / rate * rate_hz) + 2)
    knots = 1.0 + depth * (rng.random(points) * 2 - 1)
    return np.interp(np.linspace(0, points - 1, n), np.arange(points), knots).clip(0.02)


def _place(out, event, pos):
    end = min(out.size, pos + event.size)
    if pos < end:
        out[pos:end] += event[:end - pos]


def _events(rng, n, rate, per_second):
    count = rng.poisson(max(per_second, 0.0) * n / rate)
    return rng.integers(0, n, size=count)


def white(rng, n, rate):
    return rng.standard_normal(n)


def pink(rng, n, rate):
    return shaped_noise(rng, n, rate, -3.0)


def brown(rng, n, rate):
    return shaped_noise(rng, n, rate, -6.0)


def tilted(rng, n, rate):
    return shaped_noise(rng, n, rate, rng.uniform(-9.0, 3.0))


def hum(rng, n, rate):
    t = np.arange(n) / rate
    f0 = rng.choice([50.0, 60.0]) * rng.uniform(0.99, 1.01)
    x = sum(rng.uniform(0.1, 1.0) / h * np.sin(2 * np.pi * f0 * h * t + rng.uniform(0, 6.3))
            for h in range(1, 12))
    return x + 0.05 * shaped_noise(rng, n, rate, -3.0)


def machine(rng, n, rate):
    """Fan or engine: a drifting tone series over rumble."""
    t = np.arange(n) / rate
    f0 = rng.uniform(30, 300) * (1 + 0.05 * np.sin(2 * np.pi * rng.uniform(0.05, 0.5) * t))
    phase = 2 * np.pi * np.cumsum(f0) / rate
    x = sum(rng.uniform(0.05, 1.0) * np.sin(h * phase) for h in range(1, 8))
    return x / np.std(x) + rng.uniform(0.3, 2.0) * shaped_noise(rng, n, rate, rng.uniform(-8, -2))


def clicks(rng, n, rate):
    x = 0.01 * rng.standard_normal(n)
    for pos in _events(rng, n, rate, rng.uniform(2, 20)):
        length = int(rng.uniform(0.001, 0.01) * rate)
        burst = rng.uniform(-1, 1) * np.exp(-np.arange(length) / (length / 4)) * rng.standard_normal(length)
        _place(x, burst, pos)
    return x


def _chirp(rng, rate, f_start, f_end, seconds, shape):
    m = max(8, int(seconds * rate))
    u = np.linspace(0, 1, m)
    f = f_start + (f_end - f_start) * u ** shape
    tone = np.sin(2 * np.pi * np.cumsum(f) / rate)
    return tone * np.sin(np.pi * u) ** 2


def birds(rng, n, rate):
    """Several birds: fast frequency sweeps, single or in trills, at random times."""
    top = _top(rate)
    x = np.zeros(n)
    for _ in range(int(rng.integers(1, 5))):
        low = rng.uniform(1500, min(6000, top * 0.8))
        high = min(top, low * rng.uniform(1.2, 2.5))
        for pos in _events(rng, n, rate, rng.uniform(0.5, 4)):
            notes = int(rng.integers(1, 12))
            spacing = rng.uniform(0.03, 0.12)
            seconds = rng.uniform(0.015, min(0.2, spacing * 0.9 if notes > 1 else 0.2))
            level = rng.uniform(0.2, 1.0)
            up = rng.random() < 0.5
            for k in range(notes):
                a, b = (low, high) if up else (high, low)
                note = _chirp(rng, rate, a, b, seconds, rng.uniform(0.5, 2.0))
                note += 0.3 * rng.random() * _chirp(rng, rate, 2 * a, 2 * b, seconds, 1.0) * (2 * a < top)
                _place(x, level * note, pos + int(k * spacing * rate))
    return x


def insects(rng, n, rate):
    """Crickets and cicadas: high tones gated in pulses, pulses in groups."""
    top = _top(rate)
    t = np.arange(n) / rate
    x = np.zeros(n)
    for _ in range(int(rng.integers(1, 4))):
        carrier = rng.uniform(min(2500, top * 0.5), min(9000, top))
        tone = np.sin(2 * np.pi * carrier * t + rng.uniform(0, 6.3))
        pulse_rate = rng.uniform(10, 80)
        gate = (np.sin(2 * np.pi * pulse_rate * t + rng.uniform(0, 6.3)) > rng.uniform(-0.3, 0.6))
        group_rate = rng.uniform(0.5, 4)
        groups = (np.sin(2 * np.pi * group_rate * t + rng.uniform(0, 6.3)) > rng.uniform(-0.5, 0.5))
        if rng.random() < 0.3:  # cicada-like: continuous buzz
            groups = np.ones(n, bool)
            tone = tone * (1 + 0.5 * band_noise(rng, n, rate, 50, 400))
        env = lfilter([0.05], [1, -0.95], (gate & groups).astype(float))
        x += rng.uniform(0.2, 1.0) * tone * env
    return x


def siren(rng, n, rate):
    """Emergency sirens: a tone with harmonics sweeping up and down, or wailing."""
    t = np.arange(n) / rate
    low, high = rng.uniform(400, 900), rng.uniform(1000, 1900)
    period = rng.uniform(0.4, 4.0)
    if rng.random() < 0.5:  # two-tone
        f = np.where((t / period) % 1 < 0.5, low, high)
    else:  # wail
        f = low + (high - low) * 0.5 * (1 - np.cos(2 * np.pi * t / period))
    f = f * (1 + 0.01 * np.sin(2 * np.pi * rng.uniform(0.05, 0.3) * t))  # passing by
    phase = 2 * np.pi * np.cumsum(f) / rate
    harmonics = [h for h in range(1, 6) if h * high < _top(rate)]
    return sum(rng.uniform(0.2, 1.0) / h * np.sin(h * phase) for h in harmonics)


def alarm(rng, n, rate):
    """Alarms and beeps: sine or square tones switched on and off in a pattern."""
    t = np.arange(n) / rate
    f = rng.uniform(500, min(4000, _top(rate)))
    tone = np.sin(2 * np.pi * f * t)
    if rng.random() < 0.5:  # buzzer: squared off, with a few harmonics
        tone = np.tanh(rng.uniform(2, 10) * tone)
    on = rng.uniform(0.03, 0.5)
    period = on + rng.uniform(0.03, 1.0)
    gate = ((t + rng.uniform(0, period)) % period) < on
    env = lfilter([0.1], [1, -0.9], gate.astype(float))
    return tone * env


def ring(rng, n, rate):
    """Telephone rings: two mixed tones warbled, in bursts; or a bell-like ring."""
    t = np.arange(n) / rate
    if rng.random() < 0.6:
        f1 = rng.uniform(350, 1200)
        f2 = f1 * rng.uniform(1.05, 1.4)
        tone = np.sin(2 * np.pi * f1 * t) + np.sin(2 * np.pi * f2 * t)
        tone *= np.sin(2 * np.pi * rng.uniform(15, 25) * t) > 0
    else:
        f = rng.uniform(600, min(3000, _top(rate) / 3))
        tone = sum(np.sin(2 * np.pi * f * h * t) / h for h in (1, 2.76, 5.4) if f * h < _top(rate))
        tone *= np.sign(np.sin(2 * np.pi * rng.uniform(8, 30) * t)) * 0.5 + 0.5
    on = rng.uniform(0.4, 2.0)
    period = on + rng.uniform(0.2, 4.0)
    first = rng.uniform(-on, 0.8 * min(period, n / rate))  # a ring always sounds in the clip
    gate = ((t - first) % period) < on
    return tone * lfilter([0.05], [1, -0.95], gate.astype(float))


def whistle(rng, n, rate):
    """Whistles and kettles: a pure tone with vibrato, glides and breath."""
    t = np.arange(n) / rate
    base = rng.uniform(800, min(4500, _top(rate)))
    f = base * (1 + rng.uniform(0, 0.03) * np.sin(2 * np.pi * rng.uniform(3, 8) * t))
    f *= _smooth_envelope(rng, n, rate, rng.uniform(0.5, 3), rng.uniform(0, 0.3))
    tone = np.sin(2 * np.pi * np.cumsum(f) / rate)
    env = _smooth_envelope(rng, n, rate, rng.uniform(0.5, 4), 1.0)
    return tone * env + rng.uniform(0, 0.2) * band_noise(rng, n, rate, base * 0.8, base * 1.2)


def wind(rng, n, rate):
    """Wind: low-passed noise swelling in slow gusts, sometimes with a howl."""
    cutoff = rng.uniform(100, 1200)
    x = band_noise(rng, n, rate, 15, cutoff) * _smooth_envelope(rng, n, rate, rng.uniform(0.1, 1.0), 0.9)
    if rng.random() < 0.3:
        t = np.arange(n) / rate
        f = rng.uniform(200, 900) * _smooth_envelope(rng, n, rate, 0.3, 0.3)
        x = x / np.std(x) + 0.3 * np.sin(2 * np.pi * np.cumsum(f) / rate) * _smooth_envelope(rng, n, rate, 0.5, 1)
    return x


def rain(rng, n, rate):
    """Rain: a hiss bed with dense random drops of random size."""
    x = rng.uniform(0.05, 0.5) * band_noise(rng, n, rate, rng.uniform(500, 3000), _top(rate))
    for pos in _events(rng, n, rate, rng.uniform(50, 1500)):
        length = int(rng.uniform(0.002, 0.02) * rate)
        drop = np.exp(-np.arange(length) / (length / 5)) * rng.standard_normal(length)
        _place(x, rng.lognormal(0, 0.8) * drop, pos)
    return x


def traffic(rng, n, rate):
    """Traffic: a low rumble with vehicles rising and falling as they pass."""
    x = band_noise(rng, n, rate, 20, rng.uniform(150, 600))
    t = np.arange(n) / rate
    for _ in range(int(rng.integers(1, 5))):
        centre = rng.uniform(-1, n / rate + 1)
        width = rng.uniform(0.5, 3)
        env = 1 / (1 + ((t - centre) / width) ** 2)
        car = band_noise(rng, n, rate, rng.uniform(50, 200), rng.uniform(800, 5000))
        f = rng.uniform(40, 150) * (1 - 0.06 * np.tanh((t - centre) / width))  # Doppler
        car = car / np.std(car) + 0.5 * np.sin(2 * np.pi * np.cumsum(f) / rate)
        x = x + rng.uniform(1, 4) * np.std(x) * env * car
    return x


def room_tone(rng, n, rate):
    """An empty room: faint broadband noise with a gentle tilt and a little hum."""
    x = shaped_noise(rng, n, rate, rng.uniform(-5, -1))
    if rng.random() < 0.5:
        x = x / np.std(x) + rng.uniform(0, 0.3) * hum(rng, n, rate) / 3
    return x


FAMILIES = [white, pink, brown, tilted, hum, machine, clicks,
            birds, insects, siren, alarm, ring, whistle, wind, rain, traffic, room_tone]


def _unit(x):
    return x / max(float(np.sqrt(np.mean(x ** 2))), 1e-12)


def synthetic(rng, n, rate):
    """One family at random over a faint floor (no microphone hears digital
    silence between the rings and the chirps), unit RMS."""
    x = _unit(FAMILIES[int(rng.integers(0, len(FAMILIES)))](rng, n, rate))
    floor = shaped_noise(rng, n, rate, rng.uniform(-6, 0))
    return _unit(x + _unit(floor) * 10 ** (rng.uniform(-50, -20) / 20))


def room_impulse(rng, rate):
    """A synthetic room: the direct sound, then exponentially decaying diffuse
    reflections with RT60 from 0.1 to 0.8 s, darker as they decay."""
    rt60 = rng.uniform(0.1, 0.8)
    m = int(min(rt60, 0.6) * 1.2 * rate)
    t = np.arange(m) / rate
    tail = rng.standard_normal(m) * 10 ** (-3 * t / rt60)
    tail = lfilter([1 - 0.3], [1, -0.3], tail)
    tail[:int(rng.uniform(0.002, 0.02) * rate)] = 0  # first reflections come after the direct sound
    direct_to_reverb = 10 ** (rng.uniform(-3, 10) / 20)
    h = tail / np.sqrt(np.sum(tail ** 2)) / direct_to_reverb
    h[0] += 1.0
    return h
