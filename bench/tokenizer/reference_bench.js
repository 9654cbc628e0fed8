// Times the reference library on the same inputs as the C++ benchmark (run on one core
// with taskset): node reference_bench.js <node_modules dir> <corpus file> <definition>...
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

async function main() {
  for (const def of defs) {
    const text = fs.readFileSync(def, 'utf8');
    let t0 = process.hrtime.bigint();
    const tok = Tokenizer.fromString(text);
    const loadMs = Number(process.hrtime.bigint() - t0) / 1e6;
    const parts = [`${path.basename(path.dirname(path.dirname(def)))}: load ${loadMs.toFixed(1)} ms`];
    for (const size of [1024, 65536, 1 << 20]) {
      const s = slice(size);
      const reps = Math.max(3, Math.floor((8 << 20) / size));
      await tok.encode(s, null, { addSpecialTokens: false });
      t0 = process.hrtime.bigint();
      for (let r = 0; r < reps; ++r) await tok.encode(s, null, { addSpecialTokens: false });
      const sec = Number(process.hrtime.bigint() - t0) / 1e9;
      parts.push(`${size >> 10}KB ${((Buffer.byteLength(s) * reps) / sec / 1e6).toFixed(2)} MB/s`);
    }
    console.log(parts.join(', '));
  }
}
main();
