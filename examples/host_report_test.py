"""Checks what the example host reports about a run: the summary line must
count every frame of the input and agree with itself, and the progress
indicator must show on a terminal and stay out of pipes.

    /usr/bin/python3 host_report_test.py ENHANCE_WAV INPUT.wav WORK_DIR
"""

import os
import pty
import re
import subprocess
import sys
import wave

import soundfile

SUMMARY = re.compile(r"^summary: (\d+) frames, ([0-9.]+) s of audio, ([0-9.]+) s taken, real-time factor ([0-9.]+)$",
                     re.M)
PROGRESS = re.compile(r"\r\s*([0-9.]+)%  ([0-9.]+) s of ([0-9.]+) s")

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def summary_of(stdout):
    found = SUMMARY.findall(stdout)
    check(len(found) == 1, "expected one summary line, got %d in:\n%s" % (len(found), stdout))
    frames, audio, taken, rtf = found[0] if found else ("0", "0", "0", "0")
    return int(frames), float(audio), float(taken), float(rtf)


def check_summary(stdout, frames_in, rate):
    frames, audio, taken, rtf = summary_of(stdout)
    check(frames == frames_in, "summary counts %d frames, the input has %d" % (frames, frames_in))
    check(abs(audio - frames_in / rate) < 0.0015, "summary says %.3f s of audio for %d frames at %d Hz"
          % (audio, frames_in, rate))
    check(taken > 0.0, "no time taken")
    check(abs(rtf - taken / audio) <= 0.0001 + 0.01 * rtf, "real-time factor %.4f is not %.3f / %.3f"
          % (rtf, taken, audio))


def run_on_terminal(argv):
    """Runs argv with stderr on a pseudo-terminal; returns (stdout, what the terminal showed)."""
    leader, follower = pty.openpty()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=follower, stdin=subprocess.DEVNULL)
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal closes with the child
            break
        if not chunk:
            break
        shown += chunk
    stdout = process.stdout.read().decode()
    process.wait()
    os.close(leader)
    check(process.returncode == 0, "host failed on a terminal: %d" % process.returncode)
    return stdout, shown.decode()


def main():
    host, source, work = sys.argv[1:4]
    with wave.open(source) as f:
        frames_in, rate = f.getnframes(), f.getframerate()
    # A length that ends part-way through a 10 ms frame: the padded tail must not be counted.
    odd = os.path.join(work, "report-odd.wav")
    with wave.open(source) as f, wave.open(odd, "wb") as g:
        g.setparams(f.getparams())
        odd_frames = frames_in - rate // 100 // 3
        g.writeframes(f.readframes(odd_frames))

    target = os.path.join(work, "report-out.wav")
    piped = subprocess.run([host, "--model", "tobrin-s", odd, target], capture_output=True)  # bytes: keep any \r
    check(piped.returncode == 0, "host failed: %r" % piped.stderr)
    check_summary(piped.stdout.decode(), odd_frames, rate)
    check(b"%" not in piped.stderr and b"\r" not in piped.stderr,
          "progress written to a pipe: %r" % piped.stderr[:200])
    written = soundfile.info(target).frames
    check(written == odd_frames, "output has %d frames, input %d" % (written, odd_frames))

    stdout, shown = run_on_terminal([host, "--model", "tobrin-s", source, target])
    check_summary(stdout, frames_in, rate)
    steps = PROGRESS.findall(shown)
    check(len(steps) >= 1, "no progress on a terminal: %r" % shown[:200])
    if steps:
        percents = [float(p) for p, _, _ in steps]
        check(percents == sorted(percents), "progress goes back: %s" % percents)
        last_percent, last_done, total = (float(v) for v in steps[-1])
        check(last_percent == 100.0, "progress ends at %.1f%%" % last_percent)
        check(abs(total - frames_in / rate) < 0.01, "progress total %.2f s, the input is %.2f s"
              % (total, frames_in / rate))
        check(abs(last_done - total) < 0.01, "progress ends at %.2f s of %.2f s" % (last_done, total))
    check(shown.endswith("\n"), "the progress line is left open: %r" % shown[-40:])

    helped = subprocess.run([host, "--help"], capture_output=True, text=True)
    check(helped.returncode == 0 and "--vad-sensitivity" in helped.stdout, "--help does not explain the options")

    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
