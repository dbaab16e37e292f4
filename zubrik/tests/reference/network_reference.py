#!/usr/bin/env python3
"""Independent PyTorch model of the enhancement network.

Reads a model file's weights through the writer's JSON manifest, runs the
network hop by hop over a seeded random spectrum sequence kept in a history
buffer (shifted towards the past, newest frame last) and writes the inputs, the
outputs and the recurrent states of every hop to a binary file that the C++
network test replays.

The network is written with stock torch modules (Conv2d, BatchNorm2d in eval
mode, GRU) and plain tensor ops, in float64, so that it shares no code and no
rounding order with the C++ implementation.
"""

import argparse
import json
import math
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

ERB_LOG_FLOOR = 1e-10
ERB_FEATURE_DIVISOR = 40.0
ERB_MASK_FLOOR = 1e-4
BATCH_NORM_EPSILON = 1e-5

DTYPE = torch.float64

ACTIVATIONS = {"ReLU": torch.relu, "Sigmoid": torch.sigmoid, "Tanh": torch.tanh, "Linear": lambda x: x}
ACTIVATION_BY_INDEX = ["ReLU", "Sigmoid", "Tanh", "Linear"]


class Weights:
    """Tensors of one model file, looked up by record path."""

    def __init__(self, model_path, manifest):
        self.blob = np.fromfile(model_path, dtype=np.uint8)
        self.entries = {t["name"]: t for t in manifest["tensors"]}

    def has(self, name):
        return name in self.entries

    def get(self, name):
        entry = self.entries[name]
        start, count = entry["offset"], entry["elements"]
        values = self.blob[start:start + 4 * count].view("<f4")
        shape = entry["shape"]
        assert math.prod(shape) == count, f"{name}: {shape} vs {count} elements"
        return torch.tensor(values.astype(np.float64).reshape(shape), dtype=DTYPE)


def gcd(a, b):
    return math.gcd(a, b)


