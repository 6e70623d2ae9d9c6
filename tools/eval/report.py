"""Turns per-item scores into summaries and Markdown-friendly plain-text tables."""

import numpy as np

SUMMARY_SNRS = (0.0, 5.0)


def fmt(value, digits=2):
    if value is None or (isinstance(value, float) and not np.isfinite(value)):
        return "–"
    return f"{value:.{digits}f}"


def percent(value):
    return "–" if value is None else f"{100 * value:.1f} %"


def table(headers, rows):
    """A Markdown table whose columns are padded to line up as plain text too."""
    cells = [list(map(str, headers))] + [[str(c) for c in row] for row in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(headers))]

    def line(row):
        return "| " + " | ".join(c.rjust(w) if i else c.ljust(w)
                                 for i, (c, w) in enumerate(zip(row, widths))) + " |"

    rule = "|" + "|".join("-" * (w + 1) + ":" if i else ":" + "-" * (w + 1)
                          for i, w in enumerate(widths)) + "|"
    return "\n".join([line(cells[0]), rule] + [line(row) for row in cells[1:]])


def mean(values):
    values = [v for v in values if v is not None]
    return float(np.mean(values)) if values else None


def improvement(item, system, key):
    scores = item["systems"][system]
    return None if scores.get(key) is None else scores[key] - item["systems"]["noisy"][key]


def vad_rates(items, system):
    """Speech-flag rates over all frames pooled across items (frames, not files, are counted)."""
    counts = {}
    for item in items:
        vad = item["systems"][system].get("vad")
        if vad is None:
            continue
        for key, value in vad.items():
            counts[(item["kind"], key)] = counts.get((item["kind"], key), 0) + value
    if not counts:
        return None

    def rate(kind, hits, total):
        n = counts.get((kind, total), 0)
        return counts.get((kind, hits), 0) / n if n else None

    return {"tpr_mix": rate("mix", "tp", "speech"), "tpr_clean": rate("clean", "tp", "speech"),
            "fpr_noise": rate("noise", "fp", "absent"), "fpr_mix_absent": rate("mix", "fp", "absent")}


def snr_key(item):
    return None if item["snr_db"] is None else round(item["snr_db"], 1)


def summarise(items, systems):
    """All the numbers of one set at one rate, for the tables and the JSON output."""
    mixes = [i for i in items if i["kind"] == "mix"]
    cleans = [i for i in items if i["kind"] == "clean"]
    noises = [i for i in items if i["kind"] == "noise"]
    cells = sorted({(i["family"], snr_key(i)) for i in mixes},
                   key=lambda c: (c[0], -1e9 if c[1] is None else c[1]))
    families = sorted({i["family"] for i in noises})
    out = {"counts": {"mix": len(mixes), "clean": len(cleans), "noise": len(noises)},
           "cells": [], "systems": {}}
    for family, snr in cells:
        members = [i for i in mixes if (i["family"], snr_key(i)) == (family, snr)]
        out["cells"].append({
            "family": family, "snr_db": snr, "n": len(members),
            "input_si_sdr": mean(i["systems"]["noisy"]["si_sdr"] for i in members),
            "si_sdri": {s: mean(improvement(i, s, "si_sdr") for i in members) for s in systems}})
    for s in systems:
        at = {snr: [i for i in mixes if snr_key(i) == snr] for snr in SUMMARY_SNRS}
        out["systems"][s] = {
            "si_sdr": mean(i["systems"][s]["si_sdr"] for i in mixes),
            "si_sdri": mean(improvement(i, s, "si_sdr") for i in mixes),
            "si_sdri_at": {str(snr): mean(improvement(i, s, "si_sdr") for i in group)
                           for snr, group in at.items()},
            "snr": mean(i["systems"][s]["snr"] for i in mixes),
            "snri": mean(improvement(i, s, "snr") for i in mixes),
            "attenuation": mean(i["systems"][s]["attenuation"] for i in noises),
            "attenuation_by_family": {
                f: mean(i["systems"][s]["attenuation"] for i in noises if i["family"] == f)
                for f in families},
            "clean_si_sdr": mean(i["systems"][s]["clean_si_sdr"] for i in cleans),
            "hf_change_db": mean(i["systems"][s]["hf_change_db"] for i in cleans),
            "vad": vad_rates(items, s),
            "misaligned_items": sum(1 for i in items if i["systems"][s].get("lag")),
            "non_finite_items": sum(1 for i in items if not i["systems"][s]["finite"]),
        }
    return out


