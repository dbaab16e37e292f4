#!/usr/bin/env python3
"""Trained weights survive the trip through the compact file: what the export
rounds to is exactly what the model writer expands into the model file, for
every tensor, and the rounding stays within its bound.

    test_compact_weights.py --writer PATH --preset NAME --work DIR
"""

import argparse
import os
import subprocess
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from nrvtrain import export  # noqa: E402
from nrvtrain.model import EnhancementNet  # noqa: E402
from nrvtrain.weights import load_model_file, read_compact, read_manifest  # noqa: E402


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--writer", required=True)
    parser.add_argument("--preset", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args(argv)
    os.makedirs(args.work, exist_ok=True)
    base = os.path.join(args.work, args.preset)

    def write(weights, path):
        subprocess.run([args.writer, "--preset", args.preset, "--weights", weights, "--seed", "11",
                        "--output", path + ".nrv", "--manifest", path + ".json"], check=True)
        manifest = read_manifest(path + ".json")
        net = EnhancementNet(manifest)
        load_model_file(net, path + ".nrv", manifest)
        return net, os.path.getsize(path + ".nrv")

    source, size = write("random", base + "-random")
    state = source.state_dict()
    # A wide range of magnitudes inside one row, and values f16 rounds.
    state["erb_conv0__norm__bias"].copy_(torch.linspace(-3e4, 3e4, state["erb_conv0__norm__bias"].numel()))
    blob, rounded = export.encode(state)
    with open(base + ".nrvw", "wb") as f:
        f.write(blob)
    expanded, expanded_size = write(base + ".nrvw", base + "-trained")
    assert expanded_size == size, "the trained file's layout differs"
    assert len(blob) < size / 3, f"compact weights take {len(blob)} bytes of {size}"

    got = expanded.state_dict()
    # Training resumes from the same file: Python reads back what the writer expanded.
    shapes = {t["name"]: tuple(t["shape"]) for t in read_manifest(base + "-trained.json")["tensors"]}
    resumed = read_compact(base + ".nrvw", shapes)
    assert len(resumed) == len(rounded) - 2
    for key, value in resumed.items():
        assert torch.equal(value, got[key]), f"{key} reads back differently"
    for key, value in rounded.items():
        assert torch.equal(got[key], value.to(got[key].dtype)), f"{key} differs from what the export rounded"
        original = state[key]
        if key in ("erb_filterbank", "erb_inverse"):
            continue
        rows = original.reshape(original.shape[0], -1) if original.dim() >= 2 else original.reshape(1, -1)
        bound = rows.abs().amax(dim=1, keepdim=True) / 127.0 * 0.5 * 1.001
        err = (got[key].reshape(rows.shape) - rows).abs()
        assert (err <= torch.maximum(bound, rows.abs() * 2 ** -11)).all(), f"{key} rounds too coarsely"
    print(f"{args.preset}: {len(blob) / 1e6:.2f} MB compact for a {size / 1e6:.2f} MB model file")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
