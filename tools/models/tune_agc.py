"""Continues training of the AGC spectral model p1 against what it takes for a talker (music,
background voices), and picks the checkpoint by a validation score.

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
With background voices in training (--babble-share, --heard-share), also:
  voices: VAL_BABBLE_VOICES voices of the validation speakers (babble.py, rooms of their own) at
    VAL_BABBLE_LEVELS dBFS, as they reach a microphone and (with --heard-share) as the AGC hears
    them in the uplink (uplink_bank.py), at murmex_host's target and maximum gain (-20 dBFS,
    20 dB): the largest rise as for noise, of five voices or more ("voices") and of three;
  over: talkers over voices, and quiet talkers alone, heard through the uplink (without
    --heard-share: the speech streams with ten voices VAL_OVER_SNR dB below them, which are
    otherwise only watched): the speech error as above.
Score = noise + 2 max(speech - 1.5, 0) [+ voices + 0.5 max(three voices - 3, 0)
+ 2 max(over - 1.5, 0)]; a checkpoint whose noise is above 3 dB, whose speech error is above
2.5 dB [or voices above 3 dB, three voices above 6 dB, over above 2.5 dB] counts only if no
checkpoint meets them all. The best one is kept as checkpoints/<name>_best.pt.

Training changes against train_agc.py: shifted copies of the fitted music and generated songs
added to the noise pool (music_aug; the songs take --synth-share of the draws), music drawn
MUSIC_WEIGHT times as often as an ordinary noise file, and a loss on the level change the gain
rule would give a noise-only item at a -6 dBFS target (the frame-energy-weighted mean of
10^(max(G - 6, 0)/10), in dB), which penalises every frame raised, from the first one on.
Background voices of the fitted speakers: a bank of clips (babble.py) takes --babble-share of
the noise draws (alone at --babble-levels dBFS, or under a talker --babble-snrs dB below it),
and --heard-share of the items are cut from clips heard through the uplink (uplink_bank.py):
voices alone, or a talker over them (either, at times, with a far-end talker's echo), drawn at
up to HEARD_GAIN_DB from their level.

usage (from the repo root):
  /usr/bin/python3 tools/models/tune_agc.py --corpus ../shared/corpus --minutes 22 --threads 2 \
      --init tools/models/checkpoints/aiagc_p1.pt --name augB --lr 1e-3 --seed 22 \
      --synth-share 0.35 --rms-weight 3 --export
"""
import argparse
import copy
import os
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import babble  # noqa: E402
import corpus  # noqa: E402
import features as F  # noqa: E402
import music_aug  # noqa: E402
import nets  # noqa: E402
import train_agc as T  # noqa: E402
import uplink_bank  # noqa: E402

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
BABBLE_PREFIX = "babble_"
# background voices (babble.py) from the fitted speech: a bank of clips, rooms of their own
FIT_BABBLE, BABBLE_SECONDS, FIT_ROOMS, FIT_ROOM_SEED = 400, 8.0, 240, 71
VAL_BABBLE_VOICES = (3, 5, 10)
VAL_BABBLE_LEVELS = (-55, -43, -30)
VAL_BABBLE_CLIPS, VAL_ROOMS, VAL_ROOM_SEED = 2, 40, 72
VAL_OVER_SNR = 15.0  # a talker over babble this far below
UPLINK_TARGET, UPLINK_MAX_GAIN = -20, 20  # murmex_host's defaults
# clips as the AGC hears them in the uplink (uplink_bank.py): fitted and validation speakers
FIT_HEARD, FIT_HEARD_SEED, VAL_HEARD_SEED = 800, 81, 82
HEARD_GAIN_DB = 8.0  # a fitted clip is drawn at up to this much above or below its level
# a talker who starts over background voices (or music, or noise) that ran 5-15 s before him:
# a bank of long voice clips at a microphone, clips heard through the uplink, validation of both
ONSET_LEAD, ONSET_LEVELS, ONSET_SNRS = (5.0, 15.0), (-45.0, -30.0), (10.0, 20.0)
FIT_ONSET_BABBLE, ONSET_SECONDS = 160, 22.0
FIT_ONSET_HEARD, FIT_ONSET_HEARD_SEED, VAL_ONSET_HEARD_SEED = 320, 83, 84
ONSET_WINDOW_S, ONSET_LAST_S, ONSET_TOLERANCE_DB = 0.5, 6.0, 3.0
# a far-end talker's residual echo over voices, rising again after each of his pauses and after
# the loudspeaker moves (uplink_bank kind "echo"): non-speech beside the onset items
FIT_ECHO_HEARD, FIT_ECHO_HEARD_SEED, VAL_ECHO_HEARD_SEED = 160, 85, 86