def processed(systems):
    return [s for s in systems if s != "noisy"]


def dev_tables(rate, summary, systems):
    counts = summary["counts"]
    lines = [f"### Dev set at {rate} Hz: {counts['mix']} mixtures, {counts['clean']} clean, "
             f"{counts['noise']} noise-only", ""]
    if summary["cells"]:
        lines += ["SI-SDR improvement (dB) by noise family and input SNR; `noisy` is the input's "
                  "SI-SDR.", ""]
        rows = [[c["family"], fmt(c["snr_db"], 1), c["n"], fmt(c["input_si_sdr"])] +
                [fmt(c["si_sdri"][s]) for s in processed(systems)] for c in summary["cells"]]
        lines += [table(["family", "SNR dB", "n", "noisy"] + processed(systems), rows), ""]
    lines += ["Summary per system (dB; speech-flag rates for Velora only).", ""]
    rows = []
    for s in systems:
        v = summary["systems"][s]
        vad = v["vad"] or {}
        at = v["si_sdri_at"]
        rows.append([s, fmt(v["si_sdr"])] +
                    [fmt(x) for x in (at["0.0"], at["5.0"], v["si_sdri"], v["snri"])] +
                    [fmt(v["attenuation"]), fmt(v["clean_si_sdr"]),
                     fmt(v["hf_change_db"]), percent(vad.get("tpr_mix")),
                     percent(vad.get("tpr_clean")), percent(vad.get("fpr_noise")),
                     percent(vad.get("fpr_mix_absent"))])
    lines += [table(["system", "SI-SDR", "SI-SDRi 0 dB", "SI-SDRi 5 dB", "SI-SDRi all", "SNRi",
                     "noise atten.", "clean SI-SDR", "8-16 kHz change", "flag TPR mix",
                     "flag TPR clean", "flag FPR noise", "flag FPR mix pauses"], rows), ""]
    families = sorted({f for s in systems for f in summary["systems"][s]["attenuation_by_family"]})
    if families:
        lines += ["Noise-only attenuation (dB, input over output energy) by family.", ""]
        rows = [[f] + [fmt(summary["systems"][s]["attenuation_by_family"].get(f))
                       for s in processed(systems)] for f in families]
        lines += [table(["family"] + processed(systems), rows), ""]
    return lines


def pairs_table(rate, summary, systems):
    lines = [f"### {summary['counts']['mix']} clean/noisy pairs at {rate} Hz", ""]
    rows = []
    for s in systems:
        v = summary["systems"][s]
        vad = v["vad"] or {}
        rows.append([s, fmt(v["si_sdr"]), fmt(v["si_sdri"]), fmt(v["snr"]), fmt(v["snri"]),
                     percent(vad.get("tpr_mix")),
                     percent(vad.get("fpr_mix_absent"))])
    lines += [table(["system", "SI-SDR", "SI-SDRi", "SNR", "SNRi", "flag TPR", "flag FPR pauses"],
                    rows), ""]
    return lines


def warnings(summaries, systems):
    notes = []
    for s in processed(systems):
        bad = sum(summary["systems"][s]["misaligned_items"] for summary in summaries)
        if bad:
            notes.append(f"warning: {s}'s output still lags or leads the input on {bad} item(s): "
                         "its delay is not fixed, so its scores are too low.")
        bad = sum(summary["systems"][s]["non_finite_items"] for summary in summaries)
        if bad:
            notes.append(f"warning: {s} returned samples that are not finite on {bad} item(s); "
                         "they were scored as zeros.")
    return notes
