"""Hostile-audio check of the shipped library at 48 kHz: each event is put into a base signal
(speech with mild noise), and the output is compared with the input (it must stay finite and no
louder) and with the output on the unperturbed base (how long until it behaves the same again).
Any object with run(x, rate) -> (output, flags) can be checked, so peers can be compared too.
"""

import numpy as np
from scipy import signal

import report
import signals

RATE = 48000
BASE_SECONDS = 15.0
EVENT_START = 2.0
LEVEL_WINDOW = 0.010  # level check: RMS over 10 ms windows
TRACK_WINDOW, TRACK_STEP = 0.050, 0.010  # recovery: RMS over 50 ms windows every 10 ms
INPUT_FLOOR_DBFS = -80.0  # quieter input windows count as this level in the level check
# Recovery is judged on windows where the reference output is within this of its loudest: speech
# alone, or speech and the residual noise in pauses.
TRACK_RANGES_DB = {"speech": 20.0, "all": 40.0}
MAX_RISE_DB = 1.0
TRACK_TOLERANCE_DB = 1.0


def base_signal(speech=None):
    """Speech (a dev clean file tiled, or a synthetic phrase) with pink noise 20 dB below it."""
    n = int(BASE_SECONDS * RATE)
    if speech is None:
        speech = signals.speech_like(RATE, BASE_SECONDS, seed=11)
    speech = np.resize(np.asarray(speech, dtype=np.float32), n)
    return signals.mix_at_snr(speech, signals.coloured_noise(RATE, BASE_SECONDS, 1.0, seed=12),
                              20.0)


def _span(seconds_from, seconds_to):
    return slice(int(seconds_from * RATE), int(seconds_to * RATE))


def events(base):
    """(name, perturbed signal, sample where the base resumes unperturbed, samples of the
    perturbed signal to drop before comparing with the base's output)."""
    rng = np.random.default_rng(13)
    out = []

    clipped = base.copy()
    span = _span(EVENT_START, EVENT_START + 1.0)
    clipped[span] = np.clip(4.0 * rng.standard_normal(span.stop - span.start), -1.0, 1.0)
    out.append(("full-scale clipped noise, 1 s", clipped, span.stop, 0))

    dc = base.copy()
    span = _span(EVENT_START, EVENT_START + 3.0)
    dc[span] += 0.5
    out.append(("DC offset 0.5 on speech, 3 s", dc, span.stop, 0))

    clicks = base.copy()
    times = [EVENT_START + 0.5 * k for k in range(3)]
    for t in times:
        clicks[int(t * RATE)] = 1.0
    out.append(("3 full-scale clicks, 0.5 s apart", clicks, int(times[-1] * RATE) + 1, 0))

    sweep = base.copy()
    span = _span(EVENT_START, EVENT_START + 4.0)
    t = np.arange(span.stop - span.start) / RATE
    sweep[span] = signal.chirp(t, 20.0, t[-1], 20000.0, method="logarithmic").astype(np.float32)
    out.append(("full-scale log sweep 20 Hz-20 kHz, 4 s", sweep, span.stop, 0))

    silence = int(20.0 * RATE)
    out.append(("20 s digital silence, then the base", np.concatenate(
        [np.zeros(silence, dtype=np.float32), base]), silence, silence))
    return out


def _window_db(x, window, step):
    frames = np.lib.stride_tricks.sliding_window_view(np.asarray(x, dtype=np.float64), window)
    return 10 * np.log10(np.mean(frames[::step] ** 2, axis=1) + 1e-20)


def level_rise(output, perturbed):
    """The most any 10 ms window of the output exceeds the input's level (dB). The input's level
    at a window is the highest of it and its two neighbours, because the transform spreads a
    window's energy into the next, and never below the floor (digital silence)."""
    window = int(LEVEL_WINDOW * RATE)
    out_db = _window_db(output, window, window)
    in_db = np.maximum(_window_db(perturbed, window, window), INPUT_FLOOR_DBFS)
    envelope = np.max(np.stack([np.roll(in_db, -1), in_db, np.roll(in_db, 1)]), axis=0)
    return float(np.max(out_db - envelope))


def recovery_seconds(output, reference, resume, range_db):
    """Time from `resume` until the output's 50 ms RMS envelope stays within 1 dB of the one it
    has on the unperturbed base, judged where that reference is within `range_db` of its
    loudest window. None: it never settles before the signal ends."""
    window, step = int(TRACK_WINDOW * RATE), int(TRACK_STEP * RATE)
    out_db = _window_db(output[resume:], window, step)
    ref_db = _window_db(reference[resume:], window, step)
    judged = ref_db > ref_db.max() - range_db
    off = np.nonzero(judged & (np.abs(out_db - ref_db) > TRACK_TOLERANCE_DB))[0]
    if len(off) == 0:
        return 0.0
    if off[-1] >= np.nonzero(judged)[0][-1]:
        return None
    # The last window that strays ends this long after `resume`.
    return (off[-1] * step + window) / RATE


def run(velora, speech=None):
    base = base_signal(speech)
    reference, _ = velora.run(base, RATE)
    rows = []
    for name, perturbed, resume, drop in events(base):
        output, _ = velora.run(perturbed, RATE)
        finite = bool(np.all(np.isfinite(output)))
        safe = np.where(np.isfinite(output), output, 0.0)
        rise = level_rise(safe, perturbed)
        peak = 20 * np.log10((np.max(np.abs(safe)) + 1e-20) / np.max(np.abs(perturbed)))
        # The base resumes at `resume` in the perturbed signal and at `resume - drop` in the base.
        recovery = {part: recovery_seconds(safe[drop:], reference, resume - drop, range_db)
                    for part, range_db in TRACK_RANGES_DB.items()}
        rows.append({"event": name, "finite": finite, "level_rise_db": rise,
                     "peak_change_db": float(peak), "recovery_s": recovery,
                     "passed": finite and rise <= MAX_RISE_DB})
    return rows


def milliseconds(seconds):
    return "not within the file" if seconds is None else f"{1000 * seconds:.0f}"


def tables(rows):
    lines = ["### Hostile audio through the library at 48 kHz", "",
             "Level: highest 10 ms RMS of the output over the input's (its window and neighbours, "
             f"floor {INPUT_FLOOR_DBFS:.0f} dBFS); must not exceed +{MAX_RISE_DB:.0f} dB. Peak: "
             "highest output sample over highest input sample (for information). Recovery: from "
             "the end of the event until the 50 ms RMS envelope stays within "
             f"{TRACK_TOLERANCE_DB:.0f} dB of the output on the unperturbed signal, on windows "
             f"where that output is within {TRACK_RANGES_DB['speech']:.0f} dB of its loudest "
             f"(speech) or {TRACK_RANGES_DB['all']:.0f} dB (speech and residual noise in pauses).",
             ""]
    body = [[r["event"], "yes" if r["finite"] else "NO", report.fmt(r["level_rise_db"]),
             report.fmt(r["peak_change_db"]), milliseconds(r["recovery_s"]["speech"]),
             milliseconds(r["recovery_s"]["all"]), "pass" if r["passed"] else "FAIL"]
            for r in rows]
    lines += [report.table(["event", "finite", "level over input dB", "peak over input dB",
                            "recovery ms, speech", "recovery ms, with pauses", "result"], body),
              ""]
    return lines
