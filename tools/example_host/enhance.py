#!/usr/bin/python3
"""Enhances a WAV file through the library's exported functions, as a host application would.

    enhance.py INPUT.wav OUTPUT.wav [--model CorvelS|CorvelL|PellinL] [--library PATH]

Reads 16-, 24- or 32-bit PCM at any rate from 8000 to 192000 Hz and up to 16 channels, runs it
through one Enhancer in frames of 10 ms with process_with_vad, removes the output delay so the
result lines up with the input, writes the result in the input's format and prints the share of
frames that held speech. Uses only Python's standard library (ctypes, wave, struct).

Calling rules it follows: it checks the contract version and the interface checksums before any
other call; every argument buffer is made by the library (buffer_from_bytes) and consumed by the
call it is passed to; every buffer the library returns is given back with buffer_free; the
handle is cloned before each method call, because a method call consumes one reference.
"""

import argparse
import ctypes
import os
import struct
import sys
import wave

CONTRACT_VERSION = 30
CHECKSUMS = {
    "plugins_velora_ffi_checksum_constructor_enhancer_new": 685,
    "plugins_velora_ffi_checksum_method_enhancer_process": 9700,
    "plugins_velora_ffi_checksum_method_enhancer_process_with_vad": 36609,
    "plugins_velora_ffi_checksum_method_enhancer_process_planar": 34627,
}
MODELS = {"PellinL": 1, "CorvelS": 2, "CorvelL": 3}
# Each model's bins and rate fix its hop: (num_bins - 1) / model rate, i.e. 10 ms.
MODEL_HOP_SECONDS = {"PellinL": (160, 16000), "CorvelS": (480, 48000), "CorvelL": (480, 48000)}
LATENCY_HOPS = 2  # the network's lookahead; the STFT adds one more hop

CALL_SUCCESS, CALL_ERROR, CALL_UNEXPECTED = 0, 1, 2


class ByteBuffer(ctypes.Structure):
    _fields_ = [("capacity", ctypes.c_uint64), ("len", ctypes.c_uint64),
                ("data", ctypes.POINTER(ctypes.c_uint8))]


class ForeignBytes(ctypes.Structure):
    _fields_ = [("len", ctypes.c_int32), ("data", ctypes.POINTER(ctypes.c_uint8))]


class CallStatus(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int8), ("error_buf", ByteBuffer)]


class VeloraError(Exception):
    pass


def default_library():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.normpath(os.path.join(here, "..", ".."))
    name = "plugins_velora_ffi.dll" if os.name == "nt" else "libplugins_velora_ffi.so"
    return os.path.join(root, "build", "release", "src", "plugins_velora_ffi", name)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def round_half_away(x):
    return int(x + 0.5) if x >= 0 else -int(-x + 0.5)


class Library:
    def __init__(self, path):
        lib = ctypes.CDLL(path)
        self.lib = lib
        status = ctypes.POINTER(CallStatus)
        self._declare("plugins_velora_ffi_contract_version", ctypes.c_uint32, [])
        for name in CHECKSUMS:
            self._declare(name, ctypes.c_uint16, [])
        self._declare("plugins_velora_ffi_buffer_from_bytes", ByteBuffer, [ForeignBytes, status])
        self._declare("plugins_velora_ffi_buffer_free", None, [ByteBuffer, status])
        self._declare("plugins_velora_ffi_fn_constructor_enhancer_new", ctypes.c_uint64,
                      [ByteBuffer, status])
        self._declare("plugins_velora_ffi_fn_method_enhancer_process_with_vad", ctypes.c_int8,
                      [ctypes.c_uint64, ByteBuffer, status])
        self._declare("plugins_velora_ffi_fn_clone_enhancer", ctypes.c_uint64, [ctypes.c_uint64])
        self._declare("plugins_velora_ffi_fn_free_enhancer", None, [ctypes.c_uint64, status])
        self._check_interface()

    def _declare(self, name, restype, argtypes):
        fn = getattr(self.lib, name)
        fn.restype = restype
        fn.argtypes = argtypes

    def _check_interface(self):
        version = self.lib.plugins_velora_ffi_contract_version()
        if version != CONTRACT_VERSION:
            raise VeloraError(f"library contract version {version}, expected {CONTRACT_VERSION}")
        for name, expected in CHECKSUMS.items():
            got = getattr(self.lib, name)()
            if got != expected:
                raise VeloraError(f"{name} returned {got}, expected {expected}: the library "
                                  "does not match these bindings")

    def call(self, fn, *args):
        """Runs an export with a fresh status; raises VeloraError when the call fails."""
        status = CallStatus(CALL_SUCCESS, ByteBuffer(0, 0, None))
        result = fn(*args, ctypes.byref(status))
        if status.code != CALL_SUCCESS:
            raise VeloraError(self._failure_text(status))
        return result

    def _failure_text(self, status):
        buf = status.error_buf
        raw = ctypes.string_at(buf.data, buf.len) if buf.len else b""
        free_status = CallStatus(CALL_SUCCESS, ByteBuffer(0, 0, None))
        self.lib.plugins_velora_ffi_buffer_free(buf, ctypes.byref(free_status))
        if status.code == CALL_ERROR:
            # An EnhancerError: i32 variant (1, Model), then its text as an i32-counted string.
            _variant, length = struct.unpack(">iI", raw[:8])
            return raw[8:8 + length].decode("utf-8", "replace")
        return "unexpected failure: " + raw.decode("utf-8", "replace")

    def buffer(self, payload):
        """A library-made buffer holding `payload`, to be consumed by the call it is passed to."""
        data = (ctypes.c_uint8 * len(payload)).from_buffer_copy(payload) if payload else None
        foreign = ForeignBytes(len(payload), ctypes.cast(data, ctypes.POINTER(ctypes.c_uint8)))
        return self.call(self.lib.plugins_velora_ffi_buffer_from_bytes, foreign)


