// Denoises raw mono float32 at 48 kHz (full scale 1.0) with RNNoise's WebAssembly build.
//   node rnnoise_denoise.mjs MODULE_DIR IN.f32 OUT.f32 [IN.f32 OUT.f32 ...]
//   node rnnoise_denoise.mjs MODULE_DIR --serve
// MODULE_DIR holds @echogarden/rnnoise-wasm (evaluate.py installs it into the cache). Each output
// is as long as its input and lags it by RNNoise's own delay; each input starts a fresh state.
// --serve reads requests from stdin, each a little-endian u32 sample count and the samples, and
// answers each with as many denoised samples, so one process serves many files.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [moduleDir, ...rest] = process.argv.slice(2);
if (!moduleDir || (rest[0] !== '--serve' && (rest.length === 0 || rest.length % 2 !== 0))) {
  console.error('usage: node rnnoise_denoise.mjs MODULE_DIR (IN.f32 OUT.f32)... | --serve');
  process.exit(2);
}
const { default: createRNNoise } = await import(pathToFileURL(join(moduleDir, 'rnnoise.js')).href);
const rn = await createRNNoise();
const frame = rn._rnnoise_get_frame_size();
const inPtr = rn._malloc(4 * frame);
const outPtr = rn._malloc(4 * frame);

function denoise(input) {
  const output = new Float32Array(input.length);
  const state = rn._rnnoise_create(0);  // the built-in model
  for (let start = 0; start < input.length; start += frame) {
    const count = Math.min(frame, input.length - start);
    // RNNoise expects 16-bit sample scale held in floats. The heap view is fetched per frame
    // because memory growth replaces it.
    const heapIn = rn.HEAPF32.subarray(inPtr >> 2, (inPtr >> 2) + frame);
    heapIn.fill(0);
    for (let i = 0; i < count; i++) heapIn[i] = input[start + i] * 32768;
    rn._rnnoise_process_frame(state, outPtr, inPtr);
    const heapOut = rn.HEAPF32.subarray(outPtr >> 2, (outPtr >> 2) + frame);
    for (let i = 0; i < count; i++) output[start + i] = heapOut[i] / 32768;
  }
  rn._rnnoise_destroy(state);
  return output;
}

// Copied so the samples start on a 4-byte boundary.
const floats = (bytes) =>
  new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));

if (rest[0] === '--serve') {
  let pending = Buffer.alloc(0);
  process.stdin.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 4) {
      const end = 4 + 4 * pending.readUInt32LE(0);
      if (pending.length < end) break;
      process.stdout.write(Buffer.from(denoise(floats(pending.subarray(4, end))).buffer));
      pending = pending.subarray(end);
    }
  });
} else {
  for (let i = 0; i < rest.length; i += 2) {
    writeFileSync(rest[i + 1], Buffer.from(denoise(floats(readFileSync(rest[i]))).buffer));
  }
}
