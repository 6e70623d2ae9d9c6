"""The DeepFilterNet-type network: ERB features, encoder, ERB and deep-filter decoders, gain mask.

`DeepFilterNet.forward` runs once over a window of the last `df_order` spectrum frames, shape
[B, 2, F, O] (plane 0 real, plane 1 imaginary, column O - 1 the newest), and returns the enhanced
frame [B, 2, F, 1] of column `target_column` in the window's units. The three GRU states carry
from call to call.
"""

import torch
from torch import nn

from .config import Activation, UpsampleConv
from .layers import Conv2dNormAct, Conv2dNormActPixelShuffle, GroupedLinear, SqueezedGru, relu, tanh_by_exponentials

LOG_FLOOR = 1.000000013351432e-10  # f32 nearest to 1e-10, added before the logarithm
MASK_FLOOR = 9.999999747378752e-05  # f32 nearest to 1e-4, the smallest ERB gain


def divide(x, s):
    """x / s elementwise by true division (a scalar divisor may be turned into a reciprocal multiply)."""
    return x / torch.full_like(x, s)


class Encoder(nn.Module):
    def __init__(self, config):
        super().__init__()
        c, d = config.conv_channels, config.df_bins
        w = config.embedding_width
        ik, ck = config.input_kernel, config.conv_kernel

        def block(kernel, cin, stride, lookahead=0, time_padding=True):
            return Conv2dNormAct(config, kernel, cin, c, lookahead, stride, Activation.RELU, time_padding)

        self.erb_stage0 = block(ik, 1, 1, config.conv_lookahead, time_padding=False)
        self.erb_stage1 = block(ck, c, 2)
        self.erb_stage2 = block(ck, c, 2)
        self.erb_stage3 = block(ck, c, 1)
        self.df_stage0 = block(ik, 2, 1, config.conv_lookahead, time_padding=False)
        self.df_stage1 = block(ck, c, 2)
        self.df_embedding = GroupedLinear((c * d) // 2, w, config.linear_groups)
        self.embedding_gru = SqueezedGru(2 * w, config.gru_hidden, config.encoder_gru_layers, config.linear_groups)

    def forward(self, features, df_input, capture):
        e0 = self.erb_stage0(features)
        e1 = self.erb_stage1(e0)
        e2 = self.erb_stage2(e1)
        e3 = self.erb_stage3(e2)
        c0 = self.df_stage0(df_input)
        c1 = self.df_stage1(c0)
        b, t = c1.shape[0], c1.shape[2]
        # Both embeddings flatten (frequency, channel) with the channel fastest.
        df_emb = relu(self.df_embedding(c1.permute(0, 2, 3, 1).reshape(b, t, -1)))
        erb_emb = e3.permute(0, 2, 3, 1).reshape(b, t, -1)
        emb = self.embedding_gru(torch.cat([erb_emb, df_emb], dim=-1))
        capture.update(e0=e0, e1=e1, e2=e2, e3=e3, c0=c0, c1=c1, df_embedding=df_emb, embedding=emb)
        return e0, e1, e2, e3, c0, emb

    def definition_tensors(self, prefix):
        out = []
        for name in ("erb_stage0", "erb_stage1", "erb_stage2", "erb_stage3", "df_stage0", "df_stage1",
                     "df_embedding", "embedding_gru"):
            out += getattr(self, name).definition_tensors(f"{prefix}.{name}")
        return out


class ErbDecoder(nn.Module):
    RECORD_ORDER = ("erb_gru", "erb_skip3", "erb_merge3", "erb_skip2", "erb_upsample2", "erb_skip1",
                    "erb_upsample1", "erb_skip0", "erb_mask_conv")

    def __init__(self, config):
        super().__init__()
        c, h = config.conv_channels, config.gru_hidden
        if config.upsample == UpsampleConv.TRANSPOSED:
            raise NotImplementedError("transposed upsampling convolution")

        def block(kernel, cout=c, activation=Activation.RELU):
            return Conv2dNormAct(config, kernel, c, cout, activation=activation)

        self.erb_gru = SqueezedGru(h, h, config.erb_decoder_gru_layers, config.linear_groups,
                                   output_size=config.embedding_width)
        self.erb_skip3 = block((1, 1))
        self.erb_merge3 = block(config.conv_kernel)
        self.erb_skip2 = block((1, 1))
        self.erb_upsample2 = Conv2dNormActPixelShuffle(config, c)
        self.erb_skip1 = block((1, 1))
        self.erb_upsample1 = Conv2dNormActPixelShuffle(config, c)
        self.erb_skip0 = block((1, 1))
        self.erb_mask_conv = block(config.conv_kernel, 1, config.erb_mask_activation)

    def forward(self, emb, e3, e2, e1, e0):
        g = self.erb_gru(emb)
        b, _, t, f = e3.shape
        g = g.reshape(b, t, f, -1).permute(0, 3, 1, 2)
        x = self.erb_merge3(self.erb_skip3(e3) + g)
        x = self.erb_upsample2(self.erb_skip2(e2) + x)
        x = self.erb_upsample1(self.erb_skip1(e1) + x)
        return self.erb_mask_conv(self.erb_skip0(e0) + x)

    def definition_tensors(self, prefix):
        out = []
        for name in self.RECORD_ORDER:
            out += getattr(self, name).definition_tensors(f"{prefix}.{name}")
        return out


class DfDecoder(nn.Module):
    def __init__(self, config):
        super().__init__()
        c, h, o2 = config.conv_channels, config.gru_hidden, config.coef_channels
        self.coef_gru = SqueezedGru(h, h, config.df_decoder_gru_layers, config.linear_groups)
        self.df_skip_conv = Conv2dNormAct(config, (1, 1), c, o2)
        self.coef_linear = GroupedLinear(h, config.df_bins * o2, config.linear_groups)
        self.df_bins = config.df_bins
        self.coef_channels = o2
        if config.df_activation not in (Activation.TANH, Activation.LINEAR):
            raise ValueError(f"unsupported deep-filter activation {config.df_activation!r}")
        self.df_activation = config.df_activation

    def forward(self, emb, c0):
        """Coefficients [B, T, D, 2O]: per bin (re, im) of tap 0, then of tap 1, ..."""
        h = self.coef_gru(emb)
        skip = self.df_skip_conv(c0).permute(0, 2, 3, 1)
        k = self.coef_linear(h)
        if self.df_activation == Activation.TANH:
            k = tanh_by_exponentials(k)
        b, t = emb.shape[0], emb.shape[1]
        return k.reshape(b, t, self.df_bins, self.coef_channels) + skip

    def definition_tensors(self, prefix):
        out = []
        for name in ("coef_gru", "df_skip_conv", "coef_linear"):
            out += getattr(self, name).definition_tensors(f"{prefix}.{name}")
        return out


def complex_spectrogram_filter(spectrum, coefs):
    """sum over taps o of coefs[..., o] x spectrum[..., o] (complex), [B, 2, D, O] each -> [B, 2, D, 1].

    Taps are accumulated in increasing order, each complex product formed before it is added.
    """
    xr, xi = spectrum[:, 0], spectrum[:, 1]
    wr, wi = coefs[:, 0], coefs[:, 1]
    re = torch.zeros_like(xr[..., 0])
    im = torch.zeros_like(xr[..., 0])
    for o in range(spectrum.shape[-1]):
        re = (wr[..., o] * xr[..., o] - wi[..., o] * xi[..., o]) + re
        im = (wi[..., o] * xr[..., o] + wr[..., o] * xi[..., o]) + im
    return torch.stack([re, im], dim=1).unsqueeze(-1)


def apply_erb_mask(spectrum, mask, inverse_erb):
    """Spectrum [B, 2, F, T] times per-bin gains (max(mask, 1e-4) [B, 1, T, E] . inverse_erb [E, F]);
    returns the product [B, 2, T, F] and the gains [B, T, F]. A NaN mask value stays NaN."""
    m = mask[:, 0]
    m = torch.where(m < MASK_FLOOR, torch.full_like(m, MASK_FLOOR), m)
    gains = m @ inverse_erb
    return spectrum.permute(0, 1, 3, 2) * gains.unsqueeze(1), gains


class DeepFilterNet(nn.Module):
    def __init__(self, config, num_bins):
        super().__init__()
        self.config = config
        self.num_bins = num_bins
        e = config.erb_bands
        self.register_buffer("erb_filterbank", torch.zeros(num_bins, e))
        self.encoder = Encoder(config)
        self.erb_decoder = ErbDecoder(config)
        self.df_decoder = DfDecoder(config)
        self.register_buffer("inverse_erb", torch.zeros(e, num_bins))
        self.input_scale = config.input_scale
        self.encoder_window = config.encoder_window
        self.target_column = config.target_column

    def gru_layers(self):
        return [self.encoder.embedding_gru, self.erb_decoder.erb_gru, self.df_decoder.coef_gru]

    def reset_state(self):
        for gru in self.gru_layers():
            gru.reset_state()

    def drop_state(self):
        for gru in self.gru_layers():
            gru.hidden_state = None

    def definition_tensors(self):
        """Every weight as (name, tensor) in the order of the model definition."""
        return ([("erb_filterbank", self.erb_filterbank)] + self.encoder.definition_tensors("encoder")
                + self.erb_decoder.definition_tensors("erb_decoder")
                + self.df_decoder.definition_tensors("df_decoder") + [("inverse_erb", self.inverse_erb)])

    def erb_features(self, enc_window):
        """log10(|X|^2 . filterbank + 1e-10) x 10 / 40 per window column: [B, 1, Tw, E]."""
        re, im = enc_window[:, 0], enc_window[:, 1]
        power = (im * im + re * re).transpose(1, 2)
        energies = power @ self.erb_filterbank
        return divide(torch.log10(energies + LOG_FLOOR) * 10.0, 40.0).unsqueeze(1)

    def forward(self, window, capture=None):
        capture = {} if capture is None else capture
        cfg = self.config
        d = cfg.df_bins
        scaled = window * self.input_scale
        ws, we = self.encoder_window
        enc_window = scaled[..., ws:we]
        features = self.erb_features(enc_window)
        df_input = enc_window.permute(0, 1, 3, 2)[..., :d]
        e0, e1, e2, e3, c0, emb = self.encoder(features, df_input, capture)

        mask = self.erb_decoder(emb, e3, e2, e1, e0)
        coefs = self.df_decoder(emb, c0)
        b = coefs.shape[0]
        # Drop the single time step, split (re, im) pairs per tap, planes first: [B, 2, D, O].
        w = coefs[:, 0].reshape(b, d, cfg.df_order, 2).permute(0, 3, 1, 2)
        low = complex_spectrogram_filter(scaled[:, :, :d, :], w)
        ts, te = self.target_column
        spectrum = torch.cat([low, scaled[:, :, d:, ts:te]], dim=2)

        product, gains = apply_erb_mask(spectrum, mask, self.inverse_erb)
        out = divide(product.permute(0, 1, 3, 2), self.input_scale)
        capture.update(erb_features=features, erb_mask=mask, df_coefs=w, gains=gains, filtered_low=low)
        return out