class ConvNormAct(nn.Module):
    """Optional causal time padding, grouped conv, optional pointwise conv,
    optional batch norm, activation."""

    def __init__(self, w, name, cin, cout, kernel, lookahead, fstride, activation, time_pad, separable):
        super().__init__()
        kt, kf = kernel
        groups = gcd(cin, cout) if separable else 1
        top, bottom = kt - 1 - lookahead, lookahead
        self.pad = (0, 0, top, bottom) if time_pad and (top or bottom) else None
        self.conv = nn.Conv2d(cin, cout, (kt, kf), stride=(1, fstride), padding=(0, kf // 2),
                              groups=groups, bias=w.has(f"{name}.conv.bias")).to(DTYPE)
        load_conv(self.conv, w, f"{name}.conv")
        needs_pointwise = separable and groups != 1 and (kt, kf) != (1, 1)
        self.pointwise = None
        if needs_pointwise:
            self.pointwise = nn.Conv2d(cout, cout, 1, bias=w.has(f"{name}.pointwise.bias")).to(DTYPE)
            load_conv(self.pointwise, w, f"{name}.pointwise")
        self.norm = None
        if w.has(f"{name}.norm.weight"):
            self.norm = nn.BatchNorm2d(cout, eps=BATCH_NORM_EPSILON).to(DTYPE).eval()
            load_norm(self.norm, w, f"{name}.norm")
        self.activation = ACTIVATIONS[activation]

    def forward(self, x):
        if self.pad is not None:
            x = F.pad(x, self.pad)
        x = self.conv(x)
        if self.pointwise is not None:
            x = self.pointwise(x)
        if self.norm is not None:
            x = self.norm(x)
        return self.activation(x)


class ConvPixelShuffle(nn.Module):
    """Up-sampling block: pad, depthwise conv, pointwise conv to twice the
    channels, batch norm, ReLU, then channels moved onto the frequency axis."""

    def __init__(self, w, name, ch, kernel):
        super().__init__()
        kt, kf = kernel
        self.pad = (kf // 2, kf // 2, kt - 1, 0)
        self.ch = ch
        self.conv = nn.Conv2d(ch, ch, (kt, kf), groups=ch, bias=w.has(f"{name}.conv.bias")).to(DTYPE)
        load_conv(self.conv, w, f"{name}.conv")
        self.pointwise = nn.Conv2d(ch, 2 * ch, 1, bias=w.has(f"{name}.pointwise.bias")).to(DTYPE)
        load_conv(self.pointwise, w, f"{name}.pointwise")
        self.norm = nn.BatchNorm2d(2 * ch, eps=BATCH_NORM_EPSILON).to(DTYPE).eval()
        load_norm(self.norm, w, f"{name}.norm")

    def forward(self, x):
        y = torch.relu(self.norm(self.pointwise(self.conv(F.pad(x, self.pad)))))
        n, _, t, f = y.shape
        # out[n][k][t][f*2 + j] = y[n][j*ch + k][t][f]
        return y.view(n, 2, self.ch, t, f).permute(0, 2, 3, 4, 1).reshape(n, self.ch, t, 2 * f)


class GroupedLinear(nn.Module):
    def __init__(self, w, name, groups):
        super().__init__()
        self.weights = [w.get(f"{name}.{g}.weight") for g in range(groups)]
        self.biases = [w.get(f"{name}.{g}.bias") if w.has(f"{name}.{g}.bias") else None
                       for g in range(groups)]

    def forward(self, x):
        size = self.weights[0].shape[0]
        outs = []
        for g, (wg, bg) in enumerate(zip(self.weights, self.biases)):
            y = x[..., g * size:(g + 1) * size] @ wg
            outs.append(y if bg is None else y + bg)
        return torch.cat(outs, dim=-1)


class SqueezedGru(nn.Module):
    def __init__(self, w, name, hidden, layers, groups, has_output):
        super().__init__()
        self.input = GroupedLinear(w, f"{name}.input", groups)
        self.gru = nn.GRU(hidden, hidden, num_layers=layers, batch_first=True).to(DTYPE)
        with torch.no_grad():
            for l in range(layers):
                prefix = f"{name}.gru.{l}"
                # Stored [in, 3h] as right operands; torch keeps [3h, in].
                getattr(self.gru, f"weight_ih_l{l}").copy_(w.get(f"{prefix}.weight_ih").T)
                getattr(self.gru, f"weight_hh_l{l}").copy_(w.get(f"{prefix}.weight_hh").T)
                getattr(self.gru, f"bias_ih_l{l}").copy_(w.get(f"{prefix}.bias_ih"))
                getattr(self.gru, f"bias_hh_l{l}").copy_(w.get(f"{prefix}.bias_hh"))
        self.output = GroupedLinear(w, f"{name}.output", groups) if has_output else None
        self.state = torch.zeros(layers, 1, hidden, dtype=DTYPE)

    def forward(self, x):
        x = torch.relu(self.input(x))
        y, self.state = self.gru(x, self.state)
        if self.output is not None:
            y = torch.relu(self.output(y))
        return y

    def reset(self):
        self.state = torch.zeros_like(self.state)


class Network(nn.Module):
    def __init__(self, w, cfg):
        super().__init__()
        ch, e, d, k = cfg["conv_channels"], cfg["erb_bands"], cfg["df_bins"], cfg["df_order"]
        h, g = cfg["emb_hidden"], cfg["linear_groups"]
        kin, kc = tuple(cfg["input_conv_kernel"]), tuple(cfg["conv_kernel"])
        sep, la = cfg["separable_convs"], cfg["conv_lookahead"]
        assert sep, "the reference models separable networks only"

        def cna(name, cin, cout, kernel, lookahead=0, fstride=1, act="ReLU", time_pad=True):
            return ConvNormAct(w, name, cin, cout, kernel, lookahead, fstride, act, time_pad, sep)

        self.erb_conv0 = cna("erb_conv0", 1, ch, kin, la, time_pad=False)
        self.erb_conv1 = cna("erb_conv1", ch, ch, kc, fstride=2)
        self.erb_conv2 = cna("erb_conv2", ch, ch, kc, fstride=2)
        self.erb_conv3 = cna("erb_conv3", ch, ch, kc)
        self.df_conv0 = cna("df_conv0", 2, ch, kin, la, time_pad=False)
        self.df_conv1 = cna("df_conv1", ch, ch, kc, fstride=2)
        self.df_embedding = GroupedLinear(w, "df_embedding", g)
        self.enc_gru = SqueezedGru(w, "enc_gru", h, cfg["enc_gru_layers"], g, False)
        self.erb_gru = SqueezedGru(w, "erb_gru", h, cfg["erb_gru_layers"], g, True)
        self.erb_pathway3 = cna("erb_pathway3", ch, ch, (1, 1))
        self.erb_pathway2 = cna("erb_pathway2", ch, ch, (1, 1))
        self.erb_pathway1 = cna("erb_pathway1", ch, ch, (1, 1))
        self.erb_pathway0 = cna("erb_pathway0", ch, ch, (1, 1))
        self.erb_decode3 = cna("erb_decode3", ch, ch, kc)
        self.erb_decode2 = ConvPixelShuffle(w, "erb_decode2", ch, kc)
        self.erb_decode1 = ConvPixelShuffle(w, "erb_decode1", ch, kc)
        self.erb_mask_output = cna("erb_mask_output", ch, 1, kc, act=cfg["erb_output_activation"])
        self.df_pathway = cna("df_pathway", ch, 2 * k, (1, 1))
        self.df_gru = SqueezedGru(w, "df_gru", h, cfg["df_gru_layers"], g, False)
        self.df_output = GroupedLinear(w, "df_output", g)
        self.df_activation = ACTIVATIONS[cfg["df_output_activation"]]
        self.erb_filterbank = w.get("erb_filterbank")
        self.erb_inverse = w.get("erb_inverse")

        self.d, self.k = d, k
        self.scale = torch.tensor(np.float32(2 * cfg["hop_size"]) /
                                  (np.float32(cfg["fft_size"]) * np.float32(cfg["fft_size"])),
                                  dtype=DTYPE)
        t_in = kin[0]
        end = k - cfg["df_lookahead"] + la
        self.input_frames = (end - t_in, end)
        self.target_frame = k - cfg["df_lookahead"] - 1

    def grus(self):
        return [self.enc_gru, self.erb_gru, self.df_gru]

    def forward(self, history):
        """history [1, 2, F, K] -> enhanced target frame [2, F], plus the ERB features."""
        x = history * self.scale
        v = x[..., self.input_frames[0]:self.input_frames[1]]                 # [1, 2, F, T]
        power = (v[0, 0] ** 2 + v[0, 1] ** 2).T                               # [T, F]
        feat = torch.log10(power @ self.erb_filterbank + ERB_LOG_FLOOR) * 10 / ERB_FEATURE_DIVISOR
        feat = feat[None, None]                                               # [1, 1, T, E]
        dff = v.permute(0, 1, 3, 2)[..., :self.d]                             # [1, 2, T, D]

        e0 = self.erb_conv0(feat)
        e1 = self.erb_conv1(e0)
        e2 = self.erb_conv2(e1)
        e3 = self.erb_conv3(e2)
        c0 = self.df_conv0(dff)
        c1 = self.df_conv1(c0)
        cemb = torch.relu(self.df_embedding(c1.permute(0, 2, 3, 1).flatten(2)))
        emb = torch.cat([e3.permute(0, 2, 3, 1).flatten(2), cemb], dim=2)
        emb = self.enc_gru(emb)                                               # [1, 1, H]

        b, _, t3, f3 = e3.shape
        dec = self.erb_gru(emb).reshape(b, t3, f3, -1).permute(0, 3, 1, 2)
        dec = self.erb_decode3(self.erb_pathway3(e3) + dec)
        dec = self.erb_decode2(self.erb_pathway2(e2) + dec)
        dec = self.erb_decode1(self.erb_pathway1(e1) + dec)
        mask = self.erb_mask_output(self.erb_pathway0(e0) + dec)              # [1, 1, 1, E]

        c = self.df_gru(emb)
        coef = self.df_activation(self.df_output(c))                          # [1, 1, 2KD]
        coef = coef.reshape(b, 1, self.d, 2 * self.k) + self.df_pathway(c0).permute(0, 2, 3, 1)
        coef = coef.reshape(b, self.d, self.k, 2)                             # tap k meets frame k
        taps = torch.complex(coef[..., 0], coef[..., 1])                      # [1, D, K]
        spec = torch.complex(x[:, 0, :self.d, :], x[:, 1, :self.d, :])        # [1, D, K]
        low = (taps * spec).sum(dim=-1)[0]                                    # [D]

        target = x[0, :, :, self.target_frame].clone()                        # [2, F]
        target[0, :self.d] = low.real
        target[1, :self.d] = low.imag
        gains = torch.clamp(mask[0, 0], min=ERB_MASK_FLOOR) @ self.erb_inverse  # [1, F]
        return target * gains / self.scale, feat

    def reset(self):
        for gru in self.grus():
            gru.reset()


def load_config(manifest):
    cfg = dict(manifest["config"])
    for key in ("erb_output_activation", "df_output_activation"):
        if isinstance(cfg[key], int):
            cfg[key] = ACTIVATION_BY_INDEX[cfg[key]]
    return cfg


def load_conv(conv, w, name):
    with torch.no_grad():
        weight = w.get(f"{name}.weight")
        conv.weight.copy_(weight.reshape(conv.weight.shape))
        if conv.bias is not None:
            conv.bias.copy_(w.get(f"{name}.bias"))


def load_norm(norm, w, name):
    with torch.no_grad():
        norm.weight.copy_(w.get(f"{name}.weight"))
        norm.bias.copy_(w.get(f"{name}.bias"))
        norm.running_mean.copy_(w.get(f"{name}.running_mean"))
        norm.running_var.copy_(w.get(f"{name}.running_var"))


def random_spectra(seed, hops, bins):
    """[hops, 2, bins] spectra: complex values whose magnitudes span a wide range
    per bin, as an STFT of noisy speech gives."""
    rng = np.random.default_rng(seed)
    level = 10.0 ** rng.uniform(-1.0, 2.0, size=(hops, 1, bins))
    return (rng.standard_normal((hops, 2, bins)) * level).astype(np.float32)


def write_reference(path, net, spectra, num_bins, k):
    """Layout (little-endian f32 and u32): magic "NREF", then version 1, bins F,
    df_order, hops, hidden H, input frames T, bands E and the layer counts of
    enc_gru, erb_gru and df_gru; then per hop: the new spectrum [2, F], the
    output [2, F], the ERB features [T, E] and the states [layers, H] of
    enc_gru, erb_gru and df_gru; then one more such record for a hop after a
    reset (history and states zeroed)."""
    hops = spectra.shape[0] - 1
    grus = net.grus()
    hidden = grus[0].state.shape[-1]
    history = torch.zeros(1, 2, num_bins, k, dtype=DTYPE)

    def one_hop(spectrum):
        history[..., :-1] = history[..., 1:].clone()
        history[0, :, :, -1] = torch.tensor(spectrum, dtype=DTYPE)
        with torch.no_grad():
            out, feat = net(history)
        return out, feat

    with open(path, "wb") as f:
        f.write(b"NREF")
        frames = net.input_frames[1] - net.input_frames[0]
        bands = net.erb_filterbank.shape[1]
        f.write(struct.pack("<10I", 1, num_bins, k, hops, hidden, frames, bands,
                            *[g.state.shape[0] for g in grus]))

        def record(spectrum, out, feat):
            f.write(spectrum.astype("<f4").tobytes())
            f.write(out.numpy().astype("<f4").tobytes())
            f.write(feat.numpy().astype("<f4").tobytes())
            for gru in grus:
                f.write(gru.state.numpy().astype("<f4").tobytes())

        for hop in range(hops):
            out, feat = one_hop(spectra[hop])
            record(spectra[hop], out, feat)
        history.zero_()
        net.reset()
        out, feat = one_hop(spectra[hops])
        record(spectra[hops], out, feat)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", required=True, help="model file")
    parser.add_argument("--manifest", required=True, help="the writer's JSON manifest of the model file")
    parser.add_argument("--out", required=True, help="reference file to write")
    parser.add_argument("--hops", type=int, default=60)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    # Small products: worker threads only contend with parallel test runs.
    torch.set_num_threads(1)

    with open(args.manifest) as f:
        manifest = json.load(f)
    cfg = load_config(manifest)
    net = Network(Weights(args.model, manifest), cfg)
    num_bins = net.erb_filterbank.shape[0]
    spectra = random_spectra(args.seed, args.hops + 1, num_bins)
    write_reference(args.out, net, spectra, num_bins, cfg["df_order"])


if __name__ == "__main__":
    main(sys.argv[1:])
