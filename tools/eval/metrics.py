"""Signal metrics of the evaluation. Every function takes aligned signals of equal length."""

import numpy as np

TINY = 1e-20
SPEECH_RANGE_DB = 30.0  # a frame within this of the file's loudest frame holds speech...
SPEECH_FLOOR_DBFS = -60.0  # ...if it is also above this level
HF_BAND_HZ = (8000.0, 16000.0)


def _power_ratio_db(num, den):
    return float(10 * np.log10((num + TINY) / (den + TINY)))


def si_sdr(estimate, reference):
    """Scale-invariant signal-to-distortion ratio (dB) of zero-mean versions of the signals."""
    estimate = np.asarray(estimate, dtype=np.float64) - np.mean(estimate)
    reference = np.asarray(reference, dtype=np.float64) - np.mean(reference)
    target = reference * (np.dot(estimate, reference) / (np.dot(reference, reference) + TINY))
    error = estimate - target
    return _power_ratio_db(np.dot(target, target), np.dot(error, error))


def snr(estimate, reference):
    """Reference power over the power of what differs from it (dB), without rescaling."""
    reference = np.asarray(reference, dtype=np.float64)
    error = np.asarray(estimate, dtype=np.float64) - reference
    return _power_ratio_db(np.dot(reference, reference), np.dot(error, error))


def attenuation(output, noisy):
    """Input energy over output energy (dB): how much a noise-only input is reduced."""
    output = np.asarray(output, dtype=np.float64)
    noisy = np.asarray(noisy, dtype=np.float64)
    return _power_ratio_db(np.dot(noisy, noisy), np.dot(output, output))


def band_change(output, reference, rate, band=HF_BAND_HZ):
    """Output over reference energy (dB) within `band`; None where the rate cannot hold it."""
    if rate / 2 < band[1]:
        return None
    freqs = np.fft.rfftfreq(len(output), 1 / rate)
    inside = (freqs >= band[0]) & (freqs < band[1])

    def energy(x):
        return np.sum(np.abs(np.fft.rfft(np.asarray(x, dtype=np.float64))[inside]) ** 2)

    return _power_ratio_db(energy(output), energy(reference))


def frame_levels_db(x, hop):
    frames = np.asarray(x[:len(x) // hop * hop], dtype=np.float64).reshape(-1, hop)
    return 10 * np.log10(np.mean(frames ** 2, axis=1) + TINY)


def speech_frames(clean, hop):
    """The energy reference for the speech flag: one boolean per whole hop of the clean file."""
    levels = frame_levels_db(clean, hop)
    if len(levels) == 0:
        return np.zeros(0, dtype=bool)
    return (levels >= levels.max() - SPEECH_RANGE_DB) & (levels > SPEECH_FLOOR_DBFS)


def best_lag(output, reference, max_lag):
    """The lag (samples, within +-max_lag) at which `output` best matches `reference`, by
    cross-correlation with phase-transform weighting: every frequency counts alike, so loud low
    frequencies (and a suppressor's phase shifts there) do not blur the peak."""
    n = 1 << int(np.ceil(np.log2(len(output) + len(reference))))
    cross = np.fft.rfft(output, n) * np.conj(np.fft.rfft(reference, n))
    corr = np.fft.irfft(cross / (np.abs(cross) + 1e-3 * np.max(np.abs(cross)) + TINY), n)
    lags = np.concatenate([np.arange(0, max_lag + 1), np.arange(-max_lag, 0)])
    window = np.concatenate([corr[:max_lag + 1], corr[n - max_lag:]])
    return int(lags[np.argmax(window)])
