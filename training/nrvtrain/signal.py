"""The processor's short-time transform at the model's own rate, in torch.

Frames of two hops under a periodic Hann window, an unnormalised real FFT and
the band-limit ramps of the processor; the inverse is the processor's
synthesis window with overlap-add. At the model rate the forward and inverse
ramps are the same: the top 5 % of the bins fade out.
"""

import math

import torch

BAND_MASK_WIDTH_FRACTION = 0.05


def hann(n):
    k = torch.arange(n, dtype=torch.float32)
    return 0.5 - 0.5 * torch.cos(k * 6.2831855 / n)


def synthesis_window(window, hop):
    squares = window ** 2
    sums = squares.reshape(-1, hop).sum(dim=0)
    return window / sums.repeat(window.numel() // hop)


def band_mask(count, cutoff, width):
    lo = max(cutoff - width, 0)
    hi = min(count - 1, cutoff + width)
    i = torch.arange(count, dtype=torch.float32)
    ramp = (torch.cos((i - lo) / (hi - lo) * 3.1415927) + 1.0) * 0.5
    mask = torch.where(i <= lo, torch.ones(count), torch.where(i < hi, ramp, torch.zeros(count)))
    mask[0] = 1.0
    return mask


class Stft:
    def __init__(self, hop):
        self.hop = hop
        self.window = hann(2 * hop)
        self.synthesis = synthesis_window(self.window, hop)
        width = int(round(hop * BAND_MASK_WIDTH_FRACTION))
        self.mask = band_mask(hop + 1, hop, 4 if width < 5 else width)

    def forward(self, x):
        """x [B, S] (S a multiple of hop) -> [B, S/hop, hop+1] complex; frame n
        holds samples up to (n+1)*hop, as the processor's hop n."""
        framed = torch.nn.functional.pad(x, (self.hop, 0)).unfold(-1, 2 * self.hop, self.hop)
        return torch.fft.rfft(framed * self.window, dim=-1) * self.mask

    def inverse(self, spec):
        """[B, N, hop+1] -> [B, N*hop]: output hop n is the overlap of frames
        n-1 and n, which is input hop n-1 for an untouched spectrum."""
        spec = spec * self.mask
        spec = torch.complex(spec.real, torch.cat([torch.zeros_like(spec.imag[..., :1]),
                                                   spec.imag[..., 1:-1],
                                                   torch.zeros_like(spec.imag[..., :1])], dim=-1))
        frames = torch.fft.irfft(spec, n=2 * self.hop, dim=-1) * self.synthesis   # [B, N, 2hop]
        head, tail = frames[..., :self.hop], frames[..., self.hop:]
        tail = torch.nn.functional.pad(tail, (0, 0, 1, 0))[:, :-1]
        return (head + tail).flatten(1)


def si_sdr(estimate, reference, eps=1e-8):
    """Scale-invariant SDR in dB over the last axis."""
    reference = reference - reference.mean(dim=-1, keepdim=True)
    estimate = estimate - estimate.mean(dim=-1, keepdim=True)
    scale = (estimate * reference).sum(-1, keepdim=True) / ((reference ** 2).sum(-1, keepdim=True) + eps)
    target = scale * reference
    noise = estimate - target
    return 10 * torch.log10(((target ** 2).sum(-1) + eps) / ((noise ** 2).sum(-1) + eps))


def level_left_db(out, x):
    """Per example, the level of `out` against that of `x`, in dB over the last axis."""
    ratio = out.double().pow(2).sum(-1).clamp_min(1e-20) / x.double().pow(2).sum(-1).clamp_min(1e-20)
    return (10 * torch.log10(ratio)).float()


def db(x):
    return 20 * math.log10(max(x, 1e-12))
