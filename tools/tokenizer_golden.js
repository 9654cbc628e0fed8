// Writes the reference library's ids and decodes of the golden lines for each tokenizer
// definition: node tokenizer_golden.js <reference dir> <output dir> <definition.tokenizer.json>...
// One file per definition, <output dir>/<name>.json, each case on a line of its own.
'use strict';
const fs = require('fs');
const path = require('path');

const [referenceDir, outDir, ...definitions] = process.argv.slice(2);
const { Tokenizer } = require(path.join(path.resolve(referenceDir), 'node_modules', 'tokenizers'));

// What each line checks, as a note beside it in the golden file.
const LINES = [
  ['equal-rank merges', 'aaaa baaab aaaaa 1,000,000 10000'],
  ['equal-rank merges', 'x     y\t\t\tz'],
  ['runs of spaces', 'multiple     spaces    between  words'],
  ['trailing spaces', 'trailing spaces   '],
  ['leading spaces', '   leading and  inner'],
  ['spaces only', '    '],
  ['newlines', 'one\ntwo\n\nthree\r\nfour\n'],
  ['newlines and spaces', 'a \n b  \n\n  c'],
  ['digits', 'digits 1234567890 and 3.14159 and 2026-12-15'],
  ['contractions', "don't won't it's they're we've I'll he'd SHE'S"],
  ['byte fallback', 'rare 龘 𠀀 ￿ and ☃'],
  ['added tokens inside words', 'un<mark>able foo<mark>bar<mark> <mark>x'],
  ['special tokens inside words', 'a<|endoftext|>b <s>c</s>d'],
  ['latin script', 'Café naïve façade coöperate ÉCOLE'],
  ['cyrillic script', 'русский текст и слова'],
  ['greek script', 'Ελληνικά και λέξεις'],
  ['han and kana scripts', '日本語のテキストです。中文文本'],
  ['arabic script', 'العربية نص تجريبي'],
  ['devanagari script', 'हिन्दी पाठ नमस्ते'],
];

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  for (const file of definitions) {
    const name = path.basename(file).replace(/\.tokenizer\.json$/, '');
    const tok = Tokenizer.fromString(fs.readFileSync(file, 'utf8'));
    const cases = [];
    for (const [what, text] of LINES) {
      const ids = (await tok.encode(text, null, { addSpecialTokens: false })).getIds();
      const decoded = await tok.decode(ids, false);
      cases.push(JSON.stringify({ what, text, ids, decoded }));
    }
    const body = `{"definition": ${JSON.stringify(name + '.tokenizer.json')},\n "cases": [\n  ${cases.join(',\n  ')}\n]}\n`;
    fs.writeFileSync(path.join(outDir, `${name}.json`), body);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