def heard_validation_specs():
    """The validation clips heard through the uplink (murmex_host's mode, AGC off): voices
    alone (from places of their own, and as a diffuse field of twelve recorded voices), under a
    far-end talker's echo, a talker over ten voices VAL_OVER_SNR dB below it, and a quiet talker
    alone."""
    on = dict(ns_mode=2, spatial=1, echo_path=1)
    specs = [dict(kind="voices", k=k, level=lvl, field="places", echo=False, **on)
             for k in VAL_BABBLE_VOICES
             for lvl in VAL_BABBLE_LEVELS for _ in range(VAL_BABBLE_CLIPS)]
    specs += [dict(kind="voices", k=12, level=lvl, field="diffuse", echo=False, **on)
              for lvl in (-55, -43) for _ in range(2)]
    # far-end single talk over voices, as the scene lab's echo scenes
    specs += [dict(kind="voices", k=12, level=-43, field=f, echo=True, echo_level=-28.0, **on)
              for f in ("diffuse", "places") for _ in range(2)]
    specs += [dict(kind="talker", k=10, level=lvl, snr=VAL_OVER_SNR, field="places", echo=False,
                   **on) for lvl in (-45, -35, -25) for _ in range(2)]
    # a quiet talker alone, where the room's tail is most of what the AGC is given
    specs += [dict(kind="talker", k=10, level=lvl, snr=None, field="places", echo=False, **on)
              for lvl in (-50, -45) for _ in range(2)]
    return specs


def onset_validation_specs():
    """Validation talkers who start over voices heard through the uplink (no far end)."""
    on = dict(ns_mode=2, spatial=1, echo_path=1, echo=False, snr=15.0)
    specs = [dict(kind="onset", k=k, level=lvl, lead=lead, field="places", **on)
             for k in (5, 10) for lvl in (-45, -35) for lead in (6.0, 12.0)]
    specs += [dict(kind="onset", k=12, level=-40, lead=lead, field="diffuse", **on)
              for lead in (8.0, 13.0) for _ in range(2)]
    return specs


def echo_validation_specs():
    """Validation voices under a far-end talker with pauses whose loudspeaker moves."""
    on = dict(ns_mode=2, spatial=1, echo_path=1, move=True, move_at=11.0)
    return [dict(kind="echo", k=k, level=lvl, field=f, echo_level=lvl + d, **on)
            for k, f in ((5, "places"), (10, "places"), (12, "diffuse"))
            for lvl, d in ((-50, 15.0), (-45, 12.0), (-40, 8.0), (-35, 5.0))]


def engage(gain_db, talk, onset, frame_s=F.AGC_N / 16000):
    """(seconds after the onset until the talker's gain stays within ONSET_TOLERANCE_DB of its
    value over the last ONSET_LAST_S, that value): the gain per ONSET_WINDOW_S window is the
    median over the window's talker frames (gain_db per frame, talk the frames that count)."""
    t = (np.arange(len(gain_db)) - onset) * frame_s
    last = talk & (t >= t[-1] - ONSET_LAST_S)
    final = float(np.median(gain_db[last]))
    win = np.floor(t / ONSET_WINDOW_S).astype(int)
    start = 0.0
    for w in range(int(win[-1]), -1, -1):
        sel = talk & (win == w)
        if sel.any() and abs(np.median(gain_db[sel]) - final) > ONSET_TOLERANCE_DB:
            start = (w + 1) * ONSET_WINDOW_S
            break
    return start, final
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


