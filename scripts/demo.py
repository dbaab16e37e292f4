"""Makes a noisy recording from Debian packages, enhances it with the example
host for each embedded model and prints what each did: SI-SDR and SNR before
and after, the speech segments found, the detector's frame accuracy and the
real-time factor. Writes noisy.wav, clean.wav, enhanced-MODEL.wav and
spectrograms.png into the output folder.

    /usr/bin/python3 scripts/demo.py HOST OUTPUT_DIR [--docs-png PATH]
"""

import argparse
import io
import os
import sys

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_audio as da  # noqa: E402

MODELS = ("tobrin-l", "tobrin-s", "wendrel-l")
SENSITIVITY = 2  # the demo's and the example's recommended setting
SENSITIVITIES = (2, 6)  # judged against the truth: the recommendation and the core's default


def measure(host, model, out_dir, clean, noisy):
    clean_path, noisy_path = os.path.join(out_dir, "clean.wav"), os.path.join(out_dir, "noisy.wav")
    passed_path = os.path.join(out_dir, f"clean-through-{model}.wav")
    enhanced_path = os.path.join(out_dir, f"enhanced-{model}.wav")

    # The library's delay, once, from clean speech passed through: it is fixed for a model and rate.
    da.run_host(host, model, SENSITIVITY, clean_path, passed_path)
    passed, _ = sf.read(passed_path)
    delay = da.latency(da.mono(clean), da.mono(passed))
    os.remove(passed_path)

    result = {"model": model, "delay": delay, "vad": {}}
    # Decisions come with the output, so the truth is delayed with it.
    truth = da.shift(da.speech_truth(clean), round(delay / da.FRAME))
    for s in SENSITIVITIES:
        target = enhanced_path if s == SENSITIVITY else os.path.join(out_dir, f"vad-{s}-{model}.wav")
        segments, summary = da.run_host(host, model, s, noisy_path, target)
        decided = da.segments_to_frames(segments, len(truth))
        result["vad"][s] = {"segments": segments, "decided": decided,
                            "accuracy": float(np.mean(decided == truth)),
                            "speech_recall": float(np.mean(decided[truth])),
                            "noise_as_speech": float(np.mean(decided[~truth]))}
        if s == SENSITIVITY:
            result["summary"] = summary
            enhanced, _ = sf.read(enhanced_path)
        else:
            os.remove(target)
    enhanced = da.align(enhanced, delay, len(clean))
    result["enhanced"] = enhanced
    result["si_sdr"] = (da.si_sdr(clean, noisy), da.si_sdr(clean, enhanced))
    result["snr"] = (da.snr(clean, noisy), da.snr(clean, enhanced))
    return result


def report(r):
    print(f"\n{r['model']}  (latency {r['delay']} samples, {1000 * r['delay'] / da.RATE:.1f} ms)")
    print(f"  SI-SDR  {r['si_sdr'][0]:6.2f} dB -> {r['si_sdr'][1]:6.2f} dB")
    print(f"  SNR     {r['snr'][0]:6.2f} dB -> {r['snr'][1]:6.2f} dB")
    v = r["vad"][SENSITIVITY]
    segments = ", ".join(f"{a:.2f}-{b:.2f}" for a, b in v["segments"]) or "none"
    print(f"  speech segments (sensitivity {SENSITIVITY}): {segments} s")
    for s, v in r["vad"].items():
        print(f"  VAD sensitivity {s}: frame accuracy {100 * v['accuracy']:5.1f}%, "
              f"speech frames found {100 * v['speech_recall']:5.1f}%, "
              f"non-speech frames called speech {100 * v['noise_as_speech']:5.1f}%")
    m = r["summary"]
    print(f"  {m['frames']} frames, {m['audio']:.2f} s of audio in {m['taken']:.3f} s: "
          f"real-time factor {m['rtf']:.4f}")


def vad_sweep(host, out_dir, model, delay, snrs=(5, 15, 25, 35)):
    """The detector on the demo's speech with the noise at several levels, as
    a working model would leave it: what each sensitivity makes of it."""
    print(f"\nVAD against noise level ({model}; frame accuracy / speech found / non-speech called speech)")
    source, target = os.path.join(out_dir, "sweep.wav"), os.path.join(out_dir, "sweep-out.wav")
    for snr_db in snrs:
        clean, noisy, _ = da.recording(snr_db=snr_db)
        sf.write(source, noisy, da.RATE, subtype="FLOAT")
        truth = da.shift(da.speech_truth(clean), round(delay / da.FRAME))
        cells = []
        for s in SENSITIVITIES:
            segments, _ = da.run_host(host, model, s, source, target)
            decided = da.segments_to_frames(segments, len(truth))
            cells.append(f"S={s}: {100 * np.mean(decided == truth):5.1f}% / {100 * np.mean(decided[truth]):5.1f}% / "
                         f"{100 * np.mean(decided[~truth]):5.1f}%")
        print(f"  SNR {snr_db:2d} dB  " + "   ".join(cells))
    os.remove(source)
    os.remove(target)


