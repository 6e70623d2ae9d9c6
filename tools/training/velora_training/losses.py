"""Losses on compressed spectra (magnitude and complex), at the model's own resolution and at several
STFT resolutions of the resynthesised signal, masked above what the clean speech is known to hold."""

import torch

COMPRESS = 0.3
COMPLEX_WEIGHT = 0.3


def _compressed_terms(y, s, weight):
    """y, s complex [B, F, T]; weight [B, F, 1] in 0..1. Mean over weighted bins of the magnitude and
    complex squared errors after |.|^0.3 compression (phase kept)."""
    ym, sm = y.abs().clamp_min(1e-8), s.abs().clamp_min(1e-8)
    yc, sc = ym ** COMPRESS, sm ** COMPRESS
    mag = (yc - sc).square()
    cplx = (y * (yc / ym) - s * (sc / sm)).abs().square()
    denom = weight.sum() * y.shape[-1] + 1e-6
    return ((mag + COMPLEX_WEIGHT * cplx) * weight).sum() / denom


def band_weight(cutoff_hz, num_bins, sample_rate):
    """[B, F, 1]: 1 at and below each example's cutoff frequency, 0 above."""
    freqs = torch.linspace(0, sample_rate / 2, num_bins)
    return (freqs[None, :] <= cutoff_hz[:, None]).float().unsqueeze(-1)


def spectral_loss(y_spec, s_spec, cutoff_hz, sample_rate):
    """Model-resolution loss on [B, 2, F, T] spectra (already aligned and level-normalised)."""
    y = torch.complex(y_spec[:, 0], y_spec[:, 1])
    s = torch.complex(s_spec[:, 0], s_spec[:, 1])
    return _compressed_terms(y, s, band_weight(cutoff_hz, y.shape[1], sample_rate))


def multi_resolution_loss(y, s, cutoff_hz, sample_rate, sizes=(256, 512, 1024, 2048)):
    total = 0.0
    for n in sizes:
        w = torch.hann_window(n)
        ys = torch.stft(y, n, n // 4, window=w, return_complex=True)
        ss = torch.stft(s, n, n // 4, window=w, return_complex=True)
        # Unit gain for a sine whatever the window length, so each resolution weighs alike.
        scale = 2.0 / w.sum()
        total = total + _compressed_terms(ys * scale, ss * scale, band_weight(cutoff_hz, ys.shape[1], sample_rate))
    return total / len(sizes)


def level_rise_penalty(y, x, hop, margin_db=0.5):
    """Mean over 10 ms windows of how far (dB) the output y rises above the input x beyond a margin:
    an enhancer takes energy away, so a louder window is an artefact (boosted tones, clicks). The
    input's level at a window is the highest of it and its neighbours, which the transform's
    spread may legitimately reach. y, x [B, L] aligned, in the same units."""
    n = min(y.shape[1], x.shape[1]) // hop * hop
    ey = y[:, :n].reshape(y.shape[0], -1, hop).square().mean(-1)
    ex = x[:, :n].reshape(x.shape[0], -1, hop).square().mean(-1)
    ex = torch.nn.functional.max_pool1d(ex[:, None], 3, 1, 1)[:, 0]
    rise = 10 * torch.log10((ey + 1e-10) / (ex + 1e-10)) - margin_db
    return torch.relu(rise).mean()
