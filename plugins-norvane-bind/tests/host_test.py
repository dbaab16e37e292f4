"""Host-level tests: the shared library loaded and driven as a real host would."""

import ctypes
import os
import struct
import subprocess
import sys
import unittest

from host import (CALL_STATUS_ERROR, CALL_STATUS_SUCCESS, CALL_STATUS_UNEXPECTED_ERROR, FUNCTIONS, META_RECORDS,
                  TOBRIN_L, TOBRIN_S, WENDREL_L, ByteBuffer, CallStatus, ForeignBytes, Host, expected_exports,
                  floats, fnv1a_folded, frame_bytes, list_bytes, recorded_speech, settings_bytes, speech_like)

LIBRARY = os.environ["NRV_BIND_LIBRARY"]
host = Host(LIBRARY)

MISMATCH = "Model error: Audio buffer configuration differs from the one provided during initialization"
UNSUPPORTED = "Model error: Audio configuration (samplerate, num_channels, num_frames) is not supported by the model"
OUT_OF_RANGE = ("Model error: Parameter value is outside the acceptable range. "
                "Check documentation for valid values.")
NULL_POINTER = "Foreign language passed a null pointer"
INTERNAL = "Model error: Internal error occurred. Contact support."


def counts(handle):
    """The block's strong and weak counts, which sit just before the Enhancer."""
    return ctypes.c_int64.from_address(handle - 16).value, ctypes.c_int64.from_address(handle - 8).value


class ExportSurface(unittest.TestCase):
    def test_exports_exactly_the_interface(self):
        out = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], check=True, capture_output=True, text=True)
        exported = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
        self.assertEqual(exported - expected_exports(), set(), "exported but not part of the interface")
        self.assertEqual(expected_exports() - exported, set(), "missing from the interface")
        self.assertEqual(len(exported), 78)

    def test_metadata_symbols_are_exactly_their_records(self):
        out = subprocess.run(["nm", "-D", "-S", "--defined-only", LIBRARY], check=True, capture_output=True,
                             text=True)
        sizes = {f[3]: int(f[1], 16) for f in (line.split() for line in out.stdout.splitlines()) if len(f) == 4}
        for record in META_RECORDS:
            self.assertIn("BIND_META_" + record, sizes)
        for name, size in [("METHOD_ENHANCER_PROCESS", 166), ("METHOD_ENHANCER_PROCESS_WITH_VAD", 228),
                           ("METHOD_ENHANCER_PROCESS_PLANAR", 171)]:
            self.assertEqual(sizes["BIND_META_PLUGINS_NORVANE_BIND_" + name], size, name)

    def record(self, name, size):
        return ctypes.string_at(ctypes.addressof(ctypes.c_uint8.in_dll(host.lib, "BIND_META_" + name)), size)

    def test_process_record_follows_the_grammar(self):
        module = b"\x14plugins_norvane_bind"
        doc = b"Process an interleaved, 10ms frame."
        expected = (b"\x01" + module + b"\x08Enhancer" + b"\x07process" + b"\x00\x01" + b"\x05frame" + b"\x0d" +
                    module + b"\x14NativeAudioBufferMut" + b"\x00" + b"\x17\xff\x0e" + module + b"\x0dEnhancerError" +
                    bytes([len(doc), 0]) + doc)
        self.assertEqual(self.record("PLUGINS_NORVANE_BIND_METHOD_ENHANCER_PROCESS", 166), expected)

    def test_checksums_follow_from_the_exported_records(self):
        out = subprocess.run(["nm", "-D", "-S", "--defined-only", LIBRARY], check=True, capture_output=True,
                             text=True)
        sizes = {f[3]: int(f[1], 16) for f in (line.split() for line in out.stdout.splitlines()) if len(f) == 4}
        for function in FUNCTIONS:
            name = "PLUGINS_NORVANE_BIND_" + function.upper()
            record = self.record(name, sizes["BIND_META_" + name])
            exported = host.fn("bind_plugins_norvane_bind_checksum_" + function)()
            self.assertEqual(exported, fnv1a_folded(record), function)
        self.assertEqual(host.fn("bind_plugins_norvane_bind_checksum_method_enhancer_process")(), 57038)
        self.assertEqual(host.fn("bind_plugins_norvane_bind_checksum_method_enhancer_process_with_vad")(), 52062)
        self.assertEqual(host.fn("bind_plugins_norvane_bind_checksum_method_enhancer_process_planar")(), 24126)
        constructor = self.record("PLUGINS_NORVANE_BIND_CONSTRUCTOR_ENHANCER_NEW",
                                  sizes["BIND_META_PLUGINS_NORVANE_BIND_CONSTRUCTOR_ENHANCER_NEW"])
        doc_start = constructor.index(b"Creates a new audio filter with the provided settings.")
        self.assertEqual(struct.unpack("<H", constructor[doc_start - 2:doc_start])[0], len(constructor) - doc_start)

    def test_contract_version(self):
        self.assertEqual(host.lib.ffi_plugins_norvane_bind_bind_contract_version(), 30)


