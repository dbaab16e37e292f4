"""The enhancement network over whole sequences, as the runtime computes it hop by hop.

The runtime keeps a history of `df_order` spectra and, each hop, runs the
network on it: the first convolutions see the newest `input_conv_kernel[0]`
frames of the history, every later convolution has a time kernel of one frame,
the three squeezed GRUs carry their state from hop to hop, and the output is the
history's target frame, deep-filtered over the whole history and masked by the
ERB gains. Over a sequence that is: pad `df_order - 1` silent frames in front,
convolve the input layers without time padding, run the rest frame by frame and
the GRUs over time. Output n is the enhanced spectrum of input frame
n - (df_order - 1 - target), as the runtime returns it at hop n.

Parameters are named as the model file's tensors and hold the same shapes, so
export is a copy.
"""

import math

import torch
import torch.nn.functional as F
from torch import nn

ERB_LOG_FLOOR = 1e-10
ERB_FEATURE_DIVISOR = 40.0
ERB_MASK_FLOOR = 1e-4
BATCH_NORM_EPSILON = 1e-5

ACTIVATIONS = {"ReLU": torch.relu, "Sigmoid": torch.sigmoid, "Tanh": torch.tanh, "Linear": lambda x: x}
ACTIVATION_BY_INDEX = ["ReLU", "Sigmoid", "Tanh", "Linear"]


def load_config(manifest):
    cfg = dict(manifest["config"])
    for key in ("erb_output_activation", "df_output_activation"):
        if isinstance(cfg[key], int):
            cfg[key] = ACTIVATION_BY_INDEX[cfg[key]]
    return cfg


class Registry:
    """Creates the network's parameters under the model file's tensor names."""

    def __init__(self, module, shapes):
        self.module = module
        self.shapes = shapes
        self.used = set()

    def has(self, name):
        return name in self.shapes

    def param(self, name):
        shape = self.shapes[name]
        p = nn.Parameter(torch.zeros(shape))
        self.module.register_parameter(name.replace(".", "__"), p)
        self.used.add(name)
        return p

    def buffer(self, name, value=0.0):
        t = torch.full(self.shapes[name], float(value))
        self.module.register_buffer(name.replace(".", "__"), t)
        self.used.add(name)
        return name.replace(".", "__")


class BatchNorm:
    """Inference-form batch norm: the running statistics stay 0 and 1 and the
    affine pair is trained, which is the arithmetic the runtime performs."""

    def __init__(self, reg, name):
        self.weight = reg.param(f"{name}.weight")
        self.bias = reg.param(f"{name}.bias")
        self.mean = reg.buffer(f"{name}.running_mean", 0.0)
        self.var = reg.buffer(f"{name}.running_var", 1.0)
        self.module = reg.module

    def __call__(self, x):
        mean = getattr(self.module, self.mean)
        var = getattr(self.module, self.var)
        scale = self.weight / torch.sqrt(var + BATCH_NORM_EPSILON)
        return (x - mean[:, None, None]) * scale[:, None, None] + self.bias[:, None, None]


