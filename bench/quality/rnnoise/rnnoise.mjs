// RNNoise (its WebAssembly build from the npm registry) for the quality
// benchmark's C++ host, over stdin and stdout. Each request is a little-endian
// u32 count N and N f32 samples at 48 kHz in [-1, 1]: N = 0 starts a fresh
// state and gets no reply; otherwise N is a whole number of 480-sample frames
// and the reply is the N processed samples.
//
//   node rnnoise.mjs MODULES_DIR    (the node_modules npm installed package.json's dependency into)

import { join } from "node:path";
import { pathToFileURL } from "node:url";

// The build runs only where it believes it is in a browser.
globalThis.window ??= globalThis;

const modules = process.argv[2];
if (!modules) {
  process.stderr.write("usage: node rnnoise.mjs MODULES_DIR\n");
  process.exit(2);
}
const { Rnnoise } = await import(pathToFileURL(join(modules, "@shiguredo/rnnoise-wasm/dist/rnnoise.js")).href);
const rnnoise = await Rnnoise.load();
const frame = new Float32Array(rnnoise.frameSize);
let state = null;

function run(samples) {
  if (samples.length % (4 * frame.length) !== 0) throw new Error("not a whole number of frames");
  if (!state) throw new Error("no state: send N = 0 first");
  const out = Buffer.alloc(samples.length);
  for (let at = 0; at < samples.length; at += 4 * frame.length) {
    // It expects 16-bit sample values.
    for (let i = 0; i < frame.length; ++i) frame[i] = samples.readFloatLE(at + 4 * i) * 32768;
    state.processFrame(frame);
    for (let i = 0; i < frame.length; ++i) out.writeFloatLE(frame[i] / 32768, at + 4 * i);
  }
  process.stdout.write(out);
}

let pending = Buffer.alloc(0);
for await (const chunk of process.stdin) {
  pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
  while (pending.length >= 4 && pending.length >= 4 + 4 * pending.readUInt32LE(0)) {
    const n = pending.readUInt32LE(0);
    if (n === 0) {
      state?.destroy();
      state = rnnoise.createDenoiseState();
    } else {
      run(pending.subarray(4, 4 + 4 * n));
    }
    pending = pending.subarray(4 + 4 * n);
  }
}
state?.destroy();
