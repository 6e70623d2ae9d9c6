#!/usr/bin/python3
"""Trains a built-in model on the prepared cache, data parallel over several processes.

    /usr/bin/python3 tools/training/train.py --model corvel-s-48khz [--procs 3 --threads 2]
        [--batch 8] [--seconds 3] [--hours H] [--init models/corvel-s-48khz.f32]

Resumes from the newest checkpoint in $VELORA_CACHE/checkpoints/<model> (outside the tree); with
none, starts from --init (the committed weights) when given, else from random weights. Saves a
checkpoint every --save-minutes and prints one progress line per --log-every steps:
step, loss, audio hours seen, dev SI-SDR improvement (proxy, sequence form), ETA.
"""

import argparse
import ctypes
import glob
import math
import os
import signal
import sys
import time

import numpy as np
import torch
import torch.distributed as dist

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velora_training import losses  # noqa: E402
from velora_training.data import Examples, to_rate  # noqa: E402
from velora_training.dsp import Stft, host_view  # noqa: E402
from velora_training.model import SequenceNet, fast_activations  # noqa: E402
from velora_training.mixing import SR  # noqa: E402
from velora_training.sources import CACHE  # noqa: E402
from velora_training.weights import LAYOUTS, load_f32, save_f32  # noqa: E402


# Weight of the penalty on output windows louder than the input (per dB beyond the margin).
RISE_WEIGHT = 0.05


def learning_rate(step, peak, half_life, warmup=100, floor=0.05):
    return peak * min(1.0, (step + 1) / warmup) * max(floor, 0.5 ** (step / half_life))


