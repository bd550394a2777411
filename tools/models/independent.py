"""Recordings that no model here was trained or tuned on, for an independent check of the
downlink scenes (eval.py --split independent).

Speech: one professional talker's English telephone prompts, stored as wideband G.722 (16 kHz),
from Debian's asterisk-core-sounds-en-g722. Babble: the French, Italian and Russian prompts of
three other talkers (the -fr/-it/-ru-g722 packages). Real noise: the machinery, train and
harbour loops of lincity-ng-data (11.025 kHz recordings, so nothing above 5.5 kHz). Crowd: the
same package's recordings of a sports crowd, dense babble of many voices.
Every file is decoded by ffmpeg to 16 kHz mono; `bash tools/install-deps.sh --eval` installs
all of them.
"""
import functools
import glob
import os
import subprocess
from collections import namedtuple
from concurrent.futures import ThreadPoolExecutor

import numpy as np

PROMPTS = "/usr/share/asterisk/sounds"
TALKER = "en_US_f_Allison"
BABBLE_TALKERS = ["fr_CA_f_June", "it_IT_m_Carlo", "ru_RU_f_IvrvoiceRU"]
NOISE_DIR = "/usr/share/games/lincity-ng/sounds"
NOISE = ["Harbor1.wav", "Harbor2.wav", "Harbor3.wav", "RailTrain1.wav", "RailTrain2.wav",
         "RailTrain3.wav", "IndustryHigh1.wav", "IndustryHigh2.wav", "IndustryHigh3.wav"]
CROWD = ["SportsCroud1.wav", "SportsCroud2.wav", "SportsCroud3.wav"]
SEED = 14
UTTERANCES = 62  # as many as the corpus's held-out split
MIN_SECONDS = 1.5

Sources = namedtuple("Sources", "names speech babble noise_names noise crowd")


def decode(path):
    fmt = ["-f", "g722"] if path.endswith(".g722") else []
    r = subprocess.run(["ffmpeg", "-loglevel", "error", "-nostdin"] + fmt +
                       ["-i", path, "-ac", "1", "-ar", "16000", "-f", "s16le", "-"],
                       capture_output=True)
    if r.returncode != 0:
        raise SystemExit("ffmpeg could not decode %s: %s" % (path, r.stderr.decode()))
    return np.frombuffer(r.stdout, np.int16).astype(np.float32) / 32768.0


def trim(x, floor_db=50.0):
    """Drops leading and trailing 10 ms frames more than floor_db below the loudest one, as the
    corpus's utterances were trimmed."""
    n = len(x) // 160
    if n == 0:
        return x
    e = 10 * np.log10(np.mean(x[:n * 160].reshape(n, 160).astype(np.float64) ** 2, 1) + 1e-20)
    on = np.nonzero(e > e.max() - floor_db)[0]
    return x[on[0] * 160:(on[-1] + 1) * 160]


def _prompts(talker):
    """The talker's prompts that can last MIN_SECONDS (G.722 takes 8000 bytes a second)."""
    files = sorted(glob.glob(os.path.join(PROMPTS, talker, "*.g722")))
    if not files:
        raise SystemExit("no prompts in %s: run bash tools/install-deps.sh --eval" %
                         os.path.join(PROMPTS, talker))
    return [f for f in files if os.path.getsize(f) >= MIN_SECONDS * 8000]


@functools.lru_cache(maxsize=None)
def _decode_trimmed_one(path):
    return trim(decode(path))


def _decode_trimmed(files):
    with ThreadPoolExecutor(8) as pool:
        return list(pool.map(_decode_trimmed_one, files))


def sources(utterances=None):
    """The set as Sources; the utterances are a fixed draw of the talker's prompts of at least
    MIN_SECONDS."""
    rng = np.random.default_rng(SEED)
    files = _prompts(TALKER)
    files = [files[i] for i in rng.permutation(len(files))]
    speech = [(os.path.basename(f), u) for f, u in zip(files, _decode_trimmed(files))
              if len(u) >= MIN_SECONDS * 16000][:utterances or UTTERANCES]
    babble = [u for t in BABBLE_TALKERS for u in _decode_trimmed(_prompts(t))
              if len(u) >= MIN_SECONDS * 16000]
    noise = [decode(os.path.join(NOISE_DIR, f)) for f in NOISE]
    crowd = [decode(os.path.join(NOISE_DIR, f)) for f in CROWD]
    return Sources([n for n, _ in speech], [u for _, u in speech], babble, list(NOISE), noise,
                   crowd)
