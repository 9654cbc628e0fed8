// Writes the base vocabulary of a byte-level BPE definition as a rank file: for each rank in
// order, the base64 of the token's bytes, a blank, the rank and a line feed.
// node write_ranks.js <tokenizer.json> <out file> <rank count>; the file appears whole.
'use strict';
const fs = require('fs');

// The byte-level alphabet: printable Latin-1 bytes stand for themselves, the others for
// U+0100 onwards in byte order.
function unicodeToByte() {
  const map = new Map();
  let next = 256;
  for (let b = 0; b < 256; ++b) {
    const printable = (b >= 0x21 && b <= 0x7e) || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff);
    map.set(String.fromCodePoint(printable ? b : next++), b);
  }
  return map;
}

function main() {
  const [defFile, outFile, countText] = process.argv.slice(2);
  const count = Number(countText);
  const def = JSON.parse(fs.readFileSync(defFile, 'utf8'));
  const byRank = new Array(count);
  for (const [token, id] of Object.entries(def.model.vocab)) {
    if (id < count) byRank[id] = token;
  }
  const toByte = unicodeToByte();
  const lines = [];
  for (let rank = 0; rank < count; ++rank) {
    const token = byRank[rank];
    if (token === undefined) throw new Error(`rank ${rank} is missing from ${defFile}`);
    const bytes = [];
    for (const ch of token) {
      const b = toByte.get(ch);
      if (b === undefined) throw new Error(`rank ${rank} holds a character outside the byte alphabet`);
      bytes.push(b);
    }
    lines.push(`${Buffer.from(bytes).toString('base64')} ${rank}\n`);
  }
  const tmp = `${outFile}.tmp`;
  fs.writeFileSync(tmp, lines.join(''));
  fs.renameSync(tmp, outFile);
}

main();
