// Writes the reference library's results for each definition over the corpus as JSON:
// node generate.js <out.json> <corpus.txt> <name=definition.json>...
'use strict';
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require(path.join(process.cwd(), 'node_modules', 'tokenizers'));

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function corpusLines(file) {
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  const out = lines.map((l) => l.replace(/\\t/g, '\t').replace(/\\r/g, '\r').replace(/\\n/g, '\n'));
  out.push('');
  // One 64 KB line without spaces, deterministic.
  const r = rng(7);
  const alpha = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
  let big = '';
  while (big.length < 65536) big += alpha[Math.floor(r() * alpha.length)];
  out.push(big);
  return out;
}

async function main() {
  const [outFile, corpusFile, ...defs] = process.argv.slice(2);
  const lines = corpusLines(corpusFile);
  const result = { lines, defs: [] };
  for (const d of defs) {
    const eq = d.indexOf('=');
    const name = d.slice(0, eq);
    const file = d.slice(eq + 1);
    const tok = Tokenizer.fromString(fs.readFileSync(file, 'utf8'));
    const entry = { name, file, encode: [], singles: [], randoms: [] };
    for (const text of lines) {
      const e0 = (await tok.encode(text, null, { addSpecialTokens: false })).getIds();
      const e1 = (await tok.encode(text, null, { addSpecialTokens: true })).getIds();
      entry.encode.push({
        ids0: e0,
        ids1: e1,
        dec0: await tok.decode(e1, false),
        dec1: await tok.decode(e1, true),
      });
    }
    const vocab = tok.getVocab(true);
    let maxId = 0;
    for (const k in vocab) maxId = Math.max(maxId, vocab[k]);
    entry.vocab = vocab;
    const r = rng(11);
    const singles = new Set();
    const step = Math.max(1, Math.floor((maxId + 1) / 3000));
    for (let i = 0; i <= maxId + 2; i += step) singles.add(i);
    for (let i = 0; i < 300 && i <= maxId; ++i) singles.add(i);
    for (let i = Math.max(0, maxId - 300); i <= maxId; ++i) singles.add(i);
    for (const id of singles) {
      entry.singles.push([id, await tok.decode([id], false), await tok.decode([id], true)]);
    }
    for (let k = 0; k < 200; ++k) {
      const n = 1 + Math.floor(r() * 12);
      const ids = [];
      for (let j = 0; j < n; ++j) ids.push(Math.floor(r() * (maxId + 1)));
      entry.randoms.push({ ids, dec0: await tok.decode(ids, false), dec1: await tok.decode(ids, true) });
    }
    result.defs.push(entry);
  }
  fs.writeFileSync(outFile, JSON.stringify(result));
}

main().catch((e) => {
  console.error(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
