"""A host's view of libplugins_norvane_bind.so, through ctypes only: records,
byte buffers and calls exactly as a generated binding makes them."""

import ctypes
import math
import struct

CALL_STATUS_SUCCESS = 0
CALL_STATUS_ERROR = 1
CALL_STATUS_UNEXPECTED_ERROR = 2

WENDREL_L, TOBRIN_S, TOBRIN_L = 1, 2, 3


class ByteBuffer(ctypes.Structure):
    _fields_ = [("capacity", ctypes.c_uint64), ("len", ctypes.c_uint64), ("data", ctypes.c_void_p)]


class ForeignBytes(ctypes.Structure):
    _fields_ = [("len", ctypes.c_int32), ("data", ctypes.c_void_p)]


class CallStatus(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int8), ("error_buffer", ByteBuffer)]


FUTURE_TYPES = ["u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64", "byte_buffer", "void"]
FUNCTIONS = ["constructor_enhancer_new", "method_enhancer_process", "method_enhancer_process_with_vad",
             "method_enhancer_process_planar"]
META_RECORDS = ["NAMESPACE_PLUGINS_NORVANE_BIND"] + ["PLUGINS_NORVANE_BIND_" + r for r in [
    "INTERFACE_ENHANCER", "CONSTRUCTOR_ENHANCER_NEW", "METHOD_ENHANCER_PROCESS", "METHOD_ENHANCER_PROCESS_WITH_VAD",
    "METHOD_ENHANCER_PROCESS_PLANAR", "RECORD_ENHANCERSETTINGS", "RECORD_VADSETTINGS",
    "RECORD_NATIVEAUDIOBUFFERMUT", "ENUM_ENHANCERMODEL", "ERROR_ENHANCERERROR"]]


def expected_exports():
    names = set()
    for f in FUNCTIONS:
        names |= {"bind_plugins_norvane_bind_fn_" + f, "bind_ffibuffer_plugins_norvane_bind_fn_" + f,
                  "bind_plugins_norvane_bind_checksum_" + f}
    names |= {"bind_plugins_norvane_bind_fn_clone_enhancer", "bind_plugins_norvane_bind_fn_free_enhancer",
              "ffi_plugins_norvane_bind_bind_contract_version"}
    names |= {"ffi_plugins_norvane_bind_bytebuffer_" + f for f in ["alloc", "from_bytes", "free", "reserve"]}
    names |= {"ffi_plugins_norvane_bind_call_future_%s_%s" % (p, t)
              for p in ["poll", "cancel", "complete", "free"] for t in FUTURE_TYPES}
    names |= {"BIND_META_" + r for r in META_RECORDS}
    return names


def fnv1a_folded(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
    return (h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48)) & 0xffff


def settings_bytes(sample_rate=48000, channels=1, frames=480, model=TOBRIN_L, hold=None, sensitivity=None,
                   minimum=None):
    out = struct.pack(">IHIi", sample_rate, channels, frames, model)
    for value in (hold, sensitivity, minimum):
        out += b"\x00" if value is None else b"\x01" + struct.pack(">f", value)
    return out


def frame_bytes(address, length):
    return struct.pack(">QQ", address, length)


def list_bytes(records):
    return struct.pack(">i", len(records)) + b"".join(frame_bytes(a, n) for a, n in records)