class ByteBuffers(unittest.TestCase):
    def test_alloc(self):
        status = CallStatus()
        empty = host.lib.ffi_plugins_norvane_bind_bytebuffer_alloc(0, ctypes.byref(status))
        self.assertEqual((empty.capacity, empty.len), (0, 0))
        self.assertEqual(host.read_and_free(empty), b"")
        buf = host.lib.ffi_plugins_norvane_bind_bytebuffer_alloc(7, ctypes.byref(status))
        self.assertEqual((buf.capacity, buf.len), (7, 7))
        self.assertEqual(host.read_and_free(buf), bytes(7))
        self.assertEqual(status.code, CALL_STATUS_SUCCESS)

    def test_from_bytes_rules(self):
        status = CallStatus()
        empty = host.lib.ffi_plugins_norvane_bind_bytebuffer_from_bytes(ForeignBytes(0, None), ctypes.byref(status))
        self.assertEqual((status.code, empty.len), (0, 0))
        raw = ctypes.create_string_buffer(b"abc")
        for fb, text in [(ForeignBytes(5, None), "null ForeignBytes had non-zero length"),
                         (ForeignBytes(-2, ctypes.cast(raw, ctypes.c_void_p)), "bytes length negative or overflowed")]:
            status = CallStatus()
            host.lib.ffi_plugins_norvane_bind_bytebuffer_from_bytes(fb, ctypes.byref(status))
            self.assertEqual(host.status_text(status), (CALL_STATUS_UNEXPECTED_ERROR, text))

    def test_reserve_keeps_contents(self):
        status = CallStatus()
        grown = host.lib.ffi_plugins_norvane_bind_bytebuffer_reserve(host.buffer(b"xyz"), 10, ctypes.byref(status))
        self.assertEqual(status.code, 0)
        self.assertEqual(grown.len, 3)
        self.assertGreaterEqual(grown.capacity, 13)
        self.assertEqual(host.read_and_free(grown), b"xyz")

    def test_broken_buffers_are_refused(self):
        raw = ctypes.create_string_buffer(4)
        cases = [(ByteBuffer(1, 0, None), "null ByteBuffer had non-zero capacity"),
                 (ByteBuffer(0, 3, None), "null ByteBuffer had non-zero length"),
                 (ByteBuffer(2, 4, ctypes.cast(raw, ctypes.c_void_p)), "ByteBuffer length exceeds capacity")]
        for buf, text in cases:
            status = CallStatus()
            host.lib.ffi_plugins_norvane_bind_bytebuffer_free(buf, ctypes.byref(status))
            self.assertEqual(host.status_text(status), (CALL_STATUS_UNEXPECTED_ERROR, text))
            status = CallStatus()
            host.lib.ffi_plugins_norvane_bind_bytebuffer_reserve(buf, 1, ctypes.byref(status))
            self.assertEqual(host.status_text(status), (CALL_STATUS_UNEXPECTED_ERROR, text))


