#!/usr/bin/python3
"""Reference outputs of the convolution layers and blocks, computed by PyTorch
in float64 from float32 inputs and weights.

Usage: conv_reference.py OUTDIR

Writes OUTDIR/index.txt and one raw little-endian f32 file per tensor. Index lines:
  case NAME KIND key=value ...
  tensor NAME TENSOR FILE DIM...
Weights are stored in the library's layouts: convolutions [out, in/groups*kh*kw],
linear layers [in, out].
"""

import math
import os
import sys

import torch
import torch.nn.functional as F

SEED = 20240611


class Writer:
    def __init__(self, outdir):
        self.outdir = outdir
        os.makedirs(outdir, exist_ok=True)
        self.lines = []

    def case(self, name, kind, tensors, **config):
        fields = " ".join(f"{k}={int(v)}" for k, v in config.items())
        self.lines.append(f"case {name} {kind} {fields}".rstrip())
        for tname, t in tensors.items():
            if t is None:
                continue
            data = t.detach().to(torch.float32).contiguous()
            fname = f"{name}.{tname}.f32"
            with open(os.path.join(self.outdir, fname), "wb") as f:
                f.write(data.numpy().astype("<f4").tobytes())
            dims = " ".join(str(d) for d in data.shape)
            self.lines.append(f"tensor {name} {tname} {fname} {dims}")

    def finish(self):
        with open(os.path.join(self.outdir, "index.txt"), "w") as f:
            f.write("\n".join(self.lines) + "\n")


gen = torch.Generator().manual_seed(SEED)


def randn(*shape, scale=1.0):
    # Draw in f32 so that the values the library sees are the values used here.
    return (torch.randn(*shape, generator=gen, dtype=torch.float32) * scale).to(torch.float64)


def uniform(lo, hi, *shape):
    return (torch.rand(*shape, generator=gen, dtype=torch.float32) * (hi - lo) + lo).to(torch.float64)


def f32(t):
    return t.to(torch.float32).to(torch.float64)


