"""Network settings: the DeepFilterNetConfig record and the built-in model layouts."""

from dataclasses import dataclass, replace
from enum import IntEnum
from math import gcd

import numpy as np


class Activation(IntEnum):
    RELU = 0
    SIGMOID = 1
    TANH = 2
    LINEAR = 3


class UpsampleConv(IntEnum):
    PIXEL_SHUFFLE = 0
    TRANSPOSED = 1


@dataclass(frozen=True)
class DeepFilterNetConfig:
    """The nineteen settings of the network body, in file order."""

    fft_size: int
    hop_size: int
    erb_bands: int
    df_bins: int
    df_order: int
    df_lookahead: int
    conv_lookahead: int
    input_kernel: tuple
    conv_kernel: tuple
    conv_channels: int
    separable: bool
    upsample: UpsampleConv
    gru_hidden: int
    encoder_gru_layers: int
    erb_decoder_gru_layers: int
    df_decoder_gru_layers: int
    linear_groups: int
    erb_mask_activation: Activation
    df_activation: Activation

    # Derived integers of network construction (integer divisions truncate).

    @property
    def embedding_width(self):
        """W = (E x C) / 4: the width of both encoder embeddings."""
        return (self.erb_bands * self.conv_channels) // 4

    @property
    def coef_channels(self):
        return 2 * self.df_order

    @property
    def encoder_window(self):
        """Half-open range of window columns fed to the encoder."""
        last = self.df_order - self.df_lookahead + self.conv_lookahead
        return last - self.input_kernel[0], last

    @property
    def target_column(self):
        """Half-open one-column range of the window that is filtered and returned."""
        newest_kept = self.df_order - self.df_lookahead
        return newest_kept - 1, newest_kept

    @property
    def input_scale(self):
        """2 x hop / fft^2, each step rounded to f32: hop doubled, fft squared, then divided."""
        hop = np.float32(self.hop_size)
        fft = np.float32(self.fft_size)
        return float(np.float32(np.float32(hop + hop) / np.float32(fft * fft)))


def conv_groups(config, in_channels, out_channels):
    """Group count of a block's main convolution: gcd of the channels when separable."""
    return gcd(in_channels, out_channels) if config.separable else 1


@dataclass(frozen=True)
class ModelLayout:
    """A network body together with the ModelNetwork fields the runner reads."""

    name: str
    sample_rate: int
    num_bins: int
    latency_hops: int
    config: DeepFilterNetConfig


_LARGE_48K = DeepFilterNetConfig(
    fft_size=960,
    hop_size=480,
    erb_bands=32,
    df_bins=96,
    df_order=5,
    df_lookahead=2,
    conv_lookahead=2,
    input_kernel=(3, 3),
    conv_kernel=(1, 3),
    conv_channels=128,
    separable=True,
    upsample=UpsampleConv.PIXEL_SHUFFLE,
    gru_hidden=512,
    encoder_gru_layers=1,
    erb_decoder_gru_layers=2,
    df_decoder_gru_layers=2,
    linear_groups=8,
    erb_mask_activation=Activation.SIGMOID,
    df_activation=Activation.TANH,
)

PELLIN_L = ModelLayout("pellin-l-16khz", 16000, 161, 2, replace(_LARGE_48K, fft_size=320, hop_size=160))
CORVEL_L = ModelLayout("corvel-l-48khz", 48000, 481, 2, _LARGE_48K)
CORVEL_S = ModelLayout("corvel-s-48khz", 48000, 481, 2, replace(_LARGE_48K, conv_channels=64, gru_hidden=256))

# A tiny layout that still runs every layer kind of the built-in ones: an ordinary 3 x 3 input
# convolution, a depthwise 3 x 3 one with channel multiplier 2, depthwise 1 x 3 and 1 x 1 blocks,
# a grouped 1 x 1 skip (gcd(4, 6) = 2 groups), grouped linears, one- and two-layer GRUs and both
# pixel-shuffle upsamplers. Its window integers differ from the built-in ones (df_order 3,
# lookaheads 1: encoder columns [0, 3), target column 1) and its input scale is not a power of two.
FIXTURE = ModelLayout("fixture", 8000, 13, 1, replace(
    _LARGE_48K, fft_size=24, hop_size=12, erb_bands=8, df_bins=6, df_order=3, df_lookahead=1, conv_lookahead=1,
    conv_channels=4, gru_hidden=8, linear_groups=2))

LAYOUTS = {layout.name: layout for layout in (PELLIN_L, CORVEL_L, CORVEL_S, FIXTURE)}