class Constructor(unittest.TestCase):
    def test_worked_example_settings(self):
        data = bytes.fromhex("0000bb80" "0001" "000001e0" "00000003" "00" "0140c00000" "00")
        self.assertEqual(len(data), 21)
        self.assertEqual(data, settings_bytes(48000, 1, 480, TOBRIN_L, sensitivity=6.0))
        handle, status = host.new(data)
        self.assertEqual(status.code, CALL_STATUS_SUCCESS)
        self.assertNotEqual(handle, 0)
        self.assertEqual(counts(handle), (1, 1))
        host.free(handle)

    def test_lifting_failures(self):
        good = settings_bytes()
        cases = [
            (b"", "not enough bytes remaining in buffer (0 < 4)"),
            (good[:10], "not enough bytes remaining in buffer (0 < 4)"),
            (good[:14] + b"\x02" + good[15:], "unexpected tag byte for Option"),
            (settings_bytes(model=0), "Invalid EnhancerModel enum value: 0"),
            (settings_bytes(model=4), "Invalid EnhancerModel enum value: 4"),
            (settings_bytes(model=-1), "Invalid EnhancerModel enum value: -1"),
            (good + b"\x00", "junk data left in buffer after lifting (count: 1)"),
        ]
        for data, reason in cases:
            handle, status = host.new(data)
            self.assertEqual(handle, 0)
            self.assertEqual(host.status_text(status),
                             (CALL_STATUS_UNEXPECTED_ERROR, "Failed to convert arg 'settings':\n" + reason))

    def test_broken_settings_buffer_is_refused_with_its_rule(self):
        status = CallStatus()
        handle = host.lib.bind_plugins_norvane_bind_fn_constructor_enhancer_new(ByteBuffer(0, 5, None),
                                                                               ctypes.byref(status))
        self.assertEqual(handle, 0)
        self.assertEqual(host.status_text(status),
                         (CALL_STATUS_UNEXPECTED_ERROR, "null ByteBuffer had non-zero length"))

    def test_core_refusals_arrive_as_enhancer_errors(self):
        cases = [
            (settings_bytes(channels=0), UNSUPPORTED),
            (settings_bytes(frames=0), UNSUPPORTED),
            (settings_bytes(sample_rate=7999), UNSUPPORTED),
            (settings_bytes(sample_rate=192001), UNSUPPORTED),
            (settings_bytes(sensitivity=20.0, minimum=0.5), OUT_OF_RANGE),
            (settings_bytes(sensitivity=0.5), OUT_OF_RANGE),
            (settings_bytes(minimum=float("nan")), OUT_OF_RANGE),
            (settings_bytes(hold=0.25), OUT_OF_RANGE),  # 20 hops at 48000 Hz are 0.2 s
            # Buffers of more memory than there is: a failure to report, not a reason to end the host.
            (settings_bytes(channels=65535, frames=0xFFFFFFFF), INTERNAL),
        ]
        for data, text in cases:
            handle, status = host.new(data)
            self.assertEqual(handle, 0)
            self.assertEqual(host.status_text(status), (CALL_STATUS_ERROR, text))

    def test_accepted_settings(self):
        for data in [settings_bytes(hold=0.2, sensitivity=15.0, minimum=1.0),
                     settings_bytes(sample_rate=44100, frames=441, model=TOBRIN_L),
                     settings_bytes(sample_rate=8000, frames=80, model=WENDREL_L),
                     settings_bytes(sample_rate=192000, channels=16, frames=1920, model=TOBRIN_S)]:
            handle, status = host.new(data)
            self.assertEqual(status.code, CALL_STATUS_SUCCESS)
            host.free(handle)


