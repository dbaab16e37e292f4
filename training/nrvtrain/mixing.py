"""Noisy/clean training pairs: speech at a random level and colour, mixed with
recorded or synthesised noise at an SNR from -5 to 20 dB, with shares of
noise-only and clean examples.

Training examples (Mixer(..., augment=True)) also teach what a user hears:
long pauses between utterances and many noise-only examples, so that anything
that is not speech is removed in the pauses; streams that open in the middle of
speech, so the first hops are kept; speed and pitch changes, so few speakers
become many; and rooms, so reverberant speech is neither eaten nor mistaken
for noise.
"""

import numpy as np
from scipy.signal import fftconvolve, resample_poly

from . import noises
from .noises import shaped_noise  # noqa: F401  (hosts import it from here)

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

# What augmented examples add.
AUGMENTED = dict(
    noise_only=0.15,      # target silence: whatever is there must go
    clean=0.12,
    synthetic=0.40,
    babble=0.12,
    layered=0.25,         # a second noise of another kind under the first
    onset=0.30,           # speech from the first sample, often mid-utterance
    room=0.20,
    perturb=0.50,
)
LEVEL_DBFS = (-45.0, -12.0)
NOISE_ONLY_DBFS = (-65.0, -10.0)
FIRST_GAP_S = 1.5
GAP_S = 1.2
# Resampling ratios up/20 for speed and pitch together: about -4 to +4 semitones.
PERTURB_UP = range(16, 26)


def rms(x):
    return float(np.sqrt(np.mean(x.astype(np.float64) ** 2) + 1e-12))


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


def in_room(rng, x, rate):
    """x as heard in a random synthetic room, same length."""
    return fftconvolve(x, noises.room_impulse(rng, rate))[:x.size]


class Mixer:
    def __init__(self, speech, noise, seed, full_band_only, augment=False):
        self.speech, self.noise = speech, noise
        self.rng = np.random.default_rng(seed)
        self.rate = speech.rate
        self.augment = augment
        self.full_band_only = full_band_only
        self.speech_ids = np.array([i for i in range(len(speech))
                                    if not full_band_only or speech.bandwidth(i) >= FULL_BAND_HZ])

    def _utterance(self):
        clip = self.speech.clip(int(self.rng.choice(self.speech_ids)))
        if self.augment and self.rng.random() < AUGMENTED["perturb"]:
            up = int(self.rng.choice(PERTURB_UP))
            # Full-band models never slow speech down: that would take its highs away.
            if not self.full_band_only or up >= 20:
                clip = resample_poly(clip, 20, up).astype(np.float32)
        return clip

    def _speech(self, n, onset=False):
        """Utterances with pauses. Plain: the first starts within 0.5 s and
        pauses last up to 0.25 s. Augmented: pauses up to GAP_S, the first
        utterance within FIRST_GAP_S, or at the first sample when `onset`,
        cut at a random point half the time."""
        rng, rate = self.rng, self.rate
        out, filled = np.zeros(n, np.float32), 0
        while filled < n:
            clip = self._utterance()
            if filled == 0 and clip.size > n:
                start = int(rng.integers(0, clip.size - n + 1))
                clip = clip[start:start + n]
            elif filled == 0 and onset and rng.random() < 0.5:
                clip = clip[int(rng.integers(0, clip.size // 2 + 1)):]
            if not self.augment:
                gap = int(rng.integers(0, rate // 4)) if filled else int(rng.integers(0, rate // 2))
            elif filled == 0:
                gap = 0 if onset else int(rng.uniform(0, FIRST_GAP_S) * rate)
            else:
                gap = int(rng.uniform(0, GAP_S) ** 1.5 / GAP_S ** 0.5 * rate)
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
        x = noises.synthetic(self.rng, n, self.rate)
        if self.rng.random() < 0.15:  # babble under the others; alone it has its own share
            x = self._babble(n) + x
        return (x / rms(x)).astype(np.float32)

    def _babble(self, n):
        babble = sum(self._speech(n) for _ in range(int(self.rng.integers(3, 7))))
        return babble / rms(babble)

    def _noise(self, n, babble_share, synthetic_share):
        r = self.rng.random()
        if r < babble_share:
            return self._babble(n)
        if r < babble_share + synthetic_share:
            return self._synthetic_noise(n)
        return self._recorded_noise(n)

    def pair(self, n):
        """(noisy, clean), float32 of n samples."""
        rng = self.rng
        share = AUGMENTED if self.augment else dict(
            noise_only=NOISE_ONLY_SHARE, clean=CLEAN_SHARE, synthetic=SYNTHETIC_SHARE, babble=BABBLE_SHARE)
        onset = self.augment and rng.random() < AUGMENTED["onset"]
        speech = self._speech(n, onset)
        if rng.random() < 0.7:
            speech = random_eq(rng, speech, self.rate)
        noise = self._noise(n, share["babble"], share["synthetic"])
        if self.augment and rng.random() < AUGMENTED["layered"]:
            under = self._noise(n, 0.0, 0.5)
            noise = noise / rms(noise) + under / rms(under) * 10 ** (rng.uniform(-15, 0) / 20)
        if rng.random() < 0.3:
            noise = random_eq(rng, noise, self.rate)
        if self.augment and rng.random() < AUGMENTED["room"]:
            # The target is the reverberant speech: the room is not to be removed.
            speech, noise = in_room(rng, speech, self.rate), in_room(rng, noise, self.rate)
        level_range = LEVEL_DBFS if self.augment else (-42.0, -12.0)
        level = 10 ** (rng.uniform(*level_range) / 20)  # speech RMS
        speech = speech / max(rms(speech), 1e-8) * level
        r = rng.random()
        if r < share["noise_only"]:
            speech = np.zeros(n)
            noise_level = 10 ** (rng.uniform(*NOISE_ONLY_DBFS) / 20) if self.augment else level
            noise = noise / max(rms(noise), 1e-8) * noise_level
        elif r < share["noise_only"] + share["clean"]:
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


def noise_alone_set(noise, seconds, levels_dbfs, per_level, seed):
    """Recorded noise alone at fixed levels, the same every time: what a
    pause leaves is what a user judges, and mixtures cannot show it."""
    mixer = Mixer(noise, noise, seed, False)
    n = int(seconds * noise.rate)
    clips = []
    for dbfs in levels_dbfs:
        for _ in range(per_level):
            v = mixer._recorded_noise(n)
            clips.append((v / rms(v) * 10 ** (dbfs / 20)).astype(np.float32))
    return np.stack(clips)
