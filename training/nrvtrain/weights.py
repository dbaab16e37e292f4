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
