"""Noisy/clean training pairs: speech at a random level and colour, mixed with
recorded or synthesised noise at an SNR from -5 to 20 dB, with a share of
noise-only and clean examples."""

import numpy as np

SNR_RANGE = (-5.0, 20.0)
NOISE_ONLY_SHARE = 0.05
# Clean examples teach the network to leave speech alone.
CLEAN_SHARE = 0.15
SYNTHETIC_SHARE = 0.35
# Babble is the hardest noise to tell from the talker; it gets a share of its
# own on top of what the synthetic kinds already mix in.
BABBLE_SHARE = 0.15
# 48 kHz models learn only from speech recorded with its highs.
FULL_BAND_HZ = 20000.0


def rms(x):
    return float(np.sqrt(np.mean(x.astype(np.float64) ** 2) + 1e-12))


def shaped_noise(rng, n, rate, slope_db_per_octave):
    """Gaussian noise whose spectrum falls by the given dB per octave."""
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / rate)
    f[0] = f[1]
    spec *= (f / 1000.0) ** (slope_db_per_octave / (20 * np.log10(2)))
    return np.fft.irfft(spec, n)


def random_eq(rng, x, rate):
    """A gentle random tilt and one broad peak or dip, as microphones and rooms colour speech."""
    n = x.size
    spec = np.fft.rfft(x)
    f = np.fft.rfftfreq(n, 1.0 / rate)
    octaves = np.log2(np.maximum(f, 20.0) / 1000.0)
    gain_db = rng.uniform(-3, 3) * octaves
    centre = rng.uniform(np.log2(200 / 1000), np.log2(min(8000, rate / 2.5) / 1000))
    gain_db += rng.uniform(-8, 8) * np.exp(-0.5 * ((octaves - centre) / rng.uniform(0.3, 1.2)) ** 2)
    return np.fft.irfft(spec * 10 ** (gain_db / 20), n)


class Mixer:
    def __init__(self, speech, noise, seed, full_band_only):
        self.speech, self.noise = speech, noise
        self.rng = np.random.default_rng(seed)
        self.rate = speech.rate
        self.speech_ids = np.array([i for i in range(len(speech))
                                    if not full_band_only or speech.bandwidth(i) >= FULL_BAND_HZ])

    def _speech(self, n):
        out, filled = np.zeros(n, np.float32), 0
        while filled < n:
            clip = self.speech.clip(int(self.rng.choice(self.speech_ids)))
            if filled == 0 and clip.size > n:
                start = int(self.rng.integers(0, clip.size - n + 1))
                clip = clip[start:start + n]
            gap = int(self.rng.integers(0, self.rate // 4)) if filled else int(self.rng.integers(0, self.rate // 2))
            filled += gap
            take = min(clip.size, n - filled)
            if take <= 0:
                break
            out[filled:filled + take] = clip[:take] / max(rms(clip), 1e-4)
            filled += take
        return out

    def _recorded_noise(self, n):
        out, filled = np.zeros(n, np.float32), 0
        while filled < n:
            clip = self.noise.clip(int(self.rng.integers(0, len(self.noise))))
            if clip.size > n - filled:
                start = int(self.rng.integers(0, clip.size - (n - filled) + 1))
                clip = clip[start:start + n - filled]
            out[filled:filled + clip.size] = clip / max(rms(clip), 1e-5)
            filled += clip.size
        return out

    def _synthetic_noise(self, n):
        rng, rate = self.rng, self.rate
        t = np.arange(n) / rate
        kind = rng.integers(0, 7)
        if kind == 0:
            x = rng.standard_normal(n)
        elif kind == 1:
            x = shaped_noise(rng, n, rate, -3.0)
        elif kind == 2:
            x = shaped_noise(rng, n, rate, -6.0)
        elif kind == 3:
            x = shaped_noise(rng, n, rate, rng.uniform(-9.0, 3.0))
        elif kind == 4:  # mains hum with harmonics
            f0 = rng.choice([50.0, 60.0]) * rng.uniform(0.99, 1.01)
            x = sum(rng.uniform(0.1, 1.0) / h * np.sin(2 * np.pi * f0 * h * t + rng.uniform(0, 6.3))
                    for h in range(1, 12))
            x = x + 0.05 * shaped_noise(rng, n, rate, -3.0)
        elif kind == 5:  # fan or engine: a drifting tone series over rumble
            f0 = rng.uniform(30, 300) * (1 + 0.05 * np.sin(2 * np.pi * rng.uniform(0.05, 0.5) * t))
            phase = 2 * np.pi * np.cumsum(f0) / rate
            x = sum(rng.uniform(0.05, 1.0) * np.sin(h * phase) for h in range(1, 8))
            x = x / rms(x) + rng.uniform(0.3, 2.0) * shaped_noise(rng, n, rate, rng.uniform(-8, -2))
        else:  # clicks
            x = 0.01 * rng.standard_normal(n)
            for pos in rng.integers(0, n, size=int(rng.uniform(2, 20) * n / rate)):
                length = int(rng.uniform(0.001, 0.01) * rate)
                end = min(n, pos + length)
                x[pos:end] += rng.uniform(-1, 1) * np.exp(-np.arange(end - pos) / (length / 4)) \
                    * rng.standard_normal(end - pos)
        if rng.random() < 0.15:  # babble under the others; alone it has its own share
            x = self._babble(n) + x / rms(x)
        return (x / rms(x)).astype(np.float32)

    def _babble(self, n):
        babble = sum(self._speech(n) for _ in range(int(self.rng.integers(3, 7))))
        return babble / rms(babble)

    def pair(self, n):
        """(noisy, clean), float32 of n samples."""
        rng = self.rng
        speech = random_eq(rng, self._speech(n), self.rate) if rng.random() < 0.7 else self._speech(n)
        r = rng.random()
        if r < BABBLE_SHARE:
            noise = self._babble(n)
        elif r < BABBLE_SHARE + SYNTHETIC_SHARE:
            noise = self._synthetic_noise(n)
        else:
            noise = self._recorded_noise(n)
        if rng.random() < 0.3:
            noise = random_eq(rng, noise, self.rate)
        level = 10 ** (rng.uniform(-42, -12) / 20)  # speech RMS
        speech = speech / max(rms(speech), 1e-8) * level
        r = rng.random()
        if r < NOISE_ONLY_SHARE:
            speech = np.zeros(n)
            noise = noise / max(rms(noise), 1e-8) * level
        elif r < NOISE_ONLY_SHARE + CLEAN_SHARE:
            noise = np.zeros(n)
        else:
            snr = rng.uniform(*SNR_RANGE)
            noise = noise / max(rms(noise), 1e-8) * level / 10 ** (snr / 20)
        noisy = speech + noise
        peak = np.abs(noisy).max()
        if peak > 0.99:
            noisy, speech = noisy * 0.99 / peak, speech * 0.99 / peak
        return noisy.astype(np.float32), speech.astype(np.float32)


def fixed_set(speech, noise, seconds, snrs, per_snr, seed):
    """Validation mixtures at fixed SNRs, the same every time."""
    mixer = Mixer(speech, noise, seed, False)
    n = int(seconds * speech.rate)
    noisy, clean = [], []
    for snr in snrs:
        for _ in range(per_snr):
            s = mixer._speech(n)
            s = s / rms(s) * 0.05
            v = mixer._recorded_noise(n) if mixer.rng.random() < 0.6 else mixer._synthetic_noise(n)
            v = v / rms(v) * 0.05 / 10 ** (snr / 20)
            noisy.append((s + v).astype(np.float32))
            clean.append(s.astype(np.float32))
    return np.stack(noisy), np.stack(clean)
