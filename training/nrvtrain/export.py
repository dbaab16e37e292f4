"""Writes a trained checkpoint as the compact weights file kept in the
repository (training/weights/MODEL.nrvw), which the model writer expands to
the f32 model file at build time.

    /usr/bin/python3 -m nrvtrain.export MODEL [--checkpoint PATH] [--f16]

Matrices are stored as int8 rows with one f32 scale per row, everything else
as f16; the SI-SDR cost of that rounding on the validation mixtures is printed.
"""

import argparse
import os
import struct
import sys

import numpy as np
import torch

from . import data

VERSION = 1
F16, INT8_ROWS = 0, 1
FIXED = ("erb_filterbank", "erb_inverse")
# Below this many values a matrix costs more in scales than it saves.
INT8_MIN_ELEMENTS = 4096


def weights_path(model):
    return os.path.join(os.path.dirname(__file__), "..", "weights", f"{model}.nrvw")


def quantise(name, value, use_int8):
    """(encoding, rows, cols, payload bytes, the values the runtime will see)."""
    v = value.astype(np.float32)
    rows, cols = (v.shape[0], int(np.prod(v.shape[1:]))) if v.ndim >= 2 else (1, v.size)
    v = v.reshape(rows, cols)
    if use_int8 and v.ndim == 2 and v.size >= INT8_MIN_ELEMENTS and rows > 1:
        scale = np.abs(v).max(axis=1) / 127.0
        scale = np.where(scale > 0, scale, 1.0).astype(np.float32)
        q = np.clip(np.round(v / scale[:, None]), -127, 127).astype(np.int8)
        return INT8_ROWS, rows, cols, scale.tobytes() + q.tobytes(), (scale[:, None] * q).astype(np.float32)
    h = v.astype(np.float16)
    return F16, rows, cols, h.tobytes(), h.astype(np.float32)


def encode(state, use_int8=True):
    """Compact bytes and the rounded state dict."""
    out = [b"NRVW", struct.pack("<II", VERSION, 0)]
    rounded, count = {}, 0
    for key, tensor in state.items():
        name = key.replace("__", ".")
        if name in FIXED:
            rounded[key] = tensor
            continue
        enc, rows, cols, payload, values = quantise(name, tensor.numpy(), use_int8)
        raw = name.encode()
        out.append(struct.pack("<H", len(raw)) + raw + struct.pack("<BII", enc, rows, cols) + payload)
        rounded[key] = torch.from_numpy(values.reshape(tensor.shape))
        count += 1
    out[1] = struct.pack("<II", VERSION, count)
    return b"".join(out), rounded


def average(states):
    """Mean of several checkpoints' weights: late checkpoints of one run
    scatter around a better point than any one of them."""
    return {k: sum(s[k] for s in states) / len(states) for k in states[0]}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model", choices=["wendrel_l", "tobrin_l", "tobrin_s"])
    parser.add_argument("--checkpoint", nargs="+",
                        help="checkpoints whose weights are averaged (default: the run's latest)")
    parser.add_argument("--f16", action="store_true", help="every tensor as f16")
    parser.add_argument("--writer", help="nrv-model-writer: also measure the rounding's SI-SDR cost")
    args = parser.parse_args(argv)
    paths = args.checkpoint or [os.path.join(data.cache_dir(), "runs", args.model, "checkpoint.pt")]
    state = average([torch.load(p)["net"] for p in paths])
    blob, rounded = encode(state, not args.f16)
    if args.writer:
        from .train import Trainer, options
        trainer = Trainer(options([args.model, "--writer", args.writer]), checkpoint=paths[-1])
        trainer.net.load_state_dict(state)
        exact_gain, exact_left = trainer.validate()
        trainer.net.load_state_dict(rounded)
        gain, left = trainer.validate()
        print(f"validation SI-SDR gain {exact_gain:.3f} dB in f32, {exact_gain - gain:.3f} dB lost to the rounding; "
              f"noise alone left {exact_left:.2f} dB in f32, {left:.2f} dB rounded")
    path = weights_path(args.model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(blob)
    print(f"{path}: {len(blob) / 1e6:.1f} MB")


if __name__ == "__main__":
    main(sys.argv[1:])