class Conv:
    def __init__(self, reg, name, cin, cout, kernel, groups, stride=1):
        self.weight = reg.param(f"{name}.weight")
        self.bias = reg.param(f"{name}.bias") if reg.has(f"{name}.bias") else None
        self.shape = (cout, cin // groups, kernel[0], kernel[1])
        self.groups, self.stride, self.kf = groups, stride, kernel[1]

    def __call__(self, x):
        return F.conv2d(x, self.weight.reshape(self.shape), self.bias, stride=(1, self.stride),
                        padding=(0, self.kf // 2), groups=self.groups)


class ConvNormAct:
    """Grouped conv, pointwise conv where separable, batch norm, activation.
    Time is never padded here: the input blocks see exactly their frames and
    every later block has a one-frame time kernel."""

    def __init__(self, reg, name, cin, cout, kernel, separable, activation="ReLU", fstride=1):
        groups = math.gcd(cin, cout) if separable else 1
        self.conv = Conv(reg, f"{name}.conv", cin, cout, kernel, groups, fstride)
        self.pointwise = None
        if separable and groups != 1 and tuple(kernel) != (1, 1):
            self.pointwise = Conv(reg, f"{name}.pointwise", cout, cout, (1, 1), 1)
        self.norm = BatchNorm(reg, f"{name}.norm") if reg.has(f"{name}.norm.weight") else None
        self.activation = ACTIVATIONS[activation]

    def __call__(self, x):
        x = self.conv(x)
        if self.pointwise is not None:
            x = self.pointwise(x)
        if self.norm is not None:
            x = self.norm(x)
        return self.activation(x)


class PixelShuffle:
    """Depthwise conv, pointwise conv to twice the channels, batch norm, ReLU,
    then the doubled channels interleaved onto the frequency axis."""

    def __init__(self, reg, name, ch, kernel):
        self.ch = ch
        self.conv = Conv(reg, f"{name}.conv", ch, ch, kernel, ch)
        self.pointwise = Conv(reg, f"{name}.pointwise", ch, 2 * ch, (1, 1), 1)
        self.norm = BatchNorm(reg, f"{name}.norm")

    def __call__(self, x):
        y = torch.relu(self.norm(self.pointwise(self.conv(x))))
        n, _, t, f = y.shape
        return y.view(n, 2, self.ch, t, f).permute(0, 2, 3, 4, 1).reshape(n, self.ch, t, 2 * f)


class GroupedLinear:
    def __init__(self, reg, name, groups):
        self.weights = [reg.param(f"{name}.{g}.weight") for g in range(groups)]
        self.biases = [reg.param(f"{name}.{g}.bias") for g in range(groups)]

    def __call__(self, x):
        size = self.weights[0].shape[0]
        return torch.cat([x[..., g * size:(g + 1) * size] @ w + b
                          for g, (w, b) in enumerate(zip(self.weights, self.biases))], dim=-1)


class Gru:
    """A stack of GRU layers with weights stored as right operands [in, 3h] in
    the gate order reset, update, new."""

    def __init__(self, reg, name, layers):
        self.layers = []
        for l in range(layers):
            p = f"{name}.{l}"
            self.layers.append([reg.param(f"{p}.weight_ih"), reg.param(f"{p}.weight_hh"),
                                reg.param(f"{p}.bias_ih"), reg.param(f"{p}.bias_hh")])

    def __call__(self, x):
        # torch's fused GRU keeps [3h, in]; transposing is free and autograd flows through.
        flat = []
        for w_ih, w_hh, b_ih, b_hh in self.layers:
            flat += [w_ih.t(), w_hh.t(), b_ih, b_hh]
        hidden = self.layers[0][1].shape[0]
        h0 = torch.zeros(len(self.layers), x.shape[0], hidden, dtype=x.dtype)
        y, _ = torch._VF.gru(x, h0, flat, True, len(self.layers), 0.0, self.training, False, True)
        return y


class SqueezedGru:
    def __init__(self, reg, name, layers, groups, has_output):
        self.input = GroupedLinear(reg, f"{name}.input", groups)
        self.gru = Gru(reg, f"{name}.gru", layers)
        self.output = GroupedLinear(reg, f"{name}.output", groups) if has_output else None

    def __call__(self, x, training):
        self.gru.training = training
        y = self.gru(torch.relu(self.input(x)))
        return torch.relu(self.output(y)) if self.output is not None else y


class EnhancementNet(nn.Module):
    def __init__(self, manifest):
        super().__init__()
        cfg = load_config(manifest)
        self.cfg = cfg
        shapes = {t["name"]: tuple(t["shape"]) for t in manifest["tensors"]}
        reg = Registry(self, shapes)
        ch, e, d, k = cfg["conv_channels"], cfg["erb_bands"], cfg["df_bins"], cfg["df_order"]
        g, sep = cfg["linear_groups"], cfg["separable_convs"]
        kin, kc = tuple(cfg["input_conv_kernel"]), tuple(cfg["conv_kernel"])
        assert sep and kc[0] == 1, "sequence form covers separable networks with one-frame inner kernels"

        def cna(name, cin, cout, kernel, fstride=1, act="ReLU"):
            return ConvNormAct(reg, name, cin, cout, kernel, sep, act, fstride)

        reg.buffer("erb_filterbank")  # fixed, written by the model writer
        self.erb_conv0 = cna("erb_conv0", 1, ch, kin)
        self.erb_conv1 = cna("erb_conv1", ch, ch, kc, fstride=2)
        self.erb_conv2 = cna("erb_conv2", ch, ch, kc, fstride=2)
        self.erb_conv3 = cna("erb_conv3", ch, ch, kc)
        self.df_conv0 = cna("df_conv0", 2, ch, kin)
        self.df_conv1 = cna("df_conv1", ch, ch, kc, fstride=2)
        self.df_embedding = GroupedLinear(reg, "df_embedding", g)
        self.enc_gru = SqueezedGru(reg, "enc_gru", cfg["enc_gru_layers"], g, False)
        self.erb_gru = SqueezedGru(reg, "erb_gru", cfg["erb_gru_layers"], g, True)
        self.erb_pathway3 = cna("erb_pathway3", ch, ch, (1, 1))
        self.erb_decode3 = cna("erb_decode3", ch, ch, kc)
        self.erb_pathway2 = cna("erb_pathway2", ch, ch, (1, 1))
        self.erb_decode2 = PixelShuffle(reg, "erb_decode2", ch, kc)
        self.erb_pathway1 = cna("erb_pathway1", ch, ch, (1, 1))
        self.erb_decode1 = PixelShuffle(reg, "erb_decode1", ch, kc)
        self.erb_pathway0 = cna("erb_pathway0", ch, ch, (1, 1))
        self.erb_mask_output = cna("erb_mask_output", ch, 1, kc, act=cfg["erb_output_activation"])
        self.df_gru = SqueezedGru(reg, "df_gru", cfg["df_gru_layers"], g, False)
        self.df_pathway = cna("df_pathway", ch, 2 * k, (1, 1))
        self.df_output = GroupedLinear(reg, "df_output", g)
        self.df_activation = ACTIVATIONS[cfg["df_output_activation"]]
        reg.buffer("erb_inverse")
        missing = set(shapes) - reg.used
        assert not missing, f"tensors the sequence form does not use: {sorted(missing)}"

        self.d, self.k, self.t_in = d, k, kin[0]
        self.scale = (2.0 * cfg["hop_size"]) / (float(cfg["fft_size"]) * float(cfg["fft_size"]))
        end = k - cfg["df_lookahead"] + cfg["conv_lookahead"]
        # Offsets into the padded sequence, relative to hop n's oldest history frame.
        self.input_start = end - self.t_in
        self.target = k - cfg["df_lookahead"] - 1
        assert 0 <= self.input_start and end <= k

    @property
    def delay_frames(self):
        """Hops between a spectrum's arrival and its enhanced output."""
        return self.k - 1 - self.target

    def features(self, spec):
        """spec [B, T, F] complex (already scaled) -> ERB features [B, T, E]."""
        power = spec.real ** 2 + spec.imag ** 2
        return torch.log10(power @ self.erb_filterbank + ERB_LOG_FLOOR) * (10.0 / ERB_FEATURE_DIVISOR)

    def forward(self, spec):
        """spec [B, N, F] complex, unscaled STFT frames -> enhanced [B, N, F]
        complex, where output n is input frame n - delay_frames enhanced."""
        b, n, _ = spec.shape
        x = spec * self.scale
        xp = F.pad(torch.view_as_real(x), (0, 0, 0, 0, self.k - 1, 0))     # [B, N+K-1, F, 2]
        xp = torch.view_as_complex(xp)
        window = xp[:, self.input_start:self.input_start + n + self.t_in - 1]  # conv input frames
        feat = self.features(window)[:, None]                               # [B, 1, N+t-1, E]
        dff = torch.view_as_real(window[..., :self.d]).permute(0, 3, 1, 2)  # [B, 2, N+t-1, D]

        e0 = self.erb_conv0(feat)                                           # [B, C, N, E]
        e1 = self.erb_conv1(e0)
        e2 = self.erb_conv2(e1)
        e3 = self.erb_conv3(e2)
        c0 = self.df_conv0(dff)
        c1 = self.df_conv1(c0)
        cemb = torch.relu(self.df_embedding(c1.permute(0, 2, 3, 1).flatten(2)))
        emb = torch.cat([e3.permute(0, 2, 3, 1).flatten(2), cemb], dim=2)   # [B, N, ...]
        training = self.training
        emb = self.enc_gru(emb, training)

        _, _, t3, f3 = e3.shape
        dec = self.erb_gru(emb, training).reshape(b, t3, f3, -1).permute(0, 3, 1, 2)
        dec = self.erb_decode3(self.erb_pathway3(e3) + dec)
        dec = self.erb_decode2(self.erb_pathway2(e2) + dec)
        dec = self.erb_decode1(self.erb_pathway1(e1) + dec)
        mask = self.erb_mask_output(self.erb_pathway0(e0) + dec)[:, 0]      # [B, N, E]

        c = self.df_gru(emb, training)
        coef = self.df_activation(self.df_output(c)).reshape(b, n, self.d, 2 * self.k)
        coef = coef + self.df_pathway(c0).permute(0, 2, 3, 1)               # [B, N, D, 2K]
        coef = coef.reshape(b, n, self.d, self.k, 2)
        taps = torch.view_as_complex(coef.contiguous())                     # [B, N, D, K]
        frames = torch.stack([xp[:, i:i + n, :self.d] for i in range(self.k)], dim=-1)
        low = (taps * frames).sum(dim=-1)                                   # [B, N, D]

        target = xp[:, self.target:self.target + n]
        enhanced = torch.cat([low, target[..., self.d:]], dim=-1)
        gains = torch.clamp(mask, min=ERB_MASK_FLOOR) @ self.erb_inverse    # [B, N, F]
        return enhanced * gains / self.scale, gains
