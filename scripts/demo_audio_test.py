"""Checks the demo's measuring pieces against cases with known answers, and
that it reads the example host's output as the host writes it.

    /usr/bin/python3 demo_audio_test.py ENHANCE_WAV SAMPLE.wav WORK_DIR
"""

import os
import sys

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_audio as da  # noqa: E402

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def main():
    host, sample, work = sys.argv[1:4]
    rng = np.random.default_rng(3)

    x = rng.standard_normal(da.RATE)
    for delay in (0, 1, 480, 1440, 5000):
        delayed = np.concatenate([np.zeros(delay), x])[:len(x)]
        check(da.latency(x, delayed) == delay, f"latency {da.latency(x, delayed)} for a delay of {delay}")
        back = da.align(delayed[:, None], delay, len(x))[:, 0]
        check(np.array_equal(back[:len(x) - delay], x[:len(x) - delay]), f"align does not undo a delay of {delay}")

    noise = rng.standard_normal(len(x))
    noise *= np.sqrt(np.sum(x ** 2) / np.sum(noise ** 2)) / np.sqrt(10)  # 10 dB below
    check(abs(da.snr(x, x + noise) - 10.0) < 1e-9, f"snr {da.snr(x, x + noise)} for noise 10 dB down")
    check(abs(da.si_sdr(x, x + noise) - 10.0) < 0.2, f"si_sdr {da.si_sdr(x, x + noise)} at 10 dB")
    check(abs(da.si_sdr(x, 0.3 * (x + noise)) - da.si_sdr(x, x + noise)) < 1e-9, "si_sdr depends on the scale")
    stereo = np.stack([x, x], axis=1)
    check(abs(da.si_sdr(stereo, stereo + np.stack([noise, noise], axis=1)) - da.si_sdr(x, x + noise)) < 1e-9,
          "si_sdr over both channels differs from one channel's with the same noise")

    # Speech in frames 20-49 and 53-79 (a 3-frame pause bridged), silence elsewhere.
    clean = np.zeros(100 * da.FRAME)
    clean[20 * da.FRAME:50 * da.FRAME] = rng.standard_normal(30 * da.FRAME)
    clean[53 * da.FRAME:80 * da.FRAME] = rng.standard_normal(27 * da.FRAME)
    truth = da.speech_truth(clean)
    check(np.array_equal(np.flatnonzero(truth), np.arange(20, 80)), "speech_truth: %s" % np.flatnonzero(truth))
    check(np.array_equal(da.segments_to_frames([(0.2, 0.8)], 100), truth), "segments_to_frames disagrees")
    check(np.array_equal(np.flatnonzero(da.shift(truth, 3)), np.arange(23, 83)), "shift later")
    check(np.array_equal(np.flatnonzero(da.shift(truth, -25)), np.arange(0, 55)), "shift earlier")

    segments, summary = da.run_host(host, "tobrin-s", 2, sample, os.path.join(work, "demo-audio-out.wav"))
    frames = sf.info(sample).frames
    check(summary["frames"] == frames, f"summary read as {summary['frames']} frames, the file has {frames}")
    check(len(segments) >= 5, f"read {len(segments)} speech segments from the host, the sample has seven bursts")
    check(all(0 <= a < b <= frames / da.RATE + 0.01 for a, b in segments), f"segments out of the file: {segments}")

    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
