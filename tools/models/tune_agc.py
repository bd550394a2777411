"""Continues training of the AGC spectral model p1 against music taken for speech, and picks
the checkpoint by a validation score.

Validation split, carved out of the training files only (the held-out split of corpus.py is
never read): VAL_SPEECH training speech files and VAL_MUSIC of the training music-on-hold
files, drawn with numpy.random.default_rng(VAL_SEED). Neither is trained on here.

Every --val-every seconds the model is measured the way eval.py measures it (training form in
PyTorch instead of OpenCV; same gain rule):
  noise only: each validation music file, VAL_SEGMENTS 10 s stretches spread over the file,
    plus one 10 s stretch of a few other training noise kinds (watch only), at -60, -45 and
    -30 dBFS RMS, target -6 dBFS: output RMS minus input RMS over the whole stream and its last
    5 s; "noise" = the largest of these;
  extra music (never trained on): the validation music shifted by VAL_FACTORS and VAL_SONGS
    generated songs of their own seed (music_aug), at the same levels and in the same measure;
  speech: streams of the validation utterances at -45..-10 dBFS, targets -6 and -15 dBFS:
    the largest |output speech level from 3 s on - target| ("speech").
Score = noise + 2 max(speech - 1.5, 0); a checkpoint whose noise is above 3 dB or whose speech
error is above 2.5 dB counts only if no checkpoint meets both. The best one is kept as
checkpoints/<name>_best.pt.

Training changes against train_agc.py: shifted copies of the fitted music and generated songs
added to the noise pool (music_aug; the songs take --synth-share of the draws), music drawn
MUSIC_WEIGHT times as often as an ordinary noise file, and a loss on the level change the gain
rule would give a noise-only item at a -6 dBFS target (the frame-energy-weighted mean of
10^(max(G - 6, 0)/10), in dB), which penalises every frame raised, from the first one on.

usage (from the repo root):
  /usr/bin/python3 tools/models/tune_agc.py --corpus ../shared/corpus --minutes 22 --threads 2 \
      --init tools/models/checkpoints/aiagc_p1.pt --name augB --lr 1e-3 --seed 22 \
      --synth-share 0.35 --rms-weight 3 --export
"""
import argparse
import os
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402
import features as F  # noqa: E402
import music_aug  # noqa: E402
import nets  # noqa: E402
import train_agc as T  # noqa: E402

VAL_SEED = 31
VAL_SPEECH = 20
VAL_MUSIC = 2
VAL_SEGMENTS = 4
VAL_WATCH = ["kbd_typing_assembled_1.wav", "lc_TraficHigh1.wav", "sc_doing_the_dishes.wav",
             "sms_piano.wav"]
VAL_NOISE_LEVELS = (-60, -45, -30)
VAL_SPEECH_LEVELS = (-45, -35, -25, -15, -10)
VAL_TARGETS = (-6, -15)
MUSIC_PREFIX = "moh_"
INSTRUMENT_PREFIXES = ("sms_carnatic", "sms_cello", "sms_orchestra", "sms_piano", "sms_sax")
SYNTH_PREFIX = "synth_music_"
# extra music (music_aug): training shifts and songs, and other ones for validation
FIT_FACTORS = (0.75, 0.87, 1.15, 1.33)
VAL_FACTORS = (0.8, 1.25)
FIT_SONGS, VAL_SONGS, SONG_SECONDS = 240, 12, 12.0
FIT_SONG_SEED, VAL_SONG_SEED = 1000, 777
SHIFTED_WEIGHT = 0.25  # a shifted copy counts this much of its recording's weight


def validation_split(sp):
    """Training speech and music files set aside for checkpoint choice."""
    rng = np.random.default_rng(VAL_SEED)
    speech = sp["speech_train"]
    vs = sorted(speech[i] for i in rng.permutation(len(speech))[:VAL_SPEECH])
    music = [n for n in sp["noise_train"] if n.startswith(MUSIC_PREFIX)]
    vm = sorted(music[i] for i in rng.permutation(len(music))[:VAL_MUSIC])
    return {
        "speech_fit": [n for n in speech if n not in vs],
        "speech_val": vs,
        "noise_fit": [n for n in sp["noise_train"] if n not in vm],
        "music_val": vm,
    }