class Methods(unittest.TestCase):
    def setUp(self):
        self.handle, status = host.new(settings_bytes(channels=2, model=TOBRIN_S))
        assert status.code == 0

    def tearDown(self):
        host.free(self.handle)

    def test_wrong_frame_length_then_a_good_frame(self):
        samples = floats(960)
        for i in range(960):
            samples[i] = 0.5
        _, status = host.process(self.handle, samples, length=958)
        self.assertEqual(host.status_text(status), (CALL_STATUS_ERROR, MISMATCH))
        self.assertTrue(all(samples[i] == 0.0 for i in range(958)))  # the core zeroes a refused frame
        _, status = host.process(self.handle, samples, length=961)  # odd for two channels
        self.assertEqual(host.status_text(status), (CALL_STATUS_ERROR, MISMATCH))
        _, status = host.process(self.handle, samples)
        self.assertEqual(status.code, CALL_STATUS_SUCCESS)
        self.assertEqual(counts(self.handle), (1, 1))

    def test_argument_failures(self):
        samples = floats(960)
        cases = [
            ("process", bytes(17), "Failed to convert arg 'frame':\njunk data left in buffer after lifting (count: 1)"),
            ("process_with_vad", bytes(8), "Failed to convert arg 'frame':\nnot enough bytes remaining in buffer (0 < 8)"),
            ("process", frame_bytes(0, 960), NULL_POINTER),
            ("process", frame_bytes(0, 0), NULL_POINTER),
            ("process_with_vad", frame_bytes(0, 960), NULL_POINTER),
            ("process_planar", struct.pack(">i", -1),
             "Failed to convert arg 'channels':\nout of range integral type conversion attempted"),
            ("process_planar", struct.pack(">i", 1000000) + frame_bytes(ctypes.addressof(samples), 480),
             "Failed to convert arg 'channels':\nnot enough bytes remaining in buffer (0 < 8)"),
        ]
        for method, argument, text in cases:
            result, status = host.call(method, self.handle, argument)
            self.assertEqual(host.status_text(status), (CALL_STATUS_UNEXPECTED_ERROR, text), method)
            if method == "process_with_vad":
                self.assertEqual(result, 0)
        self.assertEqual(counts(self.handle), (1, 1))  # every failed call gave its reference back

    def test_broken_frame_buffer_is_refused_with_its_rule(self):
        status = CallStatus()
        host.lib.bind_plugins_norvane_bind_fn_method_enhancer_process(host.clone(self.handle), ByteBuffer(3, 0, None),
                                                                      ctypes.byref(status))
        self.assertEqual(host.status_text(status),
                         (CALL_STATUS_UNEXPECTED_ERROR, "null ByteBuffer had non-zero capacity"))
        self.assertEqual(counts(self.handle), (1, 1))

    def test_planar_failures_leave_the_samples(self):
        left, right, third = floats(480), floats(480), floats(480)
        for c in (left, right, third):
            for i in range(480):
                c[i] = 0.25
        a = lambda c: ctypes.addressof(c)
        cases = [
            (list_bytes([(a(left), 480), (a(right), 480), (0, 480)]), CALL_STATUS_UNEXPECTED_ERROR, NULL_POINTER),
            (list_bytes([(a(left), 480)]), CALL_STATUS_ERROR, MISMATCH),
            (list_bytes([(a(left), 480), (a(right), 479)]), CALL_STATUS_ERROR, MISMATCH),
        ]
        for argument, code, text in cases:
            _, status = host.call("process_planar", self.handle, argument)
            self.assertEqual(host.status_text(status), (code, text))
            self.assertTrue(all(c[i] == 0.25 for c in (left, right) for i in range(480)))
        _, status = host.call("process_planar", self.handle, list_bytes([(a(left), 480), (a(right), 480)]))
        self.assertEqual(status.code, CALL_STATUS_SUCCESS)

    def test_failing_process_with_vad_reports_false(self):
        samples = floats(960)
        flag, status = host.process_with_vad(self.handle, samples, length=480)
        self.assertEqual(flag, 0)
        self.assertEqual(host.status_text(status), (CALL_STATUS_ERROR, MISMATCH))


class CountedHandle(unittest.TestCase):
    def test_clone_free_and_methods_keep_the_count(self):
        handle, _ = host.new(settings_bytes())
        self.assertEqual(host.clone(handle), handle)
        self.assertEqual(counts(handle), (2, 1))
        host.free(handle)
        self.assertEqual(counts(handle), (1, 1))
        samples = floats(480)
        _, status = host.process(handle, samples)
        self.assertEqual((status.code, counts(handle)), (0, (1, 1)))
        # The last reference, passed without a clone: the call runs, then the Enhancer goes.
        status = CallStatus()
        host.lib.bind_plugins_norvane_bind_fn_method_enhancer_process(
            handle, host.buffer(frame_bytes(ctypes.addressof(samples), 480)), ctypes.byref(status))
        self.assertEqual(status.code, CALL_STATUS_SUCCESS)


