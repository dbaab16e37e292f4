#!/usr/bin/env python3
"""Reference vectors for the grouped linear and recurrent layers.

Draws seeded random weights and inputs, rounds them to f32, runs stock PyTorch
modules (torch.nn.functional.linear per group, torch.nn.GRU) in float64 and
writes every tensor as raw little-endian f32 into the output directory, one
file NAME.f32 per tensor, listed in index.txt as "NAME d0 d1 ..." lines.

Weight layout written for the C++ layers: linear and GRU weights are [in, out]
(torch's [out, in] transposed); GRU gate blocks keep torch's order r, z, n.
"""

import os
import sys

import torch
import torch.nn.functional as F

DTYPE = torch.float64


class Writer:
    def __init__(self, directory):
        self.directory = directory
        self.lines = []
        os.makedirs(directory, exist_ok=True)

    def put(self, name, tensor):
        array = tensor.detach().to(torch.float32).contiguous().numpy()
        array.astype("<f4").tofile(os.path.join(self.directory, name + ".f32"))
        self.lines.append(name + " " + " ".join(str(d) for d in array.shape))

    def close(self):
        with open(os.path.join(self.directory, "index.txt"), "w") as index:
            index.write("\n".join(self.lines) + "\n")


def uniform(*shape, scale=1.0):
    """Uniform in [-scale, scale), rounded to f32 so both sides see the same values."""
    values = (torch.rand(*shape, dtype=torch.float32) * 2 - 1) * scale
    return values.to(DTYPE)


class GroupedLinear:
    """Per-group weights [in/groups, out/groups]; groups in no_bias have no bias."""

    def __init__(self, out, prefix, in_size, out_size, groups, no_bias=()):
        self.in_per_group = in_size // groups
        out_per_group = out_size // groups
        self.weights, self.biases = [], []
        for g in range(groups):
            weight = uniform(self.in_per_group, out_per_group, scale=1.0 / self.in_per_group**0.5)
            bias = None if g in no_bias else uniform(out_per_group, scale=0.5)
            out.put(f"{prefix}.w{g}", weight)
            if bias is not None:
                out.put(f"{prefix}.b{g}", bias)
            self.weights.append(weight)
            self.biases.append(bias)

    def __call__(self, x):
        size = self.in_per_group
        parts = [
            F.linear(x[..., g * size:(g + 1) * size], weight.T, bias)
            for g, (weight, bias) in enumerate(zip(self.weights, self.biases))
        ]
        return torch.cat(parts, dim=-1)


def make_gru(out, prefix, input_size, hidden, layers):
    """torch.nn.GRU with seeded weights scaled up for visible gating, exported as [in, 3H]."""
    gru = torch.nn.GRU(input_size, hidden, num_layers=layers, batch_first=True).to(DTYPE)
    with torch.no_grad():
        for name, param in gru.named_parameters():
            param.copy_(uniform(*param.shape, scale=1.5 / hidden**0.5))
    for layer in range(layers):
        out.put(f"{prefix}.l{layer}.w_ih", getattr(gru, f"weight_ih_l{layer}").T)
        out.put(f"{prefix}.l{layer}.w_hh", getattr(gru, f"weight_hh_l{layer}").T)
        out.put(f"{prefix}.l{layer}.b_ih", getattr(gru, f"bias_ih_l{layer}"))
        out.put(f"{prefix}.l{layer}.b_hh", getattr(gru, f"bias_hh_l{layer}"))
    return gru


def grouped_linear_cases(out):
    # One group: a plain linear layer.
    single = GroupedLinear(out, "gl1", 24, 10, 1)
    for name, shape in (("r2", (3, 24)), ("r3", (2, 3, 24))):
        x = uniform(*shape)
        out.put(f"gl1.{name}.x", x)
        out.put(f"gl1.{name}.y", single(x))

    # Eight groups, group 3 without a bias.
    eight = GroupedLinear(out, "gl8", 64, 40, 8, no_bias=(3,))
    for name, shape in (("r2", (3, 64)), ("r3", (2, 3, 64))):
        x = uniform(*shape)
        out.put(f"gl8.{name}.x", x)
        out.put(f"gl8.{name}.y", eight(x))
    # Strided inputs: the stored tensor is the input with its first two axes
    # swapped; the C++ side views it back through swapped strides.
    for name, shape in (("r2s", (64, 3)), ("r3s", (3, 2, 64))):
        stored = uniform(*shape)
        out.put(f"gl8.{name}.x", stored)
        out.put(f"gl8.{name}.y", eight(stored.transpose(0, 1)))


def gru_cases(out):
    with torch.no_grad():
        one = make_gru(out, "gru1", 5, 7, 1)
        x = uniform(1, 6, 5)
        y, h = one(x)
        out.put("gru1.seq.x", x)
        out.put("gru1.seq.y", y)
        out.put("gru1.seq.h", h)

        two = make_gru(out, "gru2", 5, 7, 2)
        for name, shape in (("seq", (1, 6, 5)), ("batch", (2, 3, 5))):
            x = uniform(*shape)
            y, h = two(x)
            out.put(f"gru2.{name}.x", x)
            out.put(f"gru2.{name}.y", y)
            out.put(f"gru2.{name}.h", h)

        # Unbatched sequence [T, F]: state [layers, H].
        x = uniform(4, 5)
        y, h = two(x)
        out.put("gru2.r2.x", x)
        out.put("gru2.r2.y", y)
        out.put("gru2.r2.h", h)

        # Time-major [T, B, F] with the same weights.
        time_major = torch.nn.GRU(5, 7, num_layers=2, batch_first=False).to(DTYPE)
        time_major.load_state_dict(two.state_dict())
        x = uniform(3, 2, 5)
        y, h = time_major(x)
        out.put("gru2.tm.x", x)
        out.put("gru2.tm.y", y)
        out.put("gru2.tm.h", h)


def squeezed_gru_cases(out):
    cases = (
        # name, input, hidden, layers, groups, output (0: none), linear_act
        ("sq_out", 24, 16, 2, 8, 32, True),
        ("sq_noout", 24, 16, 1, 4, 0, True),
        ("sq_noact", 24, 16, 1, 8, 32, False),
    )
    with torch.no_grad():
        for name, input_size, hidden, layers, groups, output_size, act in cases:
            project_in = GroupedLinear(out, f"{name}.in", input_size, hidden, groups)
            gru = make_gru(out, f"{name}.gru", hidden, hidden, layers)
            project_out = GroupedLinear(out, f"{name}.out", hidden, output_size, groups) if output_size else None
            x = uniform(1, 6, input_size, scale=2.0)
            y = project_in(x)
            if act:
                y = torch.relu(y)
            y, h = gru(y)
            if project_out is not None:
                y = project_out(y)
                if act:
                    y = torch.relu(y)
            if not act:
                assert (y < 0).any(), "linear_act off should let negative values through"
            out.put(f"{name}.x", x)
            out.put(f"{name}.y", y)
            out.put(f"{name}.h", h)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: recurrent_reference.py OUTPUT_DIR")
    torch.manual_seed(20240611)
    out = Writer(sys.argv[1])
    grouped_linear_cases(out)
    gru_cases(out)
    squeezed_gru_cases(out)
    out.close()


if __name__ == "__main__":
    main()