class Trainer:
    def __init__(self, args, rank, world):
        self.args, self.rank, self.world = args, rank, world
        self.layout = LAYOUTS[args.model]
        self.model = SequenceNet(self.layout, seed=args.seed)
        self.stft = Stft(self.layout.num_bins - 1)
        self.params = [p for p in self.model.parameters() if p.requires_grad]
        decay = [p for n, p in self.model.named_parameters() if p.dim() > 1]
        other = [p for n, p in self.model.named_parameters() if p.dim() <= 1]
        self.opt = torch.optim.AdamW([{"params": decay, "weight_decay": 0.01}, {"params": other, "weight_decay": 0}],
                                     lr=args.lr, betas=(0.9, 0.99))
        self.step, self.audio_seconds = 0, 0.0
        self.ckpt_dir = os.path.join(CACHE, "checkpoints", args.model)
        self.host_cache = {}

    # --- checkpoints -------------------------------------------------------------------------------
    def load(self):
        paths = sorted(glob.glob(os.path.join(self.ckpt_dir, "step_*.pt")))
        if paths:
            state = torch.load(paths[-1])
            self.model.load_state_dict(state["model"])
            self.opt.load_state_dict(state["opt"])
            self.step, self.audio_seconds = state["step"], state["audio_seconds"]
            return f"resumed from {paths[-1]}"
        if self.args.init and os.path.exists(self.args.init):
            load_f32(self.model, self.args.init)
            return f"started from {self.args.init}"
        return "started from random weights"

    def save(self):
        if not all(torch.isfinite(t).all() for t in self.model.state_dict().values()):
            raise SystemExit(f"step {self.step}: non-finite weights, not saved")
        os.makedirs(self.ckpt_dir, exist_ok=True)
        path = os.path.join(self.ckpt_dir, f"step_{self.step:08d}.pt")
        torch.save({"model": self.model.state_dict(), "opt": self.opt.state_dict(), "step": self.step,
                    "audio_seconds": self.audio_seconds, "args": vars(self.args)}, path + ".tmp")
        os.replace(path + ".tmp", path)
        save_f32(self.model, os.path.join(self.ckpt_dir, f"step_{self.step:08d}.f32"))
        for old in sorted(glob.glob(os.path.join(self.ckpt_dir, "step_*.pt")))[:-3]:
            os.remove(old)

    # --- one step ------------------------------------------------------------------------------------
    def host_gain(self, rates):
        rows, factors = [], []
        for r in rates.tolist():
            if r not in self.host_cache:
                g, f = host_view(r, self.layout.sample_rate, self.layout.num_bins)
                self.host_cache[r] = (torch.from_numpy(g), f)
            rows.append(self.host_cache[r][0])
            factors.append(self.host_cache[r][1])
        return torch.stack(rows)[:, None, :, None], torch.tensor(factors)[:, None, None, None]

    def loss(self, noisy, clean, bw_bin, host, settle):
        lat = self.layout.latency_hops
        gain, factor = self.host_gain(host)
        # The model sees the true level; the losses see everything in units of the input's RMS,
        # taken after any loud opening event so that the event does not shrink the rest's weight.
        after = (torch.arange(noisy.shape[1])[None, :] >= settle[:, None]).float()
        norm = ((noisy.square() * after).sum(dim=1, keepdim=True) / after.sum(dim=1, keepdim=True)).sqrt()
        norm = norm.clamp_min(1e-5)
        x = self.stft(noisy) * gain
        s = self.stft(clean / norm) * gain
        y = self.model(x * factor) / (factor * norm[:, :, None, None])
        s = torch.nn.functional.pad(s, (lat, 0))[..., :s.shape[-1]]
        hop_hz = self.layout.sample_rate / 2 / (self.layout.num_bins - 1)
        host_cut = torch.tensor([min(r / 2, self.layout.sample_rate / 2) for r in host.tolist()])
        cutoff = torch.minimum(bw_bin.float() * hop_hz, host_cut * 0.95)
        unit = 2.0 / float(self.stft.analysis.sum())  # a sine's amplitude, as in the other resolutions
        spec = losses.spectral_loss(y[..., lat:] * unit, s[..., lat:] * unit, cutoff, self.layout.sample_rate)
        hop = self.layout.num_bins - 1
        yt = self.stft.inverse(y)[:, (lat + 1) * hop:]
        st = self.stft.inverse(s)[:, (lat + 1) * hop:]
        mr = losses.multi_resolution_loss(yt, st, cutoff, self.layout.sample_rate)
        xt = (noisy / norm)[:, :yt.shape[1]]  # yt and st start at sample 0 of the clip
        rise = losses.level_rise_penalty(yt, xt, hop)
        return spec + mr + RISE_WEIGHT * rise, spec.detach(), mr.detach()

    def sync_grads(self):
        if self.world == 1:
            return
        flat = torch.cat([p.grad.reshape(-1) for p in self.params])
        dist.all_reduce(flat)
        flat /= self.world
        i = 0
        for p in self.params:
            n = p.numel()
            p.grad.copy_(flat[i:i + n].view_as(p))
            i += n

    def sync_buffers(self):
        """Batch-norm running statistics: the mean over processes."""
        if self.world == 1:
            return
        for name, b in self.model.named_buffers():
            if "running" in name:
                dist.all_reduce(b)
                b /= self.world

    # --- dev proxy -----------------------------------------------------------------------------------
    @torch.no_grad()
    def dev_score(self, items):
        """Mean SI-SDR improvement of the sequence form (eval mode) on dev mixtures at 0 and 5 dB."""
        self.model.eval()
        lat, hop = self.layout.latency_hops, self.layout.num_bins - 1
        scores = []
        for noisy, clean in items:
            x = self.stft(noisy[None]) * self.host_gain(torch.tensor([self.layout.sample_rate]))[0]
            y = self.stft.inverse(self.model(x))[0]
            d = (lat + 1) * hop
            y = y[d:]
            c, n = clean[:len(y)], noisy[:len(y)]
            scores.append(si_sdr(y[hop * 50:], c[hop * 50:]) - si_sdr(n[hop * 50:], c[hop * 50:]))
        self.model.train()
        return float(np.mean(scores))


def si_sdr(est, ref):
    ref = ref - ref.mean()
    est = est - est.mean()
    a = (est * ref).sum() / (ref.square().sum() + 1e-12)
    t = a * ref
    return float(10 * torch.log10(t.square().sum() / ((est - t).square().sum() + 1e-12) + 1e-12))


def dev_items(rate, limit=24):
    import soundfile
    root = os.path.join(CACHE, "dev")
    rows = [line.rstrip("\n").split("\t") for line in open(os.path.join(root, "manifest.tsv"))][1:]
    rows = [r for r in rows if r[1] == "mix" and r[3] in ("0", "5")][:: 2][:limit]
    out = []
    for r in rows:
        clean = torch.from_numpy(soundfile.read(os.path.join(root, r[4]), dtype="float32")[0])
        noisy = torch.from_numpy(soundfile.read(os.path.join(root, r[5]), dtype="float32")[0])
        if rate != SR:  # the dev mixtures are at 48 kHz
            clean, noisy = torch.from_numpy(to_rate(clean.numpy(), rate)), torch.from_numpy(to_rate(noisy.numpy(), rate))
        out.append((noisy, clean))
    return out


