// Times the reference library on the same inputs as the C++ benchmark (run on one core
// with taskset): node reference_bench.js <node_modules dir> <corpus file> <definition>...
// Prints one line per definition and size: "<name> <KB> <MB/s> <wall µs> <cpu µs>", the
// times per encode; cpu is the whole process's (all its threads) over the same runs.
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, corpusFile, ...defs] = process.argv.slice(2);
const { Tokenizer } = require(path.resolve(modules, 'tokenizers'));
// The corpus file repeated past 1 MB, as the C++ benchmark builds it.
const corpus = (() => {
  const once = fs.readFileSync(corpusFile);
  const copies = Math.ceil(((1 << 20) + 16) / once.length);
  return Buffer.concat(Array(copies).fill(once));
})();

function slice(bytes) {
  // Cut at a character boundary.
  let n = Math.min(bytes, corpus.length);
  while (n > 0 && (corpus[n] & 0xc0) === 0x80) --n;
  return corpus.subarray(0, n).toString('utf8');
}

function cpuMicros() {
  const u = process.cpuUsage();
  return u.user + u.system;
}

async function main() {
  for (const def of defs) {
    const name = path.basename(path.dirname(path.dirname(def))).replace(/^tokenizer-/, '');
    const tok = Tokenizer.fromString(fs.readFileSync(def, 'utf8'));
    for (const size of [1024, 65536, 1 << 20]) {
      const s = slice(size);
      const reps = Math.max(3, Math.floor((8 << 20) / size));
      await tok.encode(s, null, { addSpecialTokens: false });
      const c0 = cpuMicros();
      const t0 = process.hrtime.bigint();
      for (let r = 0; r < reps; ++r) await tok.encode(s, null, { addSpecialTokens: false });
      const wallUs = Number(process.hrtime.bigint() - t0) / 1e3 / reps;
      const cpuUs = (cpuMicros() - c0) / reps;
      const mbps = Buffer.byteLength(s) / wallUs;
      console.log(`${name} ${size >> 10} ${mbps.toFixed(2)} ${wallUs.toFixed(1)} ${cpuUs.toFixed(1)}`);
    }
  }
}
main();
