#!/usr/bin/env python3
"""The training network over a whole sequence against the runtime's network
run hop by hop: same random weights, same few seconds of spectra, outputs
within 1e-4 of each hop's peak.

    test_sequence_network.py --replay PATH --writer PATH --preset NAME --work DIR
"""

import argparse
import os
import subprocess
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from nrvtrain.model import EnhancementNet  # noqa: E402
from nrvtrain.signal import Stft  # noqa: E402
from nrvtrain.weights import load_model_file, read_manifest  # noqa: E402

TOLERANCE = 1e-4
SECONDS = 3.0


def test_signal(rate, seconds, seed):
    """Speech-like bursts over coloured noise, with a silent stretch: the
    spectra span silence, quiet and loud frames."""
    rng = np.random.default_rng(seed)
    n = int(rate * seconds)
    t = np.arange(n) / rate
    voiced = np.sin(2 * np.pi * 140 * t * (1 + 0.1 * np.sin(2 * np.pi * 3 * t)))
    voiced = sum(voiced ** k for k in (1, 3, 5)) * (np.sin(2 * np.pi * 2.5 * t) > 0.2)
    noise = np.cumsum(rng.standard_normal(n)) * 0.002 + rng.standard_normal(n) * 0.01
    x = 0.2 * voiced + noise
    x[n // 3:n // 3 + rate // 4] = 0.0
    return x.astype(np.float32)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--replay", required=True)
    parser.add_argument("--writer", required=True)
    parser.add_argument("--preset", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args(argv)
    torch.set_num_threads(1)
    os.makedirs(args.work, exist_ok=True)
    base = os.path.join(args.work, args.preset)
    subprocess.run([args.writer, "--preset", args.preset, "--weights", "random", "--seed", "99",
                    "--output", base + ".nrv", "--manifest", base + ".json"], check=True)
    manifest = read_manifest(base + ".json")
    net = EnhancementNet(manifest).eval()
    load_model_file(net, base + ".nrv", manifest)

    hop = manifest["config"]["hop_size"]
    signal = test_signal(manifest["sample_rate"], SECONDS, seed=5)
    spec = Stft(hop).forward(torch.from_numpy(signal[: len(signal) // hop * hop])[None])[0]
    planes = torch.stack([spec.real, spec.imag], dim=1).numpy().astype("<f4")   # [hops, 2, F]
    planes.tofile(base + ".spectra")
    subprocess.run([args.replay, base + ".nrv", base + ".spectra", base + ".out"], check=True)
    runtime = np.fromfile(base + ".out", dtype="<f4").reshape(planes.shape)

    with torch.no_grad():
        out, _ = net(spec[None])
    ours = torch.stack([out[0].real, out[0].imag], dim=1).numpy()
    peak = np.abs(runtime).max(axis=(1, 2))
    error = np.abs(ours - runtime).max(axis=(1, 2))
    worst = float((error / np.maximum(peak, 1e-30)).max())
    print(f"{args.preset}: {planes.shape[0]} hops, largest error {worst:.2g} of the hop's peak")
    assert np.isfinite(runtime).all() and (peak > 0).mean() > 0.5, "the runtime's output is degenerate"
    bad = np.nonzero(error > TOLERANCE * peak)[0]
    assert bad.size == 0, f"hops {bad[:10].tolist()} differ by more than {TOLERANCE} of their peak"
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
