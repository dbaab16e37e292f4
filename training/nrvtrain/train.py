"""Trains one embedded model.

    /usr/bin/python3 -m nrvtrain.train MODEL --writer PATH [--hours H] [--threads N] [--init CKPT]

MODEL is wendrel_l, tobrin_l or tobrin_s. The run resumes from its own
checkpoint when one exists (NRV_DATA_DIR/runs/MODEL/checkpoint.pt), saves a
checkpoint every few minutes, and logs over time to runs/MODEL/log.tsv the
validation mixtures' SI-SDR gain and the level left of held-out noise alone.
"""

import argparse
import math
import os
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

from . import data, mixing
from .model import EnhancementNet
from .signal import Stft, level_left_db, si_sdr
from .weights import load_model_file, read_compact, read_manifest

CHECKPOINT_SECONDS = 300
VALIDATE_SECONDS = 600
COMPRESSION = 0.3
ONSET_SECONDS = 0.5
LEVEL_WINDOW_SECONDS = 0.05
# With --level-invariant every example's losses are taken as if its input sat
# at one level; inputs quieter than the floor are not raised further.
LEVEL_REFERENCE_DBFS = -25.0
LEVEL_FLOOR_DBFS = -50.0


def placeholder(writer, preset, directory):
    """The model writer's placeholder file and manifest: shapes, names and the fixed ERB matrices."""
    model = os.path.join(directory, f"{preset}.nrv")
    manifest = os.path.join(directory, f"{preset}.json")
    subprocess.run([writer, "--preset", preset, "--weights", "placeholder", "--output", model,
                    "--manifest", manifest], check=True)
    return model, read_manifest(manifest)