def rule_output(frames, g_db, target_db, max_gain=45):
    """The gain rule over frames whose two-model output is the raw frame times G + target dB."""
    rule = F.AgcGainRule(max_gain)
    s = (10.0 ** ((g_db + target_db) / 20.0)).astype(np.float32)
    return np.concatenate([rule.apply(frames[i], frames[i] * s[i]) for i in range(len(frames))])


class Validator:
    def __init__(self, corpus_dir, vs):
        n10 = 160000
        items = []  # (label, level, x)

        def at_levels(label, c):
            for lvl in VAL_NOISE_LEVELS:
                items.append((label, lvl, (c * 10 ** ((lvl - F.rms_db(c)) / 20)).astype(np.float32)))
        for name in vs["music_val"] + VAL_WATCH:
            n = corpus.load(corpus_dir, "noise", name)
            if len(n) < n10:
                n = np.tile(n, n10 // len(n) + 1)
            segs = VAL_SEGMENTS if name in vs["music_val"] else 1
            offs = np.linspace(0, len(n) - n10, segs).astype(int)
            for o in offs:
                at_levels("%s@%ds" % (name[:-4], o // 16000), n[o:o + n10])
        for c, name in zip(*extra_validation_music(corpus_dir, vs)):
            at_levels(name[:-4], c[:n10])
        self.noise = items
        rng = np.random.default_rng(VAL_SEED + 1)
        utt = corpus.load_many(corpus_dir, "speech", vs["speech_val"])
        streams = []
        for _ in range(6):
            parts, total = [], 0
            while total < n10:
                s = utt[rng.integers(len(utt))]
                parts.append(s)
                total += len(s)
            streams.append(np.concatenate(parts)[:n10])
        self.speech = []
        for s in streams:
            act = F.active_frames(s)
            for lvl in VAL_SPEECH_LEVELS:
                x = (s * 10 ** ((lvl - F.speech_level_db(s, act)) / 20)).astype(np.float32)
                self.speech.append((lvl, x, act))

    @staticmethod
    def gains(net, xs):
        fr = np.stack([F.agc_frames(x) for x in xs])
        mag, _ = F.agc_spectral_in(fr.reshape(-1, F.AGC_N))
        with torch.no_grad():
            g, _, _ = net(torch.from_numpy(mag.reshape(fr.shape[0], fr.shape[1], -1)))
        return fr, g.numpy().astype(np.float64)

    def __call__(self, net):
        net.eval()
        fr, g = self.gains(net, [x for _, _, x in self.noise])
        rows = {}
        for i, (lab, lvl, x) in enumerate(self.noise):
            y = rule_output(fr[i], g[i], -6)
            d = max(F.rms_db(y) - F.rms_db(x), F.rms_db(y[-80000:]) - F.rms_db(x[-80000:]))
            rows[(lab, lvl)] = d
        is_music = lambda lab: lab.startswith((MUSIC_PREFIX, SYNTH_PREFIX))
        music = max(d for (lab, _), d in rows.items() if is_music(lab))
        watch = max(d for (lab, _), d in rows.items() if not is_music(lab))
        fr, g = self.gains(net, [x for _, x, _ in self.speech])
        three = 3 * 16000 // F.AGC_N
        err = 0.0
        for i, (lvl, x, act) in enumerate(self.speech):
            for tgt in VAL_TARGETS:
                if lvl > tgt:
                    continue
                y = rule_output(fr[i], g[i], tgt)
                err = max(err, abs(F.speech_level_db(y[three * F.AGC_N:], act[three:]) - tgt))
        net.train()
        noise = max(music, watch)
        score = noise + 2.0 * max(err - 1.5, 0.0)
        return {"music": music, "watch": watch, "speech": err, "score": score,
                "ok": noise <= 3.0 and err <= 2.5, "rows": rows}


def extra_validation_music(corpus_dir, vs):
    """The validation music shifted by VAL_FACTORS (one stretch from the middle of each) and
    VAL_SONGS songs of their own seed; none of it is trained on."""
    rng = np.random.default_rng(VAL_SEED + 2)
    xs, ns = [], []
    for name in vs["music_val"]:
        n = corpus.load(corpus_dir, "noise", name)
        mid = len(n) // 2
        x, nm = music_aug.shifted_pool([n[mid - 120000:mid + 120000]], [name], rng, VAL_FACTORS)
        xs += x
        ns += nm
    x, nm = music_aug.synth_pool(VAL_SONGS, 10.0, VAL_SONG_SEED)
    return xs + x, ns + nm


def fit_pool(noise, names, seed):
    """The fitted noise files plus shifted copies of their music and generated songs."""
    music = [(x, n) for x, n in zip(noise, names)
             if n.startswith((MUSIC_PREFIX,) + INSTRUMENT_PREFIXES)]
    sx, sn = music_aug.shifted_pool([x for x, _ in music], [n for _, n in music],
                                    np.random.default_rng(seed + 500), FIT_FACTORS)
    gx, gn = music_aug.synth_pool(FIT_SONGS, SONG_SECONDS, FIT_SONG_SEED + seed)
    return list(noise) + sx + gx, list(names) + sn + gn


class MusicSampler(T.Sampler):
    """Draws noise by file weight; generated songs (SYNTH_PREFIX) together take synth_share
    of all draws, whatever their number."""

    def __init__(self, speech, noise, names, seed, music_weight, instrument_weight, hard_weight,
                 noise_only, onset_skip, synth_share=0.0):
        super().__init__(speech, noise, names, seed, hard_weight, noise_only, onset_skip)
        w = []
        for nm in names:
            if nm.startswith(SYNTH_PREFIX):
                w.append(0.0)
                continue
            if nm.startswith(MUSIC_PREFIX):
                v = music_weight
            elif nm.startswith(INSTRUMENT_PREFIXES):
                v = instrument_weight
            elif nm.startswith(T.HARD_PREFIXES):
                v = hard_weight
            else:
                v = 1.0
            w.append(v * (SHIFTED_WEIGHT if music_aug.is_shifted(nm) else 1.0))
        w = np.array(w) / sum(w)
        syn = np.array([nm.startswith(SYNTH_PREFIX) for nm in names])
        if syn.any():
            w = w * (1.0 - synth_share)
            w[syn] = synth_share / syn.sum()
        self.w = w


def loss_fn(net, x, pres, w, lvl, neg_weight, rms_weight, target_db=-6.0):
    b = x.shape[0]
    fr = x.reshape(b, -1, F.AGC_N)
    with torch.no_grad():
        mag, _, _ = F.agc_spectral_torch(fr)
        e = (fr * fr).mean(-1) + 1e-12  # frame energies
    g, logit, lhat = net(mag)
    sl1 = lambda v: torch.nn.functional.smooth_l1_loss(v, torch.zeros_like(v), beta=2.0,
                                                       reduction="none")
    want = -lvl.reshape(b, 1)
    err = torch.where(pres > 0, sl1(g - want), neg_weight * sl1(torch.relu(g)))
    l_gain = (err * w).sum() / w.sum()
    l_pres = (torch.nn.functional.binary_cross_entropy_with_logits(
        logit, pres, reduction="none") * w).sum() / w.sum()
    l_lvl = (sl1(lhat - lvl.reshape(b, 1)) * w * pres).sum() / (w * pres).sum().clamp(min=1)
    # level change of noise-only items under the gain rule (clamped at 0 dB, -6 dBFS target)
    neg = (pres.sum(1) == 0).float()
    a = torch.clamp(g + target_db, 0.0, 45.0)
    rise = 10.0 * torch.log10((e * 10.0 ** (a / 10.0)).sum(1) / e.sum(1))
    l_rms = (rise * neg).sum() / neg.sum().clamp(min=1)
    loss = l_gain + 4.0 * l_pres + 0.2 * l_lvl + rms_weight * l_rms
    return loss, (l_gain.item(), l_pres.item(), l_lvl.item(), l_rms.item())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default="../shared/corpus")
    ap.add_argument("--minutes", type=float, default=14.0)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--batch", type=int, default=96)
    ap.add_argument("--frames", type=int, default=400)
    ap.add_argument("--lr", type=float, default=5e-4)
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--name", default="tune")
    ap.add_argument("--init", default=None, help="checkpoint to continue (default: a new model)")
    ap.add_argument("--synth-share", type=float, default=0.25,
                    help="share of noise draws taken from the generated songs")
    ap.add_argument("--music-weight", type=float, default=10.0)
    ap.add_argument("--instrument-weight", type=float, default=4.0)
    ap.add_argument("--hard-weight", type=float, default=T.HARD_WEIGHT)
    ap.add_argument("--noise-only", type=float, default=0.45)
    ap.add_argument("--onset-skip", type=int, default=T.ONSET_SKIP)
    ap.add_argument("--neg-weight", type=float, default=T.NEG_WEIGHT)
    ap.add_argument("--rms-weight", type=float, default=2.0)
    ap.add_argument("--val-every", type=float, default=120.0, help="seconds")
    ap.add_argument("--export", action="store_true",
                    help="save the best checkpoint as checkpoints/aiagc_p1.pt and export it to "
                         "data/aiagc_p1.onnx")
    ap.add_argument("--data", default="data")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    sp = corpus.split(a.corpus)
    vs = validation_split(sp)
    print("validation: music %s; %d speech files" % (", ".join(vs["music_val"]),
                                                     len(vs["speech_val"])), flush=True)
    speech = corpus.load_many(a.corpus, "speech", vs["speech_fit"])
    noise, names = fit_pool(corpus.load_many(a.corpus, "noise", vs["noise_fit"]),
                            vs["noise_fit"], a.seed)
    smp = MusicSampler(speech, noise, names, a.seed, a.music_weight, a.instrument_weight,
                       a.hard_weight, a.noise_only, a.onset_skip, a.synth_share)
    val = Validator(a.corpus, vs)
    ckdir = os.path.join(HERE, "checkpoints")
    net = nets.P1Net()
    if a.init:
        net.load_state_dict(torch.load(a.init))
    params = list(net.parameters())
    opt = torch.optim.AdamW(params, lr=a.lr, weight_decay=1e-4)

    best = None

    def validate(step, minutes):
        nonlocal best
        r = val(net)
        key = (0 if r["ok"] else 1, r["score"])
        tag = ""
        if best is None or key < best:
            best = key
            torch.save(net.state_dict(), os.path.join(ckdir, a.name + "_best.pt"))
            tag = "  <- best"
        torch.save(net.state_dict(), os.path.join(ckdir, "%s_s%d.pt" % (a.name, step)))
        print("VAL step %d %.1f min: music %+.2f dB, other noise %+.2f dB, speech max err "
              "%.2f dB, score %.2f%s%s" % (step, minutes, r["music"], r["watch"], r["speech"],
                                           r["score"], "" if r["ok"] else " (fails)", tag),
              flush=True)
        worst = sorted(r["rows"].items(), key=lambda kv: -kv[1])[:4]
        print("    worst: " + ", ".join("%s %d: %+.2f" % (k[0], k[1], v) for k, v in worst),
              flush=True)

    validate(0, 0.0)
    t0 = time.time()
    tv = t0
    step = 0
    hist = []
    while time.time() - t0 < a.minutes * 60:
        prog = (time.time() - t0) / (a.minutes * 60)
        lr = a.lr * min(1.0, (step + 1) / 20) * (0.03 + 0.97 * 0.5 * (1 + np.cos(np.pi * prog)))
        for gr in opt.param_groups:
            gr["lr"] = lr
        loss, parts = loss_fn(net, *smp.batch(a.batch, a.frames * F.AGC_N), a.neg_weight,
                              a.rms_weight)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 1.0)
        opt.step()
        hist.append(parts)
        step += 1
        if step % 25 == 0:
            print("step %d  %.1f min  lr %.2e  gain %.3f  presence %.4f  level %.3f  rise %.3f" %
                  ((step, (time.time() - t0) / 60, lr) + tuple(np.mean(hist, axis=0))),
                  flush=True)
            hist = []
        if time.time() - tv >= a.val_every:
            validate(step, (time.time() - t0) / 60)
            tv = time.time()
    validate(step, (time.time() - t0) / 60)
    print("done: %d steps" % step, flush=True)
    if a.export:
        net.load_state_dict(torch.load(os.path.join(ckdir, a.name + "_best.pt")))
        net.eval()
        torch.save(net.state_dict(), os.path.join(ckdir, "aiagc_p1.pt"))
        nets.export_p1(net, os.path.join(a.data, "aiagc_p1.onnx"))
        print("exported the best checkpoint", flush=True)


if __name__ == "__main__":
    main()