def end_with_launcher(launcher):
    """Ties a rank to the process that spawned it: killing the launcher would otherwise leave
    the other ranks running on, spinning on the whole machine's cores."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != launcher:  # it went before the tie was made
        sys.exit(1)


def run(rank, args):
    world = args.procs
    if world > 1:
        end_with_launcher(args.launcher)
    torch.set_num_threads(args.threads)
    # Subnormal GRU states and gradients make every matrix product and tanh ten times slower.
    torch.set_flush_denormal(True)
    fast_activations()
    if world > 1:
        dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{args.port}", rank=rank, world_size=world)
    trainer = Trainer(args, rank, world)
    how = trainer.load()
    if world > 1:  # every process starts from rank 0's weights
        for p in list(trainer.model.parameters()) + list(trainer.model.buffers()):
            dist.broadcast(p.data, 0)
    data = torch.utils.data.DataLoader(
        Examples(os.path.join(CACHE, "corpus"), args.seconds, seed=[args.seed, trainer.step, rank],
                 rate=trainer.layout.sample_rate),
        batch_size=args.batch, num_workers=args.workers, prefetch_factor=4, persistent_workers=True)
    dev = dev_items(trainer.layout.sample_rate) if rank == 0 else None
    if rank == 0:
        print(f"{args.model}: {how}; {world} x {args.threads} threads, batch {args.batch} x {args.seconds} s",
              flush=True)
    start, start_step = time.time(), trainer.step
    last_save, dev_value = time.time(), float("nan")
    end_time = start + args.hours * 3600
    acc = np.zeros(3)
    acc_n = skipped = 0
    for noisy, clean, bw, host, settle in data:
        lr = learning_rate(trainer.step, args.lr, args.half_life)
        for g in trainer.opt.param_groups:
            g["lr"] = lr
        total, spec, mr = trainer.loss(noisy, clean, bw, host, settle)
        trainer.opt.zero_grad(set_to_none=False)
        total.backward()
        trainer.sync_grads()
        # One non-finite gradient would turn every weight into NaN: skip that batch instead. The
        # norm is taken after the gradients are shared, so every process skips the same step.
        grad_norm = torch.nn.utils.clip_grad_norm_(trainer.params, 1.0)
        if not torch.isfinite(grad_norm):
            skipped += 1
            continue
        trainer.opt.step()
        trainer.step += 1
        trainer.audio_seconds += args.seconds * args.batch * world
        acc += [float(total), float(spec), float(mr)]
        acc_n += 1
        if trainer.step % 50 == 0:
            trainer.sync_buffers()
        stop = torch.tensor([1 if time.time() > end_time else 0])
        save_now = torch.tensor([1 if time.time() - last_save > args.save_minutes * 60 else 0])
        if world > 1:
            dist.broadcast(stop, 0)
            dist.broadcast(save_now, 0)
        if rank == 0 and (trainer.step % args.dev_every == 0):
            dev_value = trainer.dev_score(dev)
        if rank == 0 and trainer.step % args.log_every == 0:
            el = time.time() - start
            rate = (trainer.step - start_step) / el
            eta = (end_time - time.time()) / 60
            m = acc / max(acc_n, 1)
            print(f"step {trainer.step} loss {m[0]:.4f} (spec {m[1]:.4f} mr {m[2]:.4f}) lr {lr:.2e} "
                  f"hours {trainer.audio_seconds / 3600:.2f} ({rate * args.seconds * args.batch * world:.1f} audio-s/s) "
                  f"dev {dev_value:+.2f} dB  eta {eta:.0f} min" + (f"  skipped {skipped}" if skipped else ""),
                  flush=True)
            acc[:] = 0
            acc_n = 0
        if save_now.item() or stop.item():
            trainer.sync_buffers()
            if rank == 0:
                trainer.save()
            last_save = time.time()
        if stop.item():
            break
    if world > 1:
        dist.destroy_process_group()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", default="corvel-s-48khz", choices=sorted(LAYOUTS))
    ap.add_argument("--procs", type=int, default=1)
    ap.add_argument("--threads", type=int, default=max(1, (os.cpu_count() or 2) - 2))
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--batch", type=int, default=24)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--half-life", type=float, default=20000, help="steps over which the learning rate halves")
    ap.add_argument("--hours", type=float, default=100.0, help="stop after this much wall time")
    ap.add_argument("--save-minutes", type=float, default=10.0)
    ap.add_argument("--log-every", type=int, default=20)
    ap.add_argument("--dev-every", type=int, default=500)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--port", type=int, default=29517)
    ap.add_argument("--init", default=None, help="weights (.f32) to start from when no checkpoint exists")
    args = ap.parse_args()
    if args.procs == 1:
        run(0, args)
    else:
        args.launcher = os.getpid()
        torch.multiprocessing.spawn(run, args=(args,), nprocs=args.procs)


if __name__ == "__main__":
    main()