def rise_db(y, x, start=0):
    """Output over input level, dB: the larger of from sample `start` on and of the last 5 s."""
    return max(F.rms_db(y[start:]) - F.rms_db(x[start:]),
               F.rms_db(y[-80000:]) - F.rms_db(x[-80000:]))


class Validator:
    def __init__(self, corpus_dir, vs, babble_rooms=None, heard=None, onset=None, echo=None):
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
        # background voices of the validation speakers, alone and under a talker
        self.babble, self.over, self.heard_over = [], [], []
        if babble_rooms is not None:
            brng = np.random.default_rng(VAL_SEED + 3)
            for k in VAL_BABBLE_VOICES:
                for _ in range(VAL_BABBLE_CLIPS):
                    c, _ = babble.clip(utt, babble_rooms, n10, brng, k)
                    for lvl in VAL_BABBLE_LEVELS:
                        self.babble.append(("babble", k, lvl,
                                            (c * 10 ** (lvl / 20)).astype(np.float32), 0))
            for lvl, x, act in self.speech:
                c, _ = babble.clip(utt, babble_rooms, n10, brng, 10)
                c = c * 10 ** ((F.rms_db(x) - VAL_OVER_SNR) / 20)
                self.over.append((lvl, (x + c).astype(np.float32), act))
        # talkers who start over voices: at a microphone, and heard through the uplink
        self.onset = []
        if onset is not None and babble_rooms is not None:
            orng = np.random.default_rng(VAL_SEED + 4)
            n = int(ONSET_SECONDS * 16000)
            for k in (5, 10):
                for lead in (6.0, 12.0):
                    c, _ = babble.clip(utt, babble_rooms, n, orng, k)
                    self.onset.append(onset_item(utt, c, n, orng, lead, -40.0, 15.0) + (-40.0,))
        if onset is not None:
            for x, act, level, care in zip(*onset):
                self.onset.append((x, act & care, int(np.argmax(act)), level))
        # voices under a far-end talker's echo: (x, the first frame that counts)
        self.echo = [] if echo is None else [(x, int(np.argmax(care)))
                                             for x, care in zip(echo[0], echo[3])]
        if heard is not None:  # the same, as the AGC hears them in the uplink
            for x, act, level, care, spec in zip(*heard):
                x, act = x[:n10], act[:n10 // F.AGC_N]
                if spec["kind"] == "voices":
                    tag = "echo" if spec.get("echo") else "heard"
                    self.babble.append((tag, spec["k"], spec["level"], x, int(np.argmax(care))))
                else:
                    self.heard_over.append((level, x, act))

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
            d = rise_db(y, x)
            rows[(lab, lvl)] = d
        is_music = lambda lab: lab.startswith((MUSIC_PREFIX, SYNTH_PREFIX))
        music = max(d for (lab, _), d in rows.items() if is_music(lab))
        watch = max(d for (lab, _), d in rows.items() if not is_music(lab))
        err = self.level_error(net, self.speech)
        r = {"music": music, "watch": watch, "speech": err, "rows": rows}
        noise = max(music, watch)
        r["score"] = noise + 2.0 * max(err - 1.5, 0.0)
        r["ok"] = noise <= 3.0 and err <= 2.5
        if self.babble:
            fr, g = self.gains(net, [b[3] for b in self.babble])
            rise = {3: 0.0, 5: 0.0}
            for i, (tag, k, lvl, x, start) in enumerate(self.babble):
                y = rule_output(fr[i], g[i], UPLINK_TARGET, UPLINK_MAX_GAIN)
                a = start * F.AGC_N  # after the echo canceller's first seconds
                d = rise_db(y, x, a)
                rows[("%s%d" % (tag, k), lvl)] = max(d, rows.get(("%s%d" % (tag, k), lvl), -99))
                rise[3 if k < 5 else 5] = max(rise[3 if k < 5 else 5], d)
            # a talker over voices as the uplink gives them to the AGC counts; the same at a
            # microphone is watched
            over = self.level_error(net, self.heard_over or self.over)
            r.update(babble3=rise[3], babble5=rise[5], over=over,
                     over_mic=self.level_error(net, self.over))
            r["score"] += rise[5] + 0.5 * max(rise[3] - 3.0, 0.0) + 2.0 * max(over - 1.5, 0.0)
            r["ok"] = r["ok"] and rise[5] <= 3.0 and rise[3] <= 6.0 and over <= 2.5
        if self.echo:
            fr, g = self.gains(net, [e[0] for e in self.echo])
            rise = max(0.0, *(rise_db(rule_output(fr[i], g[i], UPLINK_TARGET, UPLINK_MAX_GAIN),
                                      x, start * F.AGC_N)
                              for i, (x, start) in enumerate(self.echo)))
            r["echo"] = rise  # scored, not a bound: round 5's image itself gives 5 dB here
            r["score"] += rise
        if self.onset:
            fr, g = self.gains(net, [o[0] for o in self.onset])
            times, short = [], []
            for i, (x, talk, on, level) in enumerate(self.onset):
                y = rule_output(fr[i], g[i], UPLINK_TARGET, UPLINK_MAX_GAIN)
                ey = (y.reshape(fr.shape[1], -1).astype(np.float64) ** 2).sum(1) + 1e-20
                ex = (fr[i].astype(np.float64) ** 2).sum(1) + 1e-20
                t, final = engage(10 * np.log10(ey / ex), talk[:len(ex)], on)
                times.append(t)
                # a talker never taken has "settled" at once: what he is short of counts too
                short.append(np.clip(UPLINK_TARGET - level, 0, UPLINK_MAX_GAIN) - final)
            r.update(onset_med=float(np.median(times)), onset_max=float(np.max(times)),
                     onset_short=float(np.max(short)))
            r["score"] += (max(r["onset_med"] - 1.0, 0.0) + 0.5 * max(r["onset_max"] - 3.0, 0.0)
                           + max(r["onset_short"] - 3.0, 0.0))
            r["ok"] = r["ok"] and r["onset_max"] <= 4.0 and r["onset_short"] <= 3.0
        net.train()
        return r

    def level_error(self, net, items):
        """The largest |output speech level from 3 s on - target| over items and targets."""
        fr, g = self.gains(net, [x for _, x, _ in items])
        three = 3 * 16000 // F.AGC_N
        err = 0.0
        for i, (lvl, x, act) in enumerate(items):
            for tgt in VAL_TARGETS:
                if lvl > tgt:
                    continue
                y = rule_output(fr[i], g[i], tgt)
                err = max(err, abs(F.speech_level_db(y[three * F.AGC_N:], act[three:]) - tgt))
        return err


def onset_item(utt, bg, n, rng, lead, level, snr):
    """(x, the talker's active frames, onset frame): background bg alone for lead seconds, then a
    stream of utterances from utt at speech level `level`, snr dB over bg's RMS."""
    start = int(lead * 16000) // F.AGC_N * F.AGC_N
    s = np.zeros(n, np.float32)
    parts, total = [], 0
    while total < n - start:
        u = utt[rng.integers(len(utt))]
        parts += [u, np.zeros(int(rng.uniform(0.1, 0.8) * 16000), np.float32)]
        total += len(u) + len(parts[-1])
    s[start:] = np.concatenate(parts)[:n - start]
    act = F.active_frames(s)
    s = s * 10 ** ((level - F.speech_level_db(s, act)) / 20)
    a16 = np.repeat(act, F.AGC_N)[:n]
    bg = bg[:n] * 10 ** ((F.rms_db(s[:len(a16)][a16]) - snr - F.rms_db(bg[:n])) / 20)
    return (s + bg).astype(np.float32), act, int(np.argmax(act))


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
    of all draws and background-voice clips (BABBLE_PREFIX) babble_share, whatever their
    number. A noise-only item of background voices lies at babble_levels dBFS RMS, and a talker
    babble_snrs dB above them."""

    def __init__(self, speech, noise, names, seed, music_weight, instrument_weight, hard_weight,
                 noise_only, onset_skip, synth_share=0.0, babble_share=0.0,
                 babble_levels=(-60.0, -25.0), babble_snrs=(10.0, 35.0), heard=None,
                 heard_share=0.0, heard_talker=0.5, onset_voices=(), onset_heard=None,
                 onset_heard_share=0.5, onset_item_skip=6, onset_echo=None,
                 onset_echo_share=0.0):
        super().__init__(speech, noise, names, seed, hard_weight, noise_only, onset_skip)
        self.speech = speech
        self.onset_voices, self.onset_heard = onset_voices, onset_heard
        self.onset_heard_share, self.onset_item_skip = onset_heard_share, onset_item_skip
        self.onset_echo, self.onset_echo_share = onset_echo, onset_echo_share
        self.heard, self.heard_share, self.heard_talker = heard, heard_share, heard_talker
        if heard is not None:
            talker = ~np.isnan(heard[2])
            self.heard_clips = (np.flatnonzero(~talker), np.flatnonzero(talker))
        self.names = list(names)
        self.babble_levels, self.babble_snrs = babble_levels, babble_snrs
        w = []
        for nm in names:
            if nm.startswith((SYNTH_PREFIX, BABBLE_PREFIX)):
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
        rest = 1.0
        shares = []
        for prefix, share in ((SYNTH_PREFIX, synth_share), (BABBLE_PREFIX, babble_share)):
            sel = np.array([nm.startswith(prefix) for nm in names])
            if sel.any():
                shares.append((sel, share))
                rest -= share
        w = w * rest
        for sel, share in shares:
            w[sel] = share / sel.sum()
        self.w = w

    def item(self, n):
        if self.heard is None or self.rng.uniform() >= self.heard_share:
            return super().item(n)
        rng = self.rng
        x, act, level, care = self.heard
        pool = self.heard_clips[int(rng.uniform() < self.heard_talker)]
        i = pool[rng.integers(len(pool))]
        t = n // F.AGC_N
        f0 = rng.integers(act.shape[1] - t + 1)
        g = rng.uniform(-HEARD_GAIN_DB, HEARD_GAIN_DB)
        xi = x[i, f0 * F.AGC_N:(f0 + t) * F.AGC_N] * np.float32(10 ** (g / 20))
        a = act[i, f0:f0 + t]
        w = care[i, f0:f0 + t].astype(np.float64)
        pk = np.max(np.abs(xi))
        if pk > 0.99:
            xi = xi * (0.99 / pk)
            g += 20 * np.log10(0.99 / pk)
        if not a.any():  # voices alone, or a crop inside a pause before the talker spoke
            return xi, np.zeros(t), w, -30.0
        on = int(np.argmax(a))
        pres = (np.arange(t) >= on).astype(np.float64)
        w[on:on + self.onset_skip] = 0.0
        return xi, pres, w, float(level[i] + g)

    def onset(self, n):
        """A talker who starts after 5-15 s of background voices (three quarters of the items at
        a microphone), music or noise, or such a clip heard through the uplink; the loss counts
        his frames from the onset on (but the first onset_item_skip). onset_echo_share of the
        items are instead voices under a far-end talker's echo heard through the uplink: all
        non-speech, but the canceller's first seconds."""
        rng = self.rng
        t = n // F.AGC_N
        if self.onset_echo is not None and rng.uniform() < self.onset_echo_share:
            x, _, _, care = self.onset_echo
            i = rng.integers(len(x))
            xi = x[i, :n] * np.float32(10 ** (rng.uniform(-5.0, 5.0) / 20))
            pk = np.max(np.abs(xi))
            if pk > 0.99:
                xi = xi * (0.99 / pk)
            return xi, np.zeros(t), care[i, :t].astype(np.float64), -30.0
        if self.onset_heard is not None and rng.uniform() < self.onset_heard_share:
            x, act, level, care = self.onset_heard
            i = rng.integers(len(x))
            g = rng.uniform(-5.0, 5.0)
            xi = x[i, :n] * np.float32(10 ** (g / 20))
            a, w, lvl = act[i, :t], care[i, :t].astype(np.float64), float(level[i] + g)
            on = int(np.argmax(a))
        else:
            if self.onset_voices and rng.uniform() < 0.75:
                bg = self.onset_voices[rng.integers(len(self.onset_voices))]
            else:
                bg = self.noise_clip(n)
            lvl = rng.uniform(*ONSET_LEVELS)
            xi, a, on = onset_item(self.speech, bg, n, rng, rng.uniform(*ONSET_LEAD), lvl,
                                   rng.uniform(*ONSET_SNRS))
            w = np.ones(t)
        pk = np.max(np.abs(xi))
        if pk > 0.99:
            xi = xi * (0.99 / pk)
            lvl += 20 * np.log10(0.99 / pk)
        pres = (np.arange(t) >= on).astype(np.float64)
        w[on:on + self.onset_item_skip] = 0.0
        return xi, pres, w, lvl

    def onset_batch(self, b, n):
        xs, ps, ws, ls = zip(*[self.onset(n) for _ in range(b)])
        f = lambda v: torch.tensor(np.array(v), dtype=torch.float32)
        return f(xs), f(ps), f(ws), f(ls)

    def _babble(self):
        return self.names[self.drawn].startswith(BABBLE_PREFIX)

    def noise_levels(self):
        return self.babble_levels if self._babble() else super().noise_levels()

    def snrs(self):
        return self.babble_snrs if self._babble() else super().snrs()


def loss_fn(net, x, pres, w, lvl, neg_weight, rms_weight, target_db=-6.0, level_weight=0.2):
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
    # level change of noise-only items under the gain rule (clamped at 0 dB, -6 dBFS target),
    # over the frames that count: an echo canceller's first seconds are loud and carry none
    neg = (pres.sum(1) == 0).float()
    a = torch.clamp(g + target_db, 0.0, 45.0)
    ew = e * w + 1e-20
    rise = 10.0 * torch.log10((ew * 10.0 ** (a / 10.0)).sum(1) / ew.sum(1))
    l_rms = (rise * neg).sum() / neg.sum().clamp(min=1)
    loss = l_gain + 4.0 * l_pres + level_weight * l_lvl + rms_weight * l_rms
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
    ap.add_argument("--init", default=None,
                    help="checkpoint or image to continue (default: a new model)")
    ap.add_argument("--width", type=int, default=0,
                    help="per-frame layer width; a narrower start is grown to it [the start's]")
    ap.add_argument("--synth-share", type=float, default=0.25,
                    help="share of noise draws taken from the generated songs")
    ap.add_argument("--music-weight", type=float, default=10.0)
    ap.add_argument("--instrument-weight", type=float, default=4.0)
    ap.add_argument("--hard-weight", type=float, default=T.HARD_WEIGHT)
    ap.add_argument("--noise-only", type=float, default=0.45)
    ap.add_argument("--onset-skip", type=int, default=T.ONSET_SKIP)
    ap.add_argument("--neg-weight", type=float, default=T.NEG_WEIGHT)
    ap.add_argument("--rms-weight", type=float, default=2.0)
    ap.add_argument("--level-weight", type=float, default=0.2,
                    help="weight of the level estimate's own term")
    ap.add_argument("--babble-share", type=float, default=0.0,
                    help="share of noise draws taken from background voices (babble.py)")
    ap.add_argument("--babble-levels", type=float, nargs=2, default=(-60.0, -25.0),
                    metavar=("LO", "HI"), help="dBFS RMS of background voices alone")
    ap.add_argument("--babble-snrs", type=float, nargs=2, default=(10.0, 35.0),
                    metavar=("LO", "HI"), help="talker RMS over background voices, dB")
    ap.add_argument("--heard-share", type=float, default=0.0,
                    help="share of items cut from clips heard through the uplink (uplink_bank.py)")
    ap.add_argument("--heard-talker", type=float, default=0.5,
                    help="share of those items cut from clips with a talker")
    ap.add_argument("--lib", default=None, help="libmurmex.so for those clips [build/release]")
    ap.add_argument("--onset-batch", type=int, default=0,
                    help="items per step of a talker who starts after 5-15 s of voices, music or "
                         "noise, ONSET_SECONDS long, beside the batch (0: none)")
    ap.add_argument("--onset-heard", type=float, default=0.5,
                    help="share of those items cut from clips heard through the uplink")
    ap.add_argument("--onset-weight", type=float, default=1.0, help="weight of their loss")
    ap.add_argument("--onset-echo", type=float, default=0.0,
                    help="share of those items that are voices under a far-end talker's "
                    "residual echo, heard through the uplink (non-speech)")
    ap.add_argument("--onset-item-skip", type=int, default=6,
                    help="frames after such a talker's onset that carry no loss")
    ap.add_argument("--bank-jobs", type=int, default=0,
                    help="processes that build the banks not yet cached [--threads]")
    ap.add_argument("--val-every", type=float, default=120.0, help="seconds")
    ap.add_argument("--ema", type=float, default=0.0,
                    help="validate and keep a running mean of the weights with this decay per "
                         "step instead of the weights themselves (0: off)")
    ap.add_argument("--export", action="store_true",
                    help="save the best checkpoint as checkpoints/aiagc_p1.pt and export it to "
                         "data/aiagc_p1.onnx")
    ap.add_argument("--data", default="data")
    a = ap.parse_args()
    print("arguments: %s" % vars(a), flush=True)
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    sp = corpus.split(a.corpus)
    vs = validation_split(sp)
    print("validation: music %s; %d speech files" % (", ".join(vs["music_val"]),
                                                     len(vs["speech_val"])), flush=True)
    speech = corpus.load_many(a.corpus, "speech", vs["speech_fit"])
    noise, names = fit_pool(corpus.load_many(a.corpus, "noise", vs["noise_fit"]),
                            vs["noise_fit"], a.seed)
    ckdir = os.path.join(HERE, "checkpoints")
    val_rooms = heard = val_heard = onset_heard = val_onset = onset_echo = val_echo = None
    onset_voices = []
    jobs = a.bank_jobs or a.threads
    lib = a.lib or os.path.join(HERE, "..", "..", "build", "release", "libmurmex.so")
    val_speech = corpus.load_many(a.corpus, "speech", vs["speech_val"])
    if a.heard_share > 0:
        heard = uplink_bank.build(speech, FIT_HEARD, FIT_HEARD_SEED, lib, ckdir, jobs=jobs)
        specs = heard_validation_specs()
        val_heard = uplink_bank.build(val_speech, len(specs), VAL_HEARD_SEED, lib, ckdir,
                                      n_rooms=8, jobs=jobs, specs=specs) + (specs,)
        specs = onset_validation_specs()
        val_onset = uplink_bank.build(val_speech, len(specs), VAL_ONSET_HEARD_SEED, lib, ckdir,
                                      n_rooms=8, jobs=jobs, specs=specs)
        if a.onset_echo > 0:
            specs = echo_validation_specs()
            val_echo = uplink_bank.build(val_speech, len(specs), VAL_ECHO_HEARD_SEED, lib, ckdir,
                                         n_rooms=8, jobs=jobs, specs=specs)
    if a.babble_share > 0:
        rooms = babble.room_bank(FIT_ROOMS, FIT_ROOM_SEED, ckdir, jobs)
        bx, bn = babble.bank(speech, rooms, FIT_BABBLE, BABBLE_SECONDS, a.seed + 700)
        noise, names = noise + bx, names + bn
        val_rooms = babble.room_bank(VAL_ROOMS, VAL_ROOM_SEED, ckdir, jobs)
        if a.onset_batch > 0:
            onset_voices = babble.bank(speech, rooms, FIT_ONSET_BABBLE, ONSET_SECONDS,
                                       a.seed + 800)[0]
    if a.onset_batch > 0 and a.onset_heard > 0:
        onset_heard = uplink_bank.build(speech, FIT_ONSET_HEARD, FIT_ONSET_HEARD_SEED, lib, ckdir,
                                        jobs=jobs, kind="onset")
    if a.onset_batch > 0 and a.onset_echo > 0:
        onset_echo = uplink_bank.build(speech, FIT_ECHO_HEARD, FIT_ECHO_HEARD_SEED, lib, ckdir,
                                       jobs=jobs, kind="echo")
    smp = MusicSampler(speech, noise, names, a.seed, a.music_weight, a.instrument_weight,
                       a.hard_weight, a.noise_only, a.onset_skip, a.synth_share, a.babble_share,
                       tuple(a.babble_levels), tuple(a.babble_snrs), heard, a.heard_share,
                       a.heard_talker, onset_voices, onset_heard, a.onset_heard,
                       a.onset_item_skip, onset_echo, a.onset_echo)
    val = Validator(a.corpus, vs, val_rooms, val_heard, val_onset, val_echo)
    net = nets.P1Net(a.width or nets.P1_FRAME)
    if a.init:
        net = nets.load_p1_onnx(a.init) if a.init.endswith(".onnx") else nets.load_p1(a.init)
        if a.width and a.width != net.width:
            net = nets.grown_p1(net, a.width)
    params = list(net.parameters())
    opt = torch.optim.AdamW(params, lr=a.lr, weight_decay=1e-4)

    best = None

    kept = copy.deepcopy(net) if a.ema > 0 else net  # what is validated and saved

    def validate(step, minutes):
        nonlocal best
        r = val(kept)
        key = (0 if r["ok"] else 1, r["score"])
        tag = ""
        if best is None or key < best:
            best = key
            torch.save(kept.state_dict(), os.path.join(ckdir, a.name + "_best.pt"))
            tag = "  <- best"
        torch.save(kept.state_dict(), os.path.join(ckdir, "%s_s%d.pt" % (a.name, step)))
        voices = ("" if "babble5" not in r else
                  ", voices %+.2f (3: %+.2f), talker over them err %.2f dB (at a mic %.2f)"
                  % (r["babble5"], r["babble3"], r["over"], r["over_mic"]))
        if "echo" in r:
            voices += ", residual echo over voices %+.2f dB" % r["echo"]
        if "onset_med" in r:
            voices += ", onset over voices %.1f s (slowest %.1f s, short by %.1f dB)" % (
                r["onset_med"], r["onset_max"], r["onset_short"])
        print("VAL step %d %.1f min: music %+.2f dB, other noise %+.2f dB, speech max err "
              "%.2f dB%s, score %.2f%s%s" % (step, minutes, r["music"], r["watch"], r["speech"],
                                             voices, r["score"], "" if r["ok"] else " (fails)",
                                             tag), flush=True)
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
                              a.rms_weight, level_weight=a.level_weight)
        if a.onset_batch > 0:
            lo, po = loss_fn(net, *smp.onset_batch(a.onset_batch, int(ONSET_SECONDS * 16000)),
                             a.neg_weight, a.rms_weight, level_weight=a.level_weight)
            loss = loss + a.onset_weight * lo
            parts = parts + (po[0],)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 1.0)
        opt.step()
        if a.ema > 0:
            with torch.no_grad():
                for pk, pn in zip(kept.parameters(), params):
                    pk.mul_(a.ema).add_(pn, alpha=1.0 - a.ema)
        hist.append(parts)
        step += 1
        if step % 25 == 0:
            print(("step %d  %.1f min  lr %.2e  gain %.3f  presence %.4f  level %.3f  rise %.3f"
                   + "  onset gain %.3f" * (a.onset_batch > 0)) %
                  ((step, (time.time() - t0) / 60, lr) + tuple(np.mean(hist, axis=0))),
                  flush=True)
            hist = []
        if time.time() - tv >= a.val_every:
            validate(step, (time.time() - t0) / 60)
            tv = time.time()
    validate(step, (time.time() - t0) / 60)
    print("done: %d steps" % step, flush=True)
    if a.export:
        net = nets.load_p1(os.path.join(ckdir, a.name + "_best.pt"))
        net.eval()
        torch.save(net.state_dict(), os.path.join(ckdir, "aiagc_p1.pt"))
        nets.export_p1(net, os.path.join(a.data, "aiagc_p1.onnx"))
        print("exported the best checkpoint", flush=True)


if __name__ == "__main__":
    main()
