"""Reference log-mel front end in numpy, written from the front end's rules.

usage: mel_ref.py JOBS_JSON, a list of jobs:
  {"n_mels": N, "filters_out": path}                       -> float32 filter bank
  {"n_mels": N, "samples": path, "out": path}              -> float32 spectrogram [N, frames]
Samples and results are raw little-endian float32 files.
"""
import json
import sys

import numpy as np


def mel_filters(n):
    m = np.arange(n + 2, dtype=np.float64) * 45.245640471924965 / (n + 1)
    hz = np.where(m < 14.999999999999998, m * 66.66666666666667,
                  1000.0 * np.exp((m - 14.999999999999998) * 0.06875177742094912))
    f = np.arange(201, dtype=np.float64) * 8000.0 / 200.0
    f[200] = 8000.0
    out = np.zeros((n, 201), dtype=np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        for j in range(n):
            lo, c, up = hz[j], hz[j + 1], hz[j + 2]
            rising = (f - lo) / (c - lo)
            falling = (up - f) / (up - c)
            w = np.where(np.isnan(rising), falling, np.where(np.isnan(falling), rising, np.minimum(rising, falling)))
            w = np.where(np.isnan(w), 0.0, np.maximum(w, 0.0))
            out[j] = (w * 2.0 / (up - lo)).astype(np.float32)
    return out


def log_mel(x, filters):
    L = len(x)
    n = L // 160
    if n % 1500:
        n += 1500 - n % 1500
    n += 1500
    padded = np.zeros(n * 160 + 400, dtype=np.float32)
    padded[:L] = x
    hann = (0.5 * (1 - np.cos(2 * np.pi * np.arange(400) / 400))).astype(np.float32)
    idx = np.arange(400)[None, :] + 160 * np.arange(n)[:, None]
    frames = padded[idx] * hann
    X = np.fft.fft(frames.astype(np.float64), axis=1)
    a = np.abs(X) ** 2
    P = a[:, :201].copy()
    P[:, 1:200] += a[:, 399:200:-1]
    E = P.astype(np.float32) @ filters.T
    v = np.log10(np.maximum(E, np.float32(1e-10))).astype(np.float32)
    M = v.max() - np.float32(8.0) if v.size else np.float32(-8.0)
    return (np.maximum(v, M) / np.float32(4) + np.float32(1)).T.astype(np.float32)


if __name__ == "__main__":
    for job in json.loads(sys.argv[1]):
        filters = mel_filters(job["n_mels"])
        if "filters_out" in job:
            filters.astype("<f4").tofile(job["filters_out"])
        if "samples" in job:
            x = np.fromfile(job["samples"], dtype="<f4")
            np.ascontiguousarray(log_mel(x, filters)).astype("<f4").tofile(job["out"])
