"""Moving tensors between the sequence network, model files and the compact
weights file kept in the repository."""

import json
import math
import struct

import numpy as np
import torch


def read_manifest(path):
    with open(path) as f:
        return json.load(f)


def load_model_file(net, model_path, manifest):
    """Copies every tensor of a model file into the network."""
    blob = np.fromfile(model_path, dtype=np.uint8)
    state = net.state_dict()
    with torch.no_grad():
        for t in manifest["tensors"]:
            values = blob[t["offset"]:t["offset"] + 4 * t["elements"]].view("<f4")
            key = t["name"].replace(".", "__")
            state[key].copy_(torch.from_numpy(values.reshape(t["shape"]).copy()))


def read_compact(path, shapes):
    """A compact weights file (as the export writes it) as a state dict for
    tensors of the given shapes, keyed as the network's parameters."""
    blob = open(path, "rb").read()
    magic, version, count = blob[:4], *struct.unpack_from("<II", blob, 4)
    assert magic == b"NRVW" and version == 1, f"{path} is not a weights file"
    pos, state = 12, {}
    for _ in range(count):
        (length,) = struct.unpack_from("<H", blob, pos)
        name = blob[pos + 2:pos + 2 + length].decode()
        encoding, rows, cols = struct.unpack_from("<BII", blob, pos + 2 + length)
        pos += 2 + length + 9
        if encoding == 0:
            values = np.frombuffer(blob, "<f2", rows * cols, pos).astype(np.float32)
            pos += 2 * rows * cols
        else:
            scales = np.frombuffer(blob, "<f4", rows, pos)
            q = np.frombuffer(blob, np.int8, rows * cols, pos + 4 * rows).reshape(rows, cols)
            values = (scales[:, None] * q).astype(np.float32)
            pos += 4 * rows + rows * cols
        state[name.replace(".", "__")] = torch.from_numpy(values.reshape(shapes[name]).copy())
    return state