class Enhancer:
    def __init__(self, library, sample_rate, num_channels, samples_per_channel, model):
        self.library = library
        # EnhancerSettings: u32 rate, u16 channels, u32 frames, i32 model, then three absent
        # optional voice-activity fields.
        settings = struct.pack(">IHIi", sample_rate, num_channels, samples_per_channel,
                               MODELS[model]) + b"\x00\x00\x00"
        self.handle = library.call(library.lib.plugins_velora_ffi_fn_constructor_enhancer_new,
                                   library.buffer(settings))

    def process_with_vad(self, samples):
        """Enhances the interleaved float frame `samples` (a ctypes array) in place; returns
        whether it held speech."""
        lib = self.library.lib
        frame = struct.pack(">QQ", ctypes.addressof(samples), len(samples))
        handle = lib.plugins_velora_ffi_fn_clone_enhancer(self.handle)
        return self.library.call(lib.plugins_velora_ffi_fn_method_enhancer_process_with_vad,
                                 handle, self.library.buffer(frame)) == 1

    def close(self):
        if self.handle:
            self.library.call(self.library.lib.plugins_velora_ffi_fn_free_enhancer, self.handle)
            self.handle = 0


def host_hop(model, sample_rate):
    """The processor's hop at the host rate, computed as the library does (single precision)."""
    bins_minus_one, model_rate = MODEL_HOP_SECONDS[model]
    return round_half_away(f32(f32(bins_minus_one / model_rate) * sample_rate))


def read_wav(path):
    with wave.open(path, "rb") as w:
        rate, channels, width = w.getframerate(), w.getnchannels(), w.getsampwidth()
        raw = w.readframes(w.getnframes())
    if width not in (2, 3, 4):
        raise VeloraError(f"{path}: {8 * width}-bit samples; 16-, 24- or 32-bit PCM expected")
    scale = float(1 << (8 * width - 1))
    samples = [int.from_bytes(raw[i:i + width], "little", signed=True) / scale
               for i in range(0, len(raw), width)]
    return rate, channels, width, samples


def write_wav(path, rate, channels, width, samples):
    top = (1 << (8 * width - 1)) - 1
    out = bytearray()
    for x in samples:
        out += max(-top - 1, min(top, round(x * (top + 1)))).to_bytes(width, "little", signed=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(bytes(out))


def enhance(library, samples, rate, channels, model):
    """Returns the enhanced samples, aligned with the input, and the share of speech frames."""
    hop = host_hop(model, rate)
    # Frames of one hop: the block adapter then adds no latency and the output lags the input
    # by the network's latency plus the STFT's, all in hops.
    frames_per_call = hop
    delay = (LATENCY_HOPS + 1) * hop
    total_frames = len(samples) // channels
    enhancer = Enhancer(library, rate, channels, frames_per_call, model)
    try:
        buffer = (ctypes.c_float * (frames_per_call * channels))()
        out, flags = [], []
        # Feed the input, then silence to flush the delayed tail, in whole calls.
        padded_frames = total_frames + delay
        padded_frames += -padded_frames % frames_per_call
        padded = samples + [0.0] * ((padded_frames - total_frames) * channels)
        step = frames_per_call * channels
        for start in range(0, len(padded), step):
            buffer[:] = padded[start:start + step]
            flags.append(enhancer.process_with_vad(buffer))
            out.extend(buffer)
    finally:
        enhancer.close()
    aligned = out[delay * channels:delay * channels + len(samples)]
    # The flag of a call describes the enhanced audio it returned, which lags by the delay.
    skip = delay // frames_per_call
    input_calls = -(-total_frames // frames_per_call)
    speech = flags[skip:skip + input_calls]
    return aligned, (sum(speech) / len(speech) if speech else 0.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("input")
    parser.add_argument("output")
    # The trained model, until the large ones are trained too.
    parser.add_argument("--model", choices=sorted(MODELS), default="CorvelS")
    parser.add_argument("--library", default=os.environ.get("VELORA_LIBRARY", default_library()))
    args = parser.parse_args()
    try:
        library = Library(args.library)
        rate, channels, width, samples = read_wav(args.input)
        enhanced, speech_share = enhance(library, samples, rate, channels, args.model)
        write_wav(args.output, rate, channels, width, enhanced)
    except (VeloraError, OSError, wave.Error) as e:
        print(f"enhance.py: {e}", file=sys.stderr)
        return 1
    seconds = len(samples) / channels / rate
    print(f"{args.input}: {seconds:.2f} s, {rate} Hz, {channels} channel(s), model {args.model}")
    print(f"wrote {args.output}; frames with speech: {100 * speech_share:.1f} %")
    return 0


if __name__ == "__main__":
    sys.exit(main())