def plot(path, clean, noisy, results, small=False):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = [("noisy", da.mono(noisy))] + [(f"enhanced, {r['model']}", da.mono(r["enhanced"])) for r in results]
    rows.append(("clean", da.mono(clean)))
    heights = [3] * len(rows) + [1.2]
    fig, axes = plt.subplots(len(rows) + 1, 1, sharex=True, figsize=(10, 1.3 * len(rows) + 1.2),
                             gridspec_kw={"height_ratios": heights})
    for ax, (title, x) in zip(axes, rows):
        with np.errstate(divide="ignore"):  # the clean reference's silences are exact zeros
            ax.specgram(x, NFFT=1024, Fs=da.RATE, noverlap=768, cmap="magma", vmin=-140, vmax=-40)
        ax.set_facecolor(plt.get_cmap("magma")(0.0))
        ax.set_ylim(0, 8000)
        ax.set_ylabel("kHz", fontsize=8)
        ax.set_yticks([0, 4000, 8000], ["0", "4", "8"], fontsize=7)
        ax.text(0.005, 0.92, title, transform=ax.transAxes, color="white", fontsize=8, va="top")
    vad = axes[-1]
    truth = da.speech_truth(clean)
    t = np.arange(len(truth)) / 100
    # Drawn at the audio's time: the decisions advanced by the latency.
    lines = [("clean speech", truth)] + [(r["model"], da.shift(r["vad"][SENSITIVITY]["decided"], -round(r["delay"] / da.FRAME)))
                                       for r in results]
    for i, (name, decided) in enumerate(lines):
        y = len(lines) - 1 - i
        vad.fill_between(t, y + 0.1, y + 0.1 + 0.8 * decided, step="post", color="C%d" % i, lw=0)
    vad.set_yticks(np.arange(len(lines)) + 0.5, [n for n, _ in reversed(lines)], fontsize=7)
    vad.set_ylim(0, len(lines))
    vad.set_xlim(0, len(truth) / 100)
    vad.set_xlabel("time (s)")
    vad.set_title(f"speech detected (process_with_vad, sensitivity {SENSITIVITY})", fontsize=8, loc="left")
    fig.tight_layout(h_pad=0.3)
    if small:
        # A palette keeps the committed copy small.
        from PIL import Image
        buffer = io.BytesIO()
        fig.savefig(buffer, dpi=70)
        Image.open(buffer).convert("RGB").quantize(128).save(path, optimize=True)
    else:
        fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("host")
    parser.add_argument("out_dir")
    parser.add_argument("--docs-png", help="also write a small copy of the picture here")
    parser.add_argument("--vad-sweep", action="store_true",
                        help="also judge the detector with the noise 5 to 35 dB below the speech")
    args = parser.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)

    clean, noisy, used = da.recording()
    sf.write(os.path.join(args.out_dir, "clean.wav"), clean, da.RATE, subtype="FLOAT")
    sf.write(os.path.join(args.out_dir, "noisy.wav"), noisy, da.RATE, subtype="FLOAT")
    print(f"noisy recording: {len(clean) / da.RATE:.1f} s, {da.RATE} Hz stereo, 5 dB SNR: "
          f"{len(used)} French descriptions from tuxpaint-stamps-default over "
          f"river_loop.ogg (supertuxkart-data), a fan and pink noise")
    # The library enhances the channels' mono mix and returns it on every channel;
    # that mix alone raises the figures, as the noise differs between channels.
    print(f"noisy: SI-SDR {da.si_sdr(clean, noisy):.2f} dB, SNR {da.snr(clean, noisy):.2f} dB; "
          f"its mono mix: SI-SDR {da.si_sdr(da.mono(clean), da.mono(noisy)):.2f} dB, "
          f"SNR {da.snr(da.mono(clean), da.mono(noisy)):.2f} dB")

    results = [measure(args.host, m, args.out_dir, clean, noisy) for m in MODELS]
    for r in results:
        report(r)

    if args.vad_sweep:
        small = next(r for r in results if r["model"] == "tobrin-s")  # the quickest
        vad_sweep(args.host, args.out_dir, small["model"], small["delay"])

    picture = os.path.join(args.out_dir, "spectrograms.png")
    plot(picture, clean, noisy, results)
    if args.docs_png:
        plot(args.docs_png, clean, noisy, results, small=True)
    print(f"\nwrote {args.out_dir}/noisy.wav, {args.out_dir}/enhanced-MODEL.wav and {picture}")


if __name__ == "__main__":
    main()
