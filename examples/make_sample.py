"""Writes a synthetic speech-like test signal: voiced harmonic bursts with
pauses, plus steady noise, as a 48 kHz stereo 16-bit WAV file.

    /usr/bin/python3 make_sample.py OUTPUT.wav [--seconds 6] [--noise 0.003]
"""

import argparse
import wave

import numpy as np

RATE = 48000


def voiced_bursts(seconds, rng):
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    out = np.zeros(n)
    start = 0.3
    while start < seconds - 0.4:
        length = rng.uniform(0.25, 0.8)
        end = min(start + length, seconds)
        idx = (t >= start) & (t < end)
        local = t[idx] - start
        f0 = rng.uniform(110, 220) * (1 + 0.08 * np.sin(2 * np.pi * 3 * local))  # a gliding pitch
        phase = 2 * np.pi * np.cumsum(f0) / RATE
        formants = (rng.uniform(500, 800), rng.uniform(1100, 1800), rng.uniform(2300, 3000))
        voice = np.zeros(idx.sum())
        for h in range(1, 30):
            frequency = h * f0
            weight = sum(np.exp(-((frequency - f) / 150.0) ** 2) for f in formants) + 0.05
            voice += weight / h * np.sin(h * phase)
        envelope = np.sin(np.pi * local / length) ** 0.5
        out[idx] = envelope * voice
        start = end + rng.uniform(0.2, 0.6)  # a pause
    return 0.25 * out / max(np.max(np.abs(out)), 1e-9)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--seconds", type=float, default=6.0)
    parser.add_argument("--noise", type=float, default=0.003, help="noise level (RMS, full scale 1.0)")
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    speech = voiced_bursts(args.seconds, rng)
    left = speech + args.noise * rng.standard_normal(speech.size)
    right = 0.8 * speech + args.noise * rng.standard_normal(speech.size)
    stereo = np.clip(np.stack([left, right], axis=1), -1.0, 1.0)
    pcm = (stereo * 32767).astype("<i2")
    with wave.open(args.output, "wb") as f:
        f.setnchannels(2)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(pcm.tobytes())
    print("wrote %s: %.1f s, %d Hz, 2 channels" % (args.output, args.seconds, RATE))


if __name__ == "__main__":
    main()