class Host:
    def __init__(self, path):
        lib = ctypes.CDLL(path)
        self.lib = lib
        status_p = ctypes.POINTER(CallStatus)
        u64 = ctypes.c_uint64
        sig = {
            "bind_plugins_norvane_bind_fn_constructor_enhancer_new": (u64, [ByteBuffer, status_p]),
            "bind_plugins_norvane_bind_fn_method_enhancer_process": (None, [u64, ByteBuffer, status_p]),
            "bind_plugins_norvane_bind_fn_method_enhancer_process_with_vad": (ctypes.c_int8,
                                                                              [u64, ByteBuffer, status_p]),
            "bind_plugins_norvane_bind_fn_method_enhancer_process_planar": (None, [u64, ByteBuffer, status_p]),
            "bind_plugins_norvane_bind_fn_clone_enhancer": (u64, [u64, status_p]),
            "bind_plugins_norvane_bind_fn_free_enhancer": (None, [u64, status_p]),
            "ffi_plugins_norvane_bind_bind_contract_version": (ctypes.c_uint32, []),
            "ffi_plugins_norvane_bind_bytebuffer_alloc": (ByteBuffer, [u64, status_p]),
            "ffi_plugins_norvane_bind_bytebuffer_from_bytes": (ByteBuffer, [ForeignBytes, status_p]),
            "ffi_plugins_norvane_bind_bytebuffer_free": (None, [ByteBuffer, status_p]),
            "ffi_plugins_norvane_bind_bytebuffer_reserve": (ByteBuffer, [ByteBuffer, u64, status_p]),
        }
        for f in FUNCTIONS:
            sig["bind_plugins_norvane_bind_checksum_" + f] = (ctypes.c_uint16, [])
            sig["bind_ffibuffer_plugins_norvane_bind_fn_" + f] = (None, [ctypes.POINTER(u64), ctypes.POINTER(u64)])
        for name, (res, args) in sig.items():
            fn = getattr(lib, name)
            fn.restype = res
            fn.argtypes = args

    def fn(self, name):
        return getattr(self.lib, name)

    # Byte buffers, made through the library as a generated binding does.
    def buffer(self, data):
        status = CallStatus()
        raw = ctypes.create_string_buffer(bytes(data), max(len(data), 1))
        buf = self.lib.ffi_plugins_norvane_bind_bytebuffer_from_bytes(
            ForeignBytes(len(data), ctypes.cast(raw, ctypes.c_void_p) if data else None), ctypes.byref(status))
        assert status.code == 0
        return buf

    def read_and_free(self, buf):
        data = ctypes.string_at(buf.data, buf.len) if buf.len else b""
        status = CallStatus()
        self.lib.ffi_plugins_norvane_bind_bytebuffer_free(buf, ctypes.byref(status))
        assert status.code == 0
        return data

    def status_text(self, status):
        """The failure of a call: (code, text); an EnhancerError is checked and unwrapped."""
        data = self.read_and_free(status.error_buffer)
        if status.code == CALL_STATUS_ERROR:
            variant, length = struct.unpack(">ii", data[:8])
            assert variant == 1 and length == len(data) - 8, data
            data = data[8:]
        return status.code, data.decode()

    # The Enhancer.
    def new(self, settings):
        status = CallStatus()
        handle = self.lib.bind_plugins_norvane_bind_fn_constructor_enhancer_new(self.buffer(settings),
                                                                               ctypes.byref(status))
        return handle, status

    def clone(self, handle):
        return self.lib.bind_plugins_norvane_bind_fn_clone_enhancer(handle, None)

    def free(self, handle):
        status = CallStatus()
        self.lib.bind_plugins_norvane_bind_fn_free_enhancer(handle, ctypes.byref(status))
        assert status.code == 0

    def call(self, method, handle, argument, clone=True):
        status = CallStatus()
        if clone:
            handle = self.clone(handle)
        result = self.fn("bind_plugins_norvane_bind_fn_method_enhancer_" + method)(
            handle, self.buffer(argument), ctypes.byref(status))
        return result, status

    def process(self, handle, samples, offset=0, length=None):
        length = len(samples) - offset if length is None else length
        return self.call("process", handle, frame_bytes(ctypes.addressof(samples) + 4 * offset, length))

    def process_with_vad(self, handle, samples, offset=0, length=None):
        length = len(samples) - offset if length is None else length
        return self.call("process_with_vad", handle, frame_bytes(ctypes.addressof(samples) + 4 * offset, length))

    def process_planar(self, handle, channels, offset, length):
        return self.call("process_planar", handle,
                         list_bytes([(ctypes.addressof(c) + 4 * offset, length) for c in channels]))


def floats(n):
    return (ctypes.c_float * n)()


def recorded_speech(n, rate):
    """Spoken letters from an installed package (klettres-data), back to back,
    at the given rate and a peak of 0.5: what a trained network passes."""
    import glob

    import numpy as np
    import soundfile
    from scipy.signal import resample_poly

    pieces, have = [], 0
    for path in sorted(glob.glob("/usr/share/klettres/fr/alpha/*.ogg")):
        audio, source_rate = soundfile.read(path, dtype="float32", always_2d=True)
        g = math.gcd(rate, source_rate)
        piece = resample_poly(audio.mean(axis=1), rate // g, source_rate // g)
        pieces.append(piece)
        have += piece.size
        if have >= n:
            break
    assert have >= n, "klettres-data is not installed (scripts/setup.sh installs it)"
    speech = np.concatenate(pieces)[:n]
    out = floats(n)
    out[:] = (0.5 * speech / np.abs(speech).max()).tolist()
    return out


def speech_like(n, rate, seed=1):
    """Voiced harmonic bursts (a gliding pitch with formant-like weights) separated by pauses."""
    out = floats(n)
    burst, pause = int(0.3 * rate), int(0.15 * rate)
    period = burst + pause
    for i in range(n):
        k = i % period
        if k >= burst:
            continue
        t = i / rate
        f0 = 140.0 + 30.0 * math.sin(2 * math.pi * 2.0 * t)
        envelope = math.sin(math.pi * k / burst)
        value = sum(math.sin(2 * math.pi * h * f0 * t) / h for h in range(1, 8))
        out[i] = 0.2 * envelope * value
    return out