def initialise(net, seed):
    """Fan-in uniform weights; batch norms as identities; the deep filter
    starts by passing its target frame and the mask at one half."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in net.named_parameters():
            key = name.replace("__", ".")
            if key.endswith("norm.weight"):
                p.fill_(1.0)
            elif key.endswith("norm.bias") or key.endswith(".bias") or "bias_" in key:
                p.zero_()
            else:
                fan_in = p.shape[-1] if key.endswith("conv.weight") or "pointwise" in key else p.shape[0]
                bound = 1.0 / math.sqrt(fan_in)
                if key.endswith("conv.weight") or "pointwise" in key:
                    bound *= math.sqrt(6.0) / math.sqrt(2.0)  # ReLU gain
                p.uniform_(-bound, bound, generator=g)
        cfg = net.cfg
        target_tap = cfg["df_order"] - cfg["df_lookahead"] - 1
        getattr(net, "df_pathway__norm__bias")[2 * target_tap] = 1.0
        for gi in range(cfg["linear_groups"]):
            getattr(net, f"df_output__{gi}__weight").mul_(0.1)


def compressed(spec):
    mag = spec.abs().clamp_min(1e-8)
    return mag ** COMPRESSION, spec * (mag ** (COMPRESSION - 1))


def spectral_loss(y, s):
    ym, yc = compressed(y)
    sm, sc = compressed(s)
    return ((ym - sm) ** 2).mean() + 0.3 * (yc - sc).abs().pow(2).mean()


def level_scale(noisy):
    """Per-example factors that bring each input to the reference level. The
    compressed losses grow with level, so without them quiet noise left in a
    pause costs little, though a user hears it as much as loud noise left."""
    rms = noisy.pow(2).mean(-1).sqrt().clamp_min(10 ** (LEVEL_FLOOR_DBFS / 20))
    return 10 ** (LEVEL_REFERENCE_DBFS / 20) / rms


def opens_with_speech(clean, samples):
    """Per example, whether speech sounds within its first `samples` rather
    than a pause before it (what colouring and rooms smear into a pause is
    far quieter)."""
    first = clean[:, :samples].double().pow(2).mean(-1)
    whole = clean.double().pow(2).mean(-1)
    return (whole > 0) & (first > whole / 16)


def level_lost(y, s, frames, floor_db=-20.0, ceiling_db=30.0):
    """Mean square of the level, dB, by which the voice in spectra `y` falls
    below the voice `s` ([batch, hops, bins]) in windows of `frames` hops. The
    spectral losses compress magnitudes, so a voice held a few dB down costs
    them little though a user hears it. The voice in `y` is its projection on
    `s`, so that noise left cannot stand in for speech lost; only windows within
    `floor_db` of the target's loudest count, and only a loss. A window loses at
    most `ceiling_db`, so that one silenced window cannot outweigh the batch."""
    def windows(x):
        return x[:, :x.shape[1] // frames * frames].unflatten(1, (-1, frames)).sum((-2, -1))

    es = windows(s.abs().pow(2))
    gain = windows((y * s.conj()).real) / es.clamp_min(1e-30)
    counted = es > es.amax(-1, keepdim=True) * 10 ** (floor_db / 10)
    lost = -20 * torch.log10(gain.clamp_min(10 ** (-ceiling_db / 20)))
    return (lost.clamp_min(0).pow(2) * counted).sum() / counted.sum().clamp_min(1)


def noise_free(noisy, clean):
    """Per example, whether speech came in with nothing under it: the input is
    the target, and the target is not silence."""
    return (noisy == clean).all(-1) & (clean.abs().amax(-1) > 0)


def noise_only(noisy, clean):
    """Per example, whether noise came in with no speech: the target is
    silence, and the input is not."""
    return (clean == 0).all(-1) & (noisy.abs().amax(-1) > 0)


def descend(net, opt, loss, max_norm=1.0):
    """One optimiser step on the clipped gradient of `loss`; False, with the
    weights and the optimiser's moments untouched, when the loss or its
    gradient is not finite: one bad batch must not poison every weight."""
    opt.zero_grad(set_to_none=True)
    loss.backward()
    norm = torch.nn.utils.clip_grad_norm_(net.parameters(), max_norm)
    if not (torch.isfinite(loss) and torch.isfinite(norm)):
        opt.zero_grad(set_to_none=True)
        return False
    opt.step()
    return True


class Trainer:
    def __init__(self, args, checkpoint=None):
        self.args = args
        self.run_dir = os.path.join(data.cache_dir(), "runs", args.model)
        os.makedirs(self.run_dir, exist_ok=True)
        tmp = tempfile.mkdtemp(prefix="nrvtrain-")
        self.model_path, self.manifest = placeholder(args.writer, args.model, tmp)
        self.rate = self.manifest["sample_rate"]
        self.net = EnhancementNet(self.manifest)
        load_model_file(self.net, self.model_path, self.manifest)  # fixed ERB matrices
        initialise(self.net, args.seed)
        self.hop = self.manifest["config"]["hop_size"]
        self.stft = Stft(self.hop)
        self.delay = self.net.delay_frames
        # Every spectrum is scaled to unit-order values before the losses.
        self.norm = 1.0 / self.hop
        self.resolutions = [int(r * self.rate / 16000) for r in (128, 256, 512)]
        self.onset_hops = int(ONSET_SECONDS * self.rate) // self.hop
        self.level_window_hops = max(1, int(LEVEL_WINDOW_SECONDS * self.rate) // self.hop)
        self.opt = torch.optim.AdamW(self.net.parameters(), lr=args.lr, weight_decay=0.01)
        self.step = 0
        self.trained_seconds = 0.0
        self.load(checkpoint)

        speech = data.Corpus(self.rate, "train", "speech")
        noise = data.Corpus(self.rate, "train", "noise")
        self.mixer = mixing.Mixer(speech, noise, args.seed + self.step, full_band_only=self.rate > 32000,
                                  augment=True)
        # The validation mixtures keep to the first sources, so the curve stays comparable.
        vs = data.GroupView(data.Corpus(self.rate, "valid", "speech"), data.ORIGINAL_SPEECH_GROUPS)
        vn = data.GroupView(data.Corpus(self.rate, "valid", "noise"), data.ORIGINAL_NOISE_GROUPS)
        noisy, clean = mixing.fixed_set(vs, vn, 4.0, (0.0, 5.0, 10.0), 8, seed=1234)
        self.valid = torch.from_numpy(noisy), torch.from_numpy(clean)
        # Noise alone from every held-out noise file, at the levels users try.
        self.valid_noise = torch.from_numpy(mixing.noise_alone_set(
            data.Corpus(self.rate, "valid", "noise"), 4.0, (-45.0, -30.0), 8, seed=4321))

    def checkpoint_path(self):
        return os.path.join(self.run_dir, "checkpoint.pt")

    def load(self, path=None):
        path = path or self.checkpoint_path()
        if os.path.exists(path):
            state = torch.load(path)
            self.net.load_state_dict(state["net"])
            self.opt.load_state_dict(state["opt"])
            self.step, self.trained_seconds = state["step"], state["seconds"]
            print(f"resumed at step {self.step}, {self.trained_seconds / 3600:.2f} h trained", flush=True)
        elif self.args.init:
            if self.args.init.endswith(".nrvw"):
                shapes = {t["name"]: tuple(t["shape"]) for t in self.manifest["tensors"]}
                state = read_compact(self.args.init, shapes)
            else:
                state = torch.load(self.args.init)["net"]
            own = self.net.state_dict()
            # Another rate's ERB matrices stay this model's own.
            taken = {k: v for k, v in state.items() if k in own and own[k].shape == v.shape
                     and k not in ("erb_filterbank", "erb_inverse")}
            own.update(taken)
            self.net.load_state_dict(own)
            print(f"initialised {len(taken)} tensors from {self.args.init}", flush=True)

    def save(self):
        tmp = self.checkpoint_path() + ".tmp"
        torch.save({"net": self.net.state_dict(), "opt": self.opt.state_dict(), "step": self.step,
                    "seconds": self.trained_seconds, "model": self.args.model}, tmp)
        os.replace(tmp, self.checkpoint_path())

    def enhance(self, noisy, chunk=8):
        """Time signals in, enhanced time signals out, aligned with the input;
        `chunk` examples at a time."""
        shift = (self.delay + 1) * self.hop  # the inverse transform adds one hop
        outs = []
        for part in noisy.split(chunk):
            y, _ = self.net(self.stft.forward(part))
            outs.append(torch.nn.functional.pad(self.stft.inverse(y)[:, shift:], (0, shift)))
        return torch.cat(outs)

    def loss(self, noisy, clean):
        spec = self.stft.forward(noisy)
        y, _ = self.net(spec)
        s = self.stft.forward(clean)
        d = self.delay
        scale = self.norm
        if self.args.level_invariant:
            scale = level_scale(noisy)[:, None, None] * self.norm
        y, s = y[:, d:] * scale, s[:, :-d] * scale
        total = spectral_loss(y, s)

        def emphasis(weight, chosen, frames=slice(None), measure=spectral_loss):
            """`weight` times `measure` once more over the chosen examples' frames;
            nothing when the weight is off or no example is chosen."""
            return weight * measure(y[chosen, frames], s[chosen, frames]) if weight > 0 and chosen.any() else 0.0

        # The first hops run from a zero state; what they lose is speech lost at every stream's
        # start. Weighing the silent openings too pushes those hops to hold the signal down.
        k = self.onset_hops
        opens = opens_with_speech(clean, k * self.hop)
        alone = noise_free(noisy, clean)
        total = total + emphasis(self.args.onset_weight, opens, slice(None, k))
        # Under noise a mask must trade speech kept against noise left, which the other losses
        # weigh; speech that opens a stream alone has nothing to be traded against.
        total = total + emphasis(self.args.onset_level_weight, opens & alone, slice(None, k),
                                 lambda yc, sc: level_lost(yc, sc, self.level_window_hops))
        # Mixtures alone teach a mask that holds every voice a little down, since
        # it cannot be sure what lies under it; speech alone must pass at its level.
        total = total + emphasis(self.args.clean_weight, alone)
        # Speech kept at every opening and in every clean example pulls the mask towards
        # passing; noise alone is what a user hears in every pause.
        total = total + emphasis(self.args.noise_weight, noise_only(noisy, clean))
        yt, st = self.stft.inverse(y), self.stft.inverse(s)
        for n in self.resolutions:
            w = torch.hann_window(n)
            ys = torch.stft(yt, n, n // 4, window=w, return_complex=True)
            ss = torch.stft(st, n, n // 4, window=w, return_complex=True)
            total = total + spectral_loss(ys, ss) / len(self.resolutions)
        if self.args.sisdr_weight > 0:
            # Only examples with speech in them have an SI-SDR to improve.
            speech = st.pow(2).mean(-1) > 1e-10
            if speech.any():
                total = total - self.args.sisdr_weight * si_sdr(yt[speech], st[speech]).mean()
        return total

    @torch.no_grad()
    def validate(self):
        """(mean SI-SDR gain on the mixtures, mean level left of noise alone after its first second), dB."""
        self.net.eval()
        noisy, clean = self.valid
        skip = self.rate // 4  # the recurrent state settles
        out = self.enhance(noisy)[:, skip:]
        gain = si_sdr(out, clean[:, skip:]) - si_sdr(noisy[:, skip:], clean[:, skip:])
        noise = self.valid_noise[:, self.rate:]
        left = level_left_db(self.enhance(self.valid_noise)[:, self.rate:], noise)
        self.net.train()
        return gain.mean().item(), left.mean().item()

    def batch(self):
        n = int(self.args.seconds * self.rate) // self.hop * self.hop
        pairs = [self.mixer.pair(n) for _ in range(self.args.batch)]
        return (torch.from_numpy(np.stack([p[0] for p in pairs])),
                torch.from_numpy(np.stack([p[1] for p in pairs])))

    def learning_rate(self, elapsed, budget):
        warm = min(1.0, (self.step + 1) / 100)
        progress = min(1.0, elapsed / budget)
        floor = 0.1
        return self.args.lr * warm * (floor + (1 - floor) * 0.5 * (1 + math.cos(math.pi * progress)))

    def run(self):
        budget = self.args.hours * 3600
        start = last_save = time.time()
        last_valid = 0.0
        log = open(os.path.join(self.run_dir, "log.tsv"), "a")
        if self.step == 0:
            log.write("hours\tstep\tvalid_si_sdr_gain_db\tvalid_noise_left_db\n")
            self.log_validation(log)
        smoothed = None
        stop = []
        # A stopped run keeps everything it learnt.
        signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
        while time.time() - start < budget and not stop:
            t0 = time.time()
            for group in self.opt.param_groups:
                group["lr"] = self.learning_rate(t0 - start, budget)
            noisy, clean = self.batch()
            loss = self.loss(noisy, clean)
            if not descend(self.net, self.opt, loss):
                print(f"step {self.step}: non-finite loss or gradient, batch skipped", flush=True)
                continue
            self.step += 1
            self.trained_seconds += time.time() - t0
            smoothed = loss.item() if smoothed is None else 0.95 * smoothed + 0.05 * loss.item()
            if self.step % 20 == 0:
                print(f"step {self.step} loss {smoothed:.4f} {time.time() - t0:.2f} s/step", flush=True)
            now = time.time()
            if now - last_save > CHECKPOINT_SECONDS:
                self.save()
                last_save = now
            if now - start - last_valid > VALIDATE_SECONDS:
                last_valid = now - start
                self.log_validation(log)
        self.save()
        self.log_validation(log)
        log.close()
        print(f"done: step {self.step}", flush=True)

    def log_validation(self, log):
        gain, left = self.validate()
        log.write(f"{self.trained_seconds / 3600:.3f}\t{self.step}\t{gain:.3f}\t{left:.2f}\n")
        log.flush()
        print(f"validation: SI-SDR gain {gain:.2f} dB, noise alone left {left:.1f} dB", flush=True)


def options(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model", choices=["wendrel_l", "tobrin_l", "tobrin_s"])
    parser.add_argument("--writer", required=True, help="path of nrv-model-writer")
    parser.add_argument("--hours", type=float, default=2.0)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--init", help="checkpoint, or compact weights file, to start from")
    parser.add_argument("--lr", type=float, default=1e-3)
    parser.add_argument("--batch", type=int, default=12)
    parser.add_argument("--seconds", type=float, default=2.5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--sisdr-weight", type=float, default=0.0)
    parser.add_argument("--onset-weight", type=float, default=0.0,
                        help="extra weight of the spectral loss over the first 0.5 s of each example that opens with speech")
    parser.add_argument("--onset-level-weight", type=float, default=0.0,
                        help="weight of the squared level lost (dB) in 50 ms windows over the first 0.5 s "
                             "of each example that opens with speech and nothing under it")
    parser.add_argument("--clean-weight", type=float, default=0.0,
                        help="extra weight of the spectral loss on examples of speech with no noise")
    parser.add_argument("--noise-weight", type=float, default=0.0,
                        help="extra weight of the spectral loss on examples of noise with no speech")
    parser.add_argument("--level-invariant", action="store_true",
                        help="weigh every example as if its input were at one level")
    return parser.parse_args(argv)


def main(argv):
    args = options(argv)
    torch.set_num_threads(args.threads)
    Trainer(args).run()


if __name__ == "__main__":
    main(sys.argv[1:])
