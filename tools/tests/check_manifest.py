"""Reads model files through their JSON manifests with numpy, as the Python
reference tests do, and checks the manifest against the bytes.

usage: check_manifest.py WRITER WORKDIR EMBEDDED_JSON EMBEDDED_FILE
"""
import json
import os
import subprocess
import sys

import numpy as np


def load(json_path, model_path):
    with open(json_path) as f:
        manifest = json.load(f)
    raw = np.fromfile(model_path, dtype=np.uint8)
    assert raw.size == manifest["file_size"], (raw.size, manifest["file_size"])
    tensors = {}
    end = manifest["data_offset"]
    for t in manifest["tensors"]:
        count = int(np.prod(t["shape"]))
        assert count == t["elements"], t
        assert (t["offset"] - manifest["data_offset"]) % 64 == 0, t
        assert t["offset"] == manifest["data_offset"] + (end - manifest["data_offset"] + 63) // 64 * 64, t
        data = raw[t["offset"]:t["offset"] + 4 * count].view("<f4").reshape(t["shape"])
        tensors[t["name"]] = data
        end = t["offset"] + 4 * count
    assert end == raw.size, (end, raw.size)
    return manifest, tensors


def check_erb(manifest, tensors):
    bins, bands = manifest["num_bins"], manifest["config"]["erb_bands"]
    fb, inv = tensors["erb_filterbank"], tensors["erb_inverse"]
    assert fb.shape == (bins, bands) and inv.shape == (bands, bins)
    assert np.all((fb != 0).sum(axis=1) == 1)
    np.testing.assert_allclose(fb.sum(axis=0), 1.0, rtol=1e-6)
    np.testing.assert_array_equal(inv, (fb.T != 0).astype(np.float32))
    widths = (inv != 0).sum(axis=1)
    assert np.all(np.diff(widths) >= 0) and widths.min() >= 1


def check_tobrin_s(manifest, tensors):
    assert manifest["sample_rate"] == 48000 and manifest["num_bins"] == 481
    assert len(tensors) == 201
    assert tensors["erb_conv1.pointwise.weight"].shape == (64, 64)
    assert tensors["df_output.7.weight"].shape == (32, 120)
    assert all(np.isfinite(t).all() for t in tensors.values())
    check_erb(manifest, tensors)


def check_placeholder(manifest, tensors):
    c = manifest["config"]
    check_tobrin_s(manifest, tensors)
    assert tensors["erb_mask_output.norm.bias"][0] == 20.0
    target = c["df_order"] - c["df_lookahead"] - 1
    expected = np.zeros(2 * c["df_order"], dtype=np.float32)
    expected[2 * target] = 1.0
    np.testing.assert_array_equal(tensors["df_pathway.norm.bias"], expected)
    assert not tensors["enc_gru.gru.0.weight_ih"].any()


def run_writer(writer, workdir, name, *args):
    model = os.path.join(workdir, name + ".nrvm")
    manifest = os.path.join(workdir, name + ".json")
    subprocess.run([writer, "--output", model, "--manifest", manifest, *args], check=True)
    return load(manifest, model)


def main():
    writer, workdir, embedded_json, embedded_file = sys.argv[1:5]
    os.makedirs(workdir, exist_ok=True)
    # The embedded file carries the trained weights where there are any.
    check_tobrin_s(*load(embedded_json, embedded_file))
    check_placeholder(*run_writer(writer, workdir, "placeholder", "--preset", "tobrin_s"))

    manifest, tensors = run_writer(
        writer, workdir, "small_random", "--preset", "tobrin_s", "--weights", "random", "--seed", "5",
        "--sample-rate", "16000", "--num-bins", "33", "--fft-size", "64", "--hop-size", "32",
        "--erb-bands", "8", "--df-bins", "8", "--df-order", "3", "--df-lookahead", "1",
        "--conv-channels", "8", "--emb-hidden", "16", "--linear-groups", "2", "--df-gru-layers", "1",
        "--input-conv-kernel", "2,3", "--speech-gate-blend", "0.5", "--default-enhancement-level", "none")
    assert manifest["persistent_arena_bytes"] == 64 + 128 + 64, manifest["persistent_arena_bytes"]
    assert manifest["speech_gate_blend"] == 0.5 and manifest["default_enhancement_level"] is None
    assert tensors["erb_conv0.conv.weight"].shape == (8, 6)
    assert tensors["df_pathway.conv.weight"].shape == (6, 4)  # gcd(8, 6) = 2 groups
    assert "df_gru.gru.1.weight_ih" not in tensors
    bound = 1.0 / np.sqrt(6)
    w = tensors["erb_conv0.conv.weight"]
    assert np.all(np.abs(w) <= bound) and w.std() > bound / 4
    var = tensors["erb_conv1.norm.running_var"]
    assert np.all((var >= 0.5) & (var <= 1.5))
    check_erb(manifest, tensors)

    manifest, tensors = run_writer(writer, workdir, "pass_through", "--network", "none",
                                   "--default-enhancement-level", "0")
    assert manifest["network"] == 0 and manifest["default_enhancement_level"] == 0.0
    assert tensors == {} and manifest["data_offset"] == manifest["file_size"]

    bad = subprocess.run([writer, "--output", os.path.join(workdir, "x.nrvm"), "--linear-groups", "9"],
                         capture_output=True)
    assert bad.returncode != 0 and b"linear_groups" in bad.stderr, bad
    print("manifest checks passed")


if __name__ == "__main__":
    main()