def run_stream(method_call, handle, samples, frame):
    statuses = []
    for offset in range(0, len(samples), frame):
        result, status = method_call(handle, samples, offset, frame)
        statuses.append(status.code)
        yield result
    assert set(statuses) == {0}, statuses


class Processing(unittest.TestCase):
    def check_latency(self, model, rate, latency):
        import numpy as np

        # Recorded speech, which the trained networks pass: the output lines up
        # with the input at exactly the latency.
        hop = rate // 100
        source = recorded_speech(100 * hop, rate)
        samples = floats(len(source))
        samples[:] = source
        handle, _ = host.new(settings_bytes(sample_rate=rate, frames=hop, model=model))
        list(run_stream(host.process, handle, samples, hop))
        host.free(handle)
        x, y = np.array(source), np.array(samples)
        lags = range(0, 4 * hop)
        score = [float(np.dot(x[:x.size - lag], y[lag:])) for lag in lags]
        self.assertEqual(int(np.argmax(score)), latency)
        self.assertGreater(max(score), 0.3 * float(np.dot(x, x)))
        # Only the synthesis window's ringing may come out up to one hop early.
        self.assertLess(float(np.abs(y[:latency - hop]).max()), 1e-6)

    def test_fixed_latency_is_three_hops(self):
        self.check_latency(TOBRIN_L, 48000, 1440)
        self.check_latency(TOBRIN_S, 48000, 1440)
        self.check_latency(WENDREL_L, 16000, 480)
        self.check_latency(WENDREL_L, 48000, 1440)

    def test_interleaved_and_planar_give_the_same_stream(self):
        n = 100 * 480
        source = recorded_speech(n, 48000)
        interleaved = floats(2 * n)
        left, right = floats(n), floats(n)
        for i in range(n):
            interleaved[2 * i] = left[i] = source[i]
            interleaved[2 * i + 1] = right[i] = -0.5 * source[i]
        a, _ = host.new(settings_bytes(channels=2, model=TOBRIN_L))
        b, _ = host.new(settings_bytes(channels=2, model=TOBRIN_L))
        list(run_stream(host.process, a, interleaved, 960))
        for offset in range(0, n, 480):
            _, status = host.process_planar(b, [left, right], offset, 480)
            self.assertEqual(status.code, 0)
        host.free(a)
        host.free(b)
        self.assertEqual(list(interleaved[0::2]), list(left))
        self.assertEqual(list(interleaved[1::2]), list(right))
        # Something came through: the channels' mean is a quarter of the source.
        self.assertGreater(sum(v * v for v in left), 0.01 * sum((0.25 * v) ** 2 for v in source))

    def test_speech_is_detected_and_silence_is_not(self):
        n = 100 * 480
        speech = speech_like(n, 48000)
        handle, _ = host.new(settings_bytes(model=TOBRIN_S))
        flags = list(run_stream(host.process_with_vad, handle, speech, 480))
        silence = floats(n)
        quiet_flags = list(run_stream(host.process_with_vad, handle, silence, 480))
        host.free(handle)
        self.assertGreater(sum(flags), len(flags) // 3)
        self.assertEqual(sum(quiet_flags[10:]), 0)  # after the hold has run out

    def test_process_with_vad_on_silence_leaves_the_status(self):
        handle, _ = host.new(settings_bytes(model=WENDREL_L))
        samples = floats(480)
        status = CallStatus()
        flag = host.lib.bind_plugins_norvane_bind_fn_method_enhancer_process_with_vad(
            host.clone(handle), host.buffer(frame_bytes(ctypes.addressof(samples), 480)), ctypes.byref(status))
        self.assertEqual((flag, status.code, status.error_buffer.len, status.error_buffer.data), (0, 0, 0, None))
        host.free(handle)


def slots(*values):
    return (ctypes.c_uint64 * max(len(values), 5))(*values)


class SlotForms(unittest.TestCase):
    def call(self, function, args, returns):
        host.fn("bind_ffibuffer_plugins_norvane_bind_fn_" + function)(args, returns)

    def buffer_slots(self, data):
        buf = host.buffer(data)
        return [buf.capacity, buf.len, buf.data or 0]

    def status_of(self, returns, first):
        status = CallStatus()
        status.code = returns[first] & 0xff
        status.error_buffer = ByteBuffer(returns[first + 1], returns[first + 2], returns[first + 3] or None)
        return status

    def test_constructor_and_methods(self):
        returns = slots(*([0xdddddddddddddddd] * 5))
        self.call("constructor_enhancer_new", slots(*self.buffer_slots(settings_bytes())), returns)
        handle = returns[0]
        self.assertNotEqual(handle, 0)
        self.assertEqual([returns[1] & 0xff, returns[2], returns[3], returns[4]], [0, 0, 0, 0])

        samples = speech_like(480 * 20, 48000)
        for offset in range(0, 480 * 20, 480):
            returns = slots(*([0xeeeeeeeeeeeeeeee] * 5))
            args = slots(host.clone(handle), *self.buffer_slots(frame_bytes(ctypes.addressof(samples) + 4 * offset, 480)))
            self.call("method_enhancer_process_with_vad", args, returns)
            self.assertIn(returns[0], (0xeeeeeeeeeeeeee00, 0xeeeeeeeeeeeeee01))  # the flag in the low byte only
            self.assertEqual([returns[1] & 0xff, returns[2], returns[3], returns[4]], [0, 0, 0, 0])
        self.assertEqual(returns[0] & 0xff, 1)  # voiced input by now

        returns = slots(*([0xffffffffffffffff] * 4))
        self.call("method_enhancer_process", slots(host.clone(handle), *self.buffer_slots(bytes(17))), returns)
        self.assertEqual(host.status_text(self.status_of(returns, 0)), (
            CALL_STATUS_UNEXPECTED_ERROR,
            "Failed to convert arg 'frame':\njunk data left in buffer after lifting (count: 1)"))

        returns = slots(*([7] * 4))
        args = slots(host.clone(handle), *self.buffer_slots(list_bytes([(ctypes.addressof(samples), 480)] * 2)))
        self.call("method_enhancer_process_planar", args, returns)
        self.assertEqual(host.status_text(self.status_of(returns, 0)), (CALL_STATUS_ERROR, MISMATCH))
        self.assertEqual(counts(handle), (1, 1))
        host.free(handle)

    def test_constructor_failure(self):
        returns = slots(*([9] * 5))
        self.call("constructor_enhancer_new", slots(*self.buffer_slots(settings_bytes(channels=0))), returns)
        self.assertEqual(returns[0], 0)
        self.assertEqual(host.status_text(self.status_of(returns, 1)), (CALL_STATUS_ERROR, UNSUPPORTED))


class Futures(unittest.TestCase):
    def run_host(self, code):
        script = ("import ctypes, sys; lib = ctypes.CDLL(sys.argv[1]); " + code)
        return subprocess.run([sys.executable, "-c", script, LIBRARY], capture_output=True, text=True)

    def test_cancel_and_free_ignore_any_handle(self):
        calls = "; ".join("lib.ffi_plugins_norvane_bind_call_future_%s_%s(ctypes.c_uint64(5))" % (p, t)
                          for p in ("cancel", "free") for t in ("u8", "f64", "byte_buffer", "void"))
        result = self.run_host(calls + "; print('alive')")
        self.assertEqual((result.returncode, result.stdout.strip()), (0, "alive"), result.stderr)

    def test_poll_and_complete_end_the_process(self):
        for call in ["lib.ffi_plugins_norvane_bind_call_future_poll_u32(ctypes.c_uint64(5), None, ctypes.c_uint64(0))",
                     "lib.ffi_plugins_norvane_bind_call_future_complete_i16(ctypes.c_uint64(5), None)"]:
            result = self.run_host(call + "; print('alive')")
            self.assertNotEqual(result.returncode, 0)
            self.assertNotIn("alive", result.stdout)
            self.assertIn("future handle 5 was never issued", result.stderr)


if __name__ == "__main__":
    unittest.main()
