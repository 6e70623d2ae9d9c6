"""Deterministic test weights and the ordered weight list that the container writer consumes.

Element i (row-major) of tensor t (its index in definition order) is

    value = offset_t + scale_t x u(t, i)

in f32, where u(t, i) in [-1, 1) comes from a 32-bit integer hash (all arithmetic modulo 2^32):

    fmix(h)  = h ^= h >> 16; h *= 0x85EBCA6B; h ^= h >> 13; h *= 0xC2B2AE35; h ^= h >> 16
    h        = fmix(fmix(t + 0x9E3779B9) ^ i)
    u(t, i)  = ((h >> 8) - 2^23) / 2^23      (24 significant bits: exact in f32)

scale_t is a power of two, so scale_t x u is exact and the one rounding of the sum is the same
with or without a fused multiply-add. `weight_rule` picks scale_t and offset_t from the tensor's
role and fan-in; the batch norms' running statistics are then calibrated on the test input
(`vectors.calibrate_batch_norms`). The vector manifests list scale_t and offset_t per tensor.
"""

import math

import numpy as np
import torch

M32 = np.uint64(0xFFFFFFFF)


def fmix32(h):
    h = np.array(h, dtype=np.uint64) & M32
    h ^= h >> np.uint64(16)
    h = (h * np.uint64(0x85EBCA6B)) & M32
    h ^= h >> np.uint64(13)
    h = (h * np.uint64(0xC2B2AE35)) & M32
    h ^= h >> np.uint64(16)
    return h


def unit_values(tensor_index, count):
    """u(t, i) for i < count, as float32 in [-1, 1)."""
    seed = fmix32((tensor_index + 0x9E3779B9) & 0xFFFFFFFF)
    h = fmix32(np.arange(count, dtype=np.uint64) ^ seed)
    return ((h >> np.uint64(8)).astype(np.int64) - (1 << 23)).astype(np.float32) * np.float32(2.0 ** -23)


def _power_of_two(x):
    return 2.0 ** math.floor(math.log2(x) + 0.5)


def weight_rule(name, shape):
    """(scale, offset) of a tensor: uniform weights sized by fan-in, batch norms near identity,
    non-negative filterbanks whose columns (bands, bins) sum to about 1."""
    leaf = name.rsplit(".", 1)[-1]
    if name == "erb_filterbank":  # [F, E]: band energy ~ mean power over the bins
        s = _power_of_two(1.0 / shape[0])
        return s, s
    if name == "inverse_erb":  # [E, F]: gain ~ mean of the band gains
        s = _power_of_two(1.0 / shape[0])
        return s, s
    if name == "df_decoder.df_skip_conv.batch_norm.weight":
        # The skip adds to the tanh-bounded taps; its input (the raw low bins) is heavy-tailed, so
        # a quarter of the usual gain keeps the taps near the trained range of about +-2.
        return 0.0625, 0.25
    if ".batch_norm." in name:
        return {"weight": (0.25, 1.0), "bias": (0.125, 0.0), "running_mean": (0.125, 0.0),
                "running_var": (0.5, 1.0)}[leaf]
    if leaf in ("weight_ih", "weight_hh", "bias_ih", "bias_hh"):
        hidden = shape[-1] // 3
        return _power_of_two(1.0 / math.sqrt(hidden)), 0.0
    if ".linears." in name:
        if leaf == "bias":
            return 0.0625, 0.0
        return _power_of_two(math.sqrt(6.0 / shape[0])), 0.0  # [input, output]
    if leaf == "weight":  # convolution [out, fan-in]
        return _power_of_two(math.sqrt(6.0 / shape[1])), 0.0
    return 0.0625, 0.0  # convolution bias


def weight_entry(index, name, shape, scale, offset):
    """(name, shape, scale, offset, values): offset + scale x u(index, i), rounded once to f32."""
    scale, offset = float(np.float32(scale)), float(np.float32(offset))
    if scale != _power_of_two(scale):
        raise ValueError(f"scale {scale} of {name} is not a power of two")
    u = unit_values(index, int(np.prod(shape)))
    values = (np.float32(offset) + np.float32(scale) * u).astype(np.float32).reshape(shape)
    return name, tuple(shape), scale, offset, values


def deterministic_weights(network):
    """[(name, shape, scale, offset, float32 array)] in definition order for `network`'s layout."""
    return [weight_entry(t, name, tuple(tensor.shape), *weight_rule(name, tuple(tensor.shape)))
            for t, (name, tensor) in enumerate(network.definition_tensors())]


@torch.no_grad()
def load_weights(network, weights):
    """Copies an ordered weight list (name, shape, ..., array last) into the network."""
    tensors = network.definition_tensors()
    if len(tensors) != len(weights):
        raise ValueError(f"{len(weights)} weights for {len(tensors)} tensors")
    for (name, tensor), entry in zip(tensors, weights):
        if entry[0] != name or tuple(entry[1]) != tuple(tensor.shape):
            raise ValueError(f"weight {entry[0]} {entry[1]} does not fit {name} {tuple(tensor.shape)}")
        tensor.copy_(torch.from_numpy(np.asarray(entry[-1])))


def export_weights(network):
    """[(name, shape, float32 array)] in definition order: the container writer's input."""
    return [(name, tuple(t.shape), t.detach().to(torch.float32).contiguous().numpy().copy())
            for name, t in network.definition_tensors()]
