"""Weights as the container writer takes them: raw little-endian float32, every tensor in definition order."""

import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "reference"))
from velora_reference.config import LAYOUTS as _ALL  # noqa: E402
from velora_reference.vectors import file_weights  # noqa: E402
from velora_reference.weights import load_weights  # noqa: E402

LAYOUTS = {name: layout for name, layout in _ALL.items() if name != "fixture"}


def save_f32(model, path):
    with open(path + ".tmp", "wb") as f:
        for _, t in model.definition_tensors():
            f.write(t.detach().to(torch.float32).contiguous().numpy().astype("<f4").tobytes())
    os.replace(path + ".tmp", path)


def load_f32(model, path):
    """Reads a weight file into `model` through the reference loader, which checks every name and shape."""
    entries = file_weights(model, path)
    with torch.no_grad():
        load_weights(model, entries)
