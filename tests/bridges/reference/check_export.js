// Loads each definition we exported with the reference library and checks that it
// encodes the corpus to the reference's own ids: node check_export.js <expected.json> <dir>
'use strict';
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require(path.join(process.cwd(), 'node_modules', 'tokenizers'));

async function main() {
  const [expFile, dir] = process.argv.slice(2);
  const exp = JSON.parse(fs.readFileSync(expFile, 'utf8'));
  let failed = 0;
  let passed = 0;
  for (const def of exp.defs) {
    const file = path.join(dir, def.name + '.json');
    let tok;
    try {
      tok = Tokenizer.fromString(fs.readFileSync(file, 'utf8'));
    } catch (e) {
      console.log(`FAIL ${def.name}: reference refuses our export: ${e}`);
      ++failed;
      continue;
    }
    let ok = true;
    for (let i = 0; i < exp.lines.length; ++i) {
      const ids = (await tok.encode(exp.lines[i], null, { addSpecialTokens: true })).getIds();
      if (JSON.stringify(ids) !== JSON.stringify(def.encode[i].ids1)) {
        console.log(`FAIL ${def.name}: line ${i + 1} differs after reload`);
        ok = false;
        break;
      }
    }
    if (ok) ++passed;
    else ++failed;
  }
  console.log(`export check: ${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}
main().catch((e) => {
  console.error(String(e));
  process.exit(1);
});