def conv_weight(cin, cout, groups, kh, kw):
    return f32(randn(cout, cin // groups, kh, kw, scale=1.0 / math.sqrt(cin // groups * kh * kw)))


def flat_conv(w):
    return w.reshape(w.shape[0], -1)


def bn_params(ch):
    return dict(weight=uniform(0.5, 1.5, ch), bias=randn(ch, scale=0.1), mean=randn(ch, scale=0.1),
                var=uniform(0.5, 2.0, ch))


def batch_norm(x, p):
    return F.batch_norm(x, p["mean"], p["var"], p["weight"], p["bias"], training=False, eps=1e-5)


ACTIVATIONS = {0: torch.relu, 1: torch.sigmoid, 2: torch.tanh, 3: lambda x: x}


def conv_cases(w):
    # name, input shape, cin, cout, groups, kernel, stride, padding, dilation, bias
    table = [
        ("std_3x3_pad", (2, 3, 5, 7), 3, 5, 1, (3, 3), (1, 1), (1, 1), (1, 1), True),
        ("std_3x3_rank3", (1, 3, 32), 1, 8, 1, (3, 3), (1, 1), (0, 1), (1, 1), False),
        ("std_1x3_stride", (1, 6, 2, 11), 6, 4, 1, (1, 3), (1, 2), (0, 1), (1, 1), True),
        ("std_1x3_rowpad", (1, 3, 2, 6), 3, 2, 1, (1, 3), (2, 1), (1, 0), (1, 1), False),
        ("std_1x1_copy", (2, 8, 3, 5), 8, 6, 1, (1, 1), (1, 1), (0, 0), (1, 1), True),
        ("std_1x1_stride", (1, 8, 1, 9), 8, 6, 1, (1, 1), (1, 2), (0, 0), (1, 1), False),
        ("std_general", (1, 3, 6, 9), 3, 4, 1, (2, 3), (2, 1), (1, 2), (2, 2), True),
        ("grouped_1x3", (2, 8, 2, 7), 8, 6, 2, (1, 3), (1, 1), (0, 1), (1, 1), True),
        ("grouped_1x1", (1, 128, 1, 12), 128, 10, 2, (1, 1), (1, 1), (0, 0), (1, 1), False),
        ("grouped_3x3", (1, 6, 4, 5), 6, 9, 3, (3, 3), (1, 2), (1, 1), (1, 1), False),
        ("dw_1x1", (2, 4, 2, 9), 4, 8, 4, (1, 1), (1, 2), (0, 0), (1, 1), True),
        ("dw_1x3", (1, 4, 2, 32), 4, 4, 4, (1, 3), (1, 2), (0, 1), (1, 1), True),
        ("dw_1x3_rowpad", (1, 3, 2, 8), 3, 6, 3, (1, 3), (1, 1), (1, 0), (1, 1), True),
        ("dw_3x3", (2, 2, 3, 10), 2, 6, 2, (3, 3), (1, 1), (1, 1), (1, 1), False),
        ("dw_3x3_stride", (1, 3, 7, 9), 3, 3, 3, (3, 3), (2, 2), (1, 0), (1, 1), True),
        ("dw_general", (1, 3, 5, 8), 3, 6, 3, (2, 2), (1, 1), (1, 1), (1, 2), True),
        ("dw_3x3_dilated", (1, 2, 6, 9), 2, 2, 2, (3, 3), (1, 2), (2, 2), (2, 2), False),
    ]
    for name, shape, cin, cout, groups, k, s, p, d, with_bias in table:
        x = randn(*shape)
        weight = conv_weight(cin, cout, groups, *k)
        bias = randn(cout, scale=0.5) if with_bias else None
        batched = x if x.dim() == 4 else x.unsqueeze(0)
        y = F.conv2d(batched, weight, bias, stride=s, padding=p, dilation=d, groups=groups)
        y = y if x.dim() == 4 else y.squeeze(0)
        w.case(name, "conv", dict(input=x, weight=flat_conv(weight), bias=bias, output=y), cin=cin, cout=cout,
               groups=groups, kh=k[0], kw=k[1], sh=s[0], sw=s[1], ph=p[0], pw=p[1], dh=d[0], dw=d[1])


def batch_norm_cases(w):
    for name, shape in [("bn_small", (2, 3, 4, 5)), ("bn_wide", (1, 16, 1, 32))]:
        x = randn(*shape)
        p = bn_params(shape[1])
        w.case(name, "batchnorm", dict(input=x, output=batch_norm(x, p), **p))


def linear_cases(w):
    for name, shape, out, with_bias in [("lin_rank2", (5, 12), 7, True), ("lin_rank3", (2, 3, 16), 9, True),
                                        ("lin_rank4", (2, 2, 3, 8), 5, False)]:
        x = randn(*shape)
        weight = f32(randn(out, shape[-1], scale=1.0 / math.sqrt(shape[-1])))  # torch layout [out, in]
        bias = randn(out, scale=0.5) if with_bias else None
        y = F.linear(x, weight, bias)
        w.case(name, "linear", dict(input=x, weight=weight.t(), bias=bias, output=y), fin=shape[-1], fout=out)


def block_cases(w):
    # name, input shape, kt, kf, cin, cout, lookahead, fstride, dilation, activation, fpad, time_pad,
    # separable, conv bias, norm
    table = [
        ("blk_input_std", (1, 1, 3, 16), 3, 3, 1, 8, 2, 1, 1, 0, 1, 0, 1, False, True),
        ("blk_dw_input", (1, 2, 3, 12), 3, 3, 2, 8, 2, 1, 1, 0, 1, 0, 1, False, True),
        ("blk_sep_1x3_stride", (1, 8, 1, 16), 1, 3, 8, 8, 0, 2, 1, 0, 1, 1, 1, False, True),
        ("blk_sep_timepad", (2, 4, 4, 9), 3, 3, 4, 6, 1, 1, 1, 2, 1, 1, 1, True, True),
        ("blk_causal_2x3", (1, 6, 3, 8), 2, 3, 6, 6, 0, 1, 1, 0, 1, 1, 1, False, True),
        ("blk_sep_1x1_dw", (1, 8, 1, 8), 1, 1, 8, 8, 0, 1, 1, 0, 1, 1, 1, False, True),
        ("blk_sep_1x1_grouped", (1, 8, 1, 10), 1, 1, 8, 10, 0, 1, 1, 1, 1, 1, 1, False, True),
        ("blk_mask_sigmoid", (1, 8, 1, 12), 1, 3, 8, 1, 0, 1, 1, 1, 1, 1, 1, True, True),
        ("blk_linear_dilated", (1, 3, 2, 11), 1, 3, 3, 5, 0, 1, 2, 3, 1, 1, 0, True, False),
    ]
    for (name, shape, kt, kf, cin, cout, la, fstride, dil, act, fpad, time_pad, separable, with_bias,
         with_norm) in table:
        x = randn(*shape)
        groups = math.gcd(cin, cout) if separable else 1
        needs_pw = separable and groups != 1 and (kt != 1 or kf != 1)
        conv_w = conv_weight(cin, cout, groups, kt, kf)
        conv_b = randn(cout, scale=0.5) if with_bias else None
        pw_w = conv_weight(cout, cout, 1, 1, 1) if needs_pw else None
        norm = bn_params(cout) if with_norm else None

        y = x
        top, bottom = kt - 1 - la, la
        if time_pad and (top or bottom):
            y = F.pad(y, (0, 0, top, bottom))
        pad_w = dil + kf // 2 - 1 if fpad else 0
        y = F.conv2d(y, conv_w, conv_b, stride=(1, fstride), padding=(0, pad_w), dilation=(1, dil), groups=groups)
        if needs_pw:
            y = F.conv2d(y, pw_w)
        if norm:
            y = batch_norm(y, norm)
        y = ACTIVATIONS[act](y)

        tensors = {"input": x, "conv.weight": flat_conv(conv_w), "conv.bias": conv_b,
                   "pw.weight": flat_conv(pw_w) if needs_pw else None}
        if norm:
            tensors.update({f"norm.{k}": v for k, v in norm.items()})
        tensors["output"] = y
        w.case(name, "block", tensors, kt=kt, kf=kf, cin=cin, cout=cout, lookahead=la, fstride=fstride,
               dilation=dil, activation=act, fpad=fpad, time_pad=time_pad, separable=separable)


def pixel_shuffle_cases(w):
    r = 2
    for name, shape, kt, kf, pw_bias in [("ps_1x3", (1, 4, 1, 5), 1, 3, False), ("ps_2x3", (2, 3, 3, 6), 2, 3, True)]:
        ch = shape[1]
        x = randn(*shape)
        conv_w = conv_weight(ch, ch, ch, kt, kf)
        pw_w = conv_weight(ch, r * ch, 1, 1, 1)
        pw_b = randn(r * ch, scale=0.5) if pw_bias else None
        norm = bn_params(r * ch)
        y = F.pad(x, (kf // 2, kf // 2, kt - 1, 0))
        y = F.conv2d(y, conv_w, groups=ch)
        y = F.conv2d(y, pw_w, pw_b)
        y = torch.relu(batch_norm(y, norm))
        n, _, t, f = y.shape
        # out[n][k][t][f*r + j] = y[n][j*ch + k][t][f]
        y = y.reshape(n, r, ch, t, f).permute(0, 2, 3, 4, 1).reshape(n, ch, t, f * r)
        tensors = {"input": x, "conv.weight": flat_conv(conv_w), "pw.weight": flat_conv(pw_w), "pw.bias": pw_b}
        tensors.update({f"norm.{k}": v for k, v in norm.items()})
        tensors["output"] = y
        w.case(name, "shuffle", tensors, kt=kt, kf=kf, ch=ch)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: conv_reference.py OUTDIR")
    torch.set_default_dtype(torch.float64)
    w = Writer(sys.argv[1])
    conv_cases(w)
    batch_norm_cases(w)
    linear_cases(w)
    block_cases(w)
    pixel_shuffle_cases(w)
    w.finish()


if __name__ == "__main__":
    main()
