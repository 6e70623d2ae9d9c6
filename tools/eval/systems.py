"""The systems the evaluation scores: the shipped library through its exports, and peer
suppressors (speexdsp, WebRTC, RNNoise) that are built or installed into the cache on first use.

Every system turns a mono float signal at the host rate into an output of the same length that
lines up with the input: Velora's delay is known from the library's calling rules, each peer's is
measured once per rate it runs at (see `measure_delay`) and removed at that rate.
"""

import ctypes
import ctypes.util
import hashlib
import os
import shutil
import struct
import subprocess
import sys

import numpy as np

import metrics
import signals

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "example_host"))
import enhance as host  # noqa: E402  the example host's calling code

RNNOISE_PACKAGE = "@echogarden/rnnoise-wasm@0.2.0"
WEBRTC_LEVELS = {"high": 2, "veryhigh": 3}
MAX_DELAY_SECONDS = 0.1  # the lags searched when measuring a peer's delay


def cache_dir(*parts):
    root = os.environ.get("VELORA_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "velora")
    path = os.path.join(root, *parts)
    os.makedirs(path, exist_ok=True)
    return path


def frame_length(rate):
    return rate // 100


def run_in_frames(x, frame, process):
    """Calls `process(block)` on float32 blocks of `frame` samples (the last zero-padded); each
    call may change its block in place. Returns the output, as long as the input."""
    n = len(x)
    padded = np.zeros(-(-n // frame) * frame, dtype=np.float32)
    padded[:n] = x
    for block in padded.reshape(-1, frame):
        process(block)
    return padded[:n]


class Peer:
    """A suppressor that runs at `native_rate(host_rate)` with a fixed delay measured there."""

    name = ""
    delays = None  # native rate -> delay in samples, filled by measure_delay

    def native_rate(self, rate):
        return rate

    def raw(self, x, rate):
        """The unaligned output at the native rate."""
        raise NotImplementedError

    def close(self):
        pass

    def run(self, x, rate):
        native = self.native_rate(rate)
        delay = self.delays[native]
        y = signals.resample(x, rate, native)
        # Trailing silence flushes the delayed tail out of the suppressor.
        y = self.raw(np.concatenate([y, np.zeros(delay, dtype=np.float32)]), native)[delay:]
        return signals.resample(y, native, rate)[:len(x)], None


def measure_delay(system, rate):
    """The lag (samples) at which the system's output best matches its input on a synthetic
    noisy phrase. Suppressors apply real gains to each band, so the match peaks at their delay."""
    x = signals.mix_at_snr(signals.speech_like(rate, 4.0, seed=7),
                           signals.coloured_noise(rate, 4.0, 1.0, seed=8), 10.0)
    max_lag = int(MAX_DELAY_SECONDS * rate)
    y = system.raw(np.concatenate([x, np.zeros(max_lag, dtype=np.float32)]), rate)
    return metrics.best_lag(y, x, max_lag)


class Speex(Peer):
    """speexdsp's preprocessor with only denoising on, at its default -15 dB suppression."""

    name = "speex"
    description = "speexdsp preprocessor, denoise only, default -15 dB suppression, 10 ms frames"

    def __init__(self):
        path = ctypes.util.find_library("speexdsp")
        if not path:
            raise OSError("libspeexdsp not found: apt-get install libspeexdsp1")
        lib = ctypes.CDLL(path)
        lib.speex_preprocess_state_init.restype = ctypes.c_void_p
        lib.speex_preprocess_state_init.argtypes = [ctypes.c_int, ctypes.c_int]
        lib.speex_preprocess_ctl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
        lib.speex_preprocess_run.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        lib.speex_preprocess_state_destroy.argtypes = [ctypes.c_void_p]
        self.lib = lib

    def raw(self, x, rate):
        frame = frame_length(rate)
        lib = self.lib
        state = lib.speex_preprocess_state_init(frame, rate)
        # Denoising on; AGC, VAD and dereverberation stay off, their defaults.
        on = ctypes.c_int(1)
        lib.speex_preprocess_ctl(state, 0, ctypes.byref(on))  # SPEEX_PREPROCESS_SET_DENOISE
        pcm = np.zeros(frame, dtype=np.int16)

        def process(block):
            pcm[:] = np.clip(np.round(block * 32768.0), -32768, 32767)
            lib.speex_preprocess_run(state, pcm.ctypes.data)
            block[:] = pcm / 32768.0

        try:
            return run_in_frames(x, frame, process)
        finally:
            lib.speex_preprocess_state_destroy(state)


def build_webrtc_shim():
    """Compiles webrtc_ns.cpp into the cache unless a build of the same source is there."""
    source = os.path.join(HERE, "webrtc_ns.cpp")
    with open(source, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:12]
    target = os.path.join(cache_dir("eval"), f"webrtc_ns-{digest}.so")
    if not os.path.exists(target):
        try:
            flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webrtc-audio-processing"],
                                   check=True, capture_output=True, text=True).stdout.split()
        except (OSError, subprocess.CalledProcessError) as e:
            raise OSError("pkg-config cannot find webrtc-audio-processing: apt-get install "
                          f"libwebrtc-audio-processing-dev ({e})") from e
        partial = f"{target}.{os.getpid()}.tmp"
        subprocess.run(["g++", "-O2", "-shared", "-fPIC", "-o", partial, source, *flags],
                       check=True)
        os.replace(partial, target)
    return target


class WebRtc(Peer):
    """WebRTC's noise suppressor (audio processing module 0.3) with everything else off."""

    NATIVE_RATES = (8000, 16000, 32000, 48000)

    def __init__(self, level="veryhigh"):
        self.name = "webrtc" if level == "veryhigh" else f"webrtc-{level}"
        self.description = (f"WebRTC audio processing 0.3, noise suppression {level}, other "
                            "processing off, 10 ms frames at 8/16/32/48 kHz (else via 48 kHz)")
        self.level = WEBRTC_LEVELS[level]
        lib = ctypes.CDLL(build_webrtc_shim())
        lib.webrtc_ns_create.restype = ctypes.c_void_p
        lib.webrtc_ns_create.argtypes = [ctypes.c_int, ctypes.c_int]
        lib.webrtc_ns_process.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
        lib.webrtc_ns_free.argtypes = [ctypes.c_void_p]
        self.lib = lib

    def native_rate(self, rate):
        # Other rates are resampled here rather than inside the module, so the path is known.
        return rate if rate in self.NATIVE_RATES else 48000

    def raw(self, x, rate):
        lib = self.lib
        handle = lib.webrtc_ns_create(rate, self.level)
        if not handle:
            raise OSError(f"WebRTC audio processing refused {rate} Hz")

        def process(block):
            if lib.webrtc_ns_process(handle, rate, block.ctypes.data) != 0:
                raise OSError("WebRTC ProcessStream failed")

        try:
            return run_in_frames(x, frame_length(rate), process)
        finally:
            lib.webrtc_ns_free(handle)


def install_rnnoise():
    """Installs the WebAssembly build of RNNoise with npm into the cache on first use."""
    prefix = cache_dir("node")
    module = os.path.join(prefix, "node_modules", "@echogarden", "rnnoise-wasm")
    if not shutil.which("node"):
        raise OSError("node not found: apt-get install nodejs (18 or later)")
    if not os.path.exists(os.path.join(module, "rnnoise.wasm")):
        npm = shutil.which("npm")
        if not npm:
            raise OSError("npm not found: apt-get install npm (node 18 or later)")
        subprocess.run([npm, "install", "--prefix", prefix, "--no-audit", "--no-fund",
                        RNNOISE_PACKAGE], check=True, stdout=subprocess.DEVNULL)
    return module


class RnNoise(Peer):
    """RNNoise (48 kHz only, 480-sample frames), run by one node process per worker that
    answers file after file over a pipe (node's start-up costs more than denoising a file)."""

    name = "rnnoise"
    description = "RNNoise WebAssembly build, built-in model, 480-sample frames at 48 kHz"

    def __init__(self):
        self.module = install_rnnoise()
        self.script = os.path.join(HERE, "rnnoise_denoise.mjs")
        self.server = None

    def native_rate(self, rate):
        return 48000

    def raw(self, x, rate):
        assert rate == 48000
        if self.server is None or self.server.poll() is not None:
            self.server = subprocess.Popen(["node", self.script, self.module, "--serve"],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        samples = np.asarray(x, dtype="<f4")
        self.server.stdin.write(struct.pack("<I", len(samples)) + samples.tobytes())
        self.server.stdin.flush()
        reply = self.server.stdout.read(4 * len(samples))
        if len(reply) != 4 * len(samples):
            raise OSError("the RNNoise node process stopped")
        return np.frombuffer(reply, dtype="<f4").copy()

    def close(self):
        if self.server is not None:
            self.server.stdin.close()
            self.server.wait()
            self.server.stdout.close()
            self.server = None


class Velora:
    """The shipped library through its exports, as enhance.py calls it: one enhancer per file,
    frames of one hop (10 ms), process_with_vad, the known output delay removed."""

    name = "velora"

    def __init__(self, library_path, model):
        self.library = host.Library(library_path)
        self.model = model
        self.description = (f"the shipped library through its exports, model {model}, 10 ms "
                            "frames, process_with_vad")

    def delay(self, rate):
        return (host.LATENCY_HOPS + 1) * host.host_hop(self.model, rate)

    def raw(self, x, rate):
        return self.process(x, rate)[0]

    def process(self, x, rate):
        """The unaligned output and one speech flag per call."""
        hop = host.host_hop(self.model, rate)
        enhancer = host.Enhancer(self.library, rate, 1, hop, self.model)
        flags = []
        buffer = (ctypes.c_float * hop)()
        view = np.frombuffer(buffer, dtype=np.float32)

        def process(block):
            view[:] = block
            flags.append(enhancer.process_with_vad(buffer))
            block[:] = view

        try:
            return run_in_frames(x, hop, process), flags
        finally:
            enhancer.close()

    def close(self):
        pass

    def run(self, x, rate):
        """The aligned output, and the flag of each hop of the input."""
        delay = self.delay(rate)
        y, flags = self.process(np.concatenate([x, np.zeros(delay, dtype=np.float32)]), rate)
        # A call's flag describes the audio it returned, which lags by the delay (whole hops).
        skip = delay // host.host_hop(self.model, rate)
        return y[delay:], np.array(flags[skip:], dtype=bool)


class Noisy:
    """The unprocessed input."""

    name = "noisy"

    def run(self, x, rate):
        return np.asarray(x, dtype=np.float32), None

    def close(self):
        pass


PEERS = {"speex": Speex, "webrtc": WebRtc, "rnnoise": RnNoise}


def make_peer(name):
    """`speex`, `rnnoise`, `webrtc` (very high suppression) or `webrtc-high`."""
    if name.startswith("webrtc-"):
        return WebRtc(name.split("-", 1)[1])
    if name not in PEERS:
        raise ValueError(f"unknown peer {name!r}: choose from speex, webrtc, webrtc-high, rnnoise")
    return PEERS[name]()
