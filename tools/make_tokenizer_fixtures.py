#!/usr/bin/env python3
"""Writes the small synthetic tokenizer definitions of tests/bridges/fixtures.

Vocabularies and merges are learned from the test corpus plus a fixed text so the
definitions are small and deterministic. The unigram definition needs spm_train
(Debian package sentencepiece) for its model and precompiled character map.

usage: tools/make_tokenizer_fixtures.py [output dir]
"""
import base64
import collections
import json
import os
import subprocess
import sys
import tempfile
import unicodedata

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "tests", "bridges", "reference", "corpus.txt")
EXTRA = """the unaffable runner was running and jumping over unbelievable hurdles
tokenizers split text into pieces; pieces become ids and ids become text again
Café naïve résumé coöperate façade ÉCOLE Ærøskøbing
numbers like 12345 and 678 and 90 appear in the data-set and in well-known co-ops
a|b|c pipes, ``quotes'' and -- dashes -- in odd places
""" * 3


def corpus_text():
    with open(CORPUS, encoding="utf-8") as f:
        lines = [l.rstrip("\n").replace("\\t", "\t").replace("\\r", "\r").replace("\\n", "\n") for l in f]
    return "\n".join(lines) + "\n" + EXTRA


def dump(path, obj):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(obj, f, ensure_ascii=False, indent=1)
        f.write("\n")


def added(id_, content, special=True, normalized=False, lstrip=False, rstrip=False, single_word=False):
    return {"id": id_, "content": content, "single_word": single_word, "lstrip": lstrip,
            "rstrip": rstrip, "normalized": normalized, "special": special}


def bert_words(text):
    text = unicodedata.normalize("NFD", text.lower())
    text = "".join(c for c in text if not unicodedata.category(c).startswith("M"))
    words, cur = [], ""
    for c in text:
        if c.isspace() or unicodedata.category(c).startswith("P"):
            if cur:
                words.append(cur)
            cur = ""
            if not c.isspace():
                words.append(c)
        else:
            cur += c
    if cur:
        words.append(cur)
    return words


def wordpiece(out):
    words = bert_words(corpus_text())
    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    vocab = list(specials)
    chars = sorted({c for w in words for c in w})
    vocab += chars + ["##" + c for c in chars]
    common = [w for w, n in collections.Counter(words).most_common(120) if len(w) > 1]
    vocab += ["un", "##aff", "##able", "run", "##ning", "##ner", "jump", "##ing", "##s", "##ed"]
    vocab += [w for w in common if w not in vocab]
    seen, uniq = set(), []
    for t in vocab:
        if t not in seen:
            seen.add(t)
            uniq.append(t)
    v = {t: i for i, t in enumerate(uniq)}
    dump(os.path.join(out, "wordpiece.tokenizer.json"), {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(v[t], t, lstrip=(t == "[MASK]")) for t in specials],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {t: {"id": t, "ids": [v[t]], "tokens": [t]} for t in ("[CLS]", "[SEP]")}},
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": v}})


def train_bpe(words, merges_wanted, prefix, suffix):
    """Tiny BPE trainer: words as symbol tuples, most frequent pair merged each round."""
    def symbols(w):
        out = []
        for i, c in enumerate(w):
            s = c if i == 0 or not prefix else prefix + c
            if i == len(w) - 1 and suffix:
                s += suffix
            out.append(s)
        return tuple(out)

    counts = collections.Counter(symbols(w) for w in words if w)
    alphabet = sorted({s for w in counts for s in w})
    merges = []
    for _ in range(merges_wanted):
        pairs = collections.Counter()
        for w, n in counts.items():
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] += n
        if not pairs:
            break
        (a, b), _n = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))
        merged = a + (b[len(prefix):] if prefix and b.startswith(prefix) else b)
        merges.append((a, b, merged))
        new = collections.Counter()
        for w, n in counts.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and w[i] == a and w[i + 1] == b:
                    out.append(merged)
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            new[tuple(out)] += n
        counts = new
    return alphabet, merges


def bpe_suffix(out):
    text = unicodedata.normalize("NFD", corpus_text().lower())
    text = "".join(c for c in text if not unicodedata.category(c).startswith("M"))
    words = [w.strip(".,!?;:'\"()[]{}") for w in text.split()]
    alphabet, merges = train_bpe(words, 160, "##", "</w>")
    vocab = ["<unk>"] + alphabet + [m[2] for m in merges]
    v = {}
    for t in vocab:
        v.setdefault(t, len(v))
    dump(os.path.join(out, "bpe_suffix.tokenizer.json"), {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(0, "<unk>")],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFD"}, {"type": "StripAccents"}, {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"}, {"type": "Punctuation", "behavior": "Isolated"}]},
        "post_processor": None,
        "decoder": {"type": "BPEDecoder", "suffix": "</w>"},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": "##",
                  "end_of_word_suffix": "</w>", "fuse_unk": True, "byte_fallback": False,
                  "vocab": v, "merges": [f"{a} {b}" for a, b, _ in merges]}})


def byte_level_alphabet():
    bs = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs, n = bs[:], 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def bytelevel_trunc_pad(out):
    m = byte_level_alphabet()
    words = [" " + w for w in corpus_text().split()]
    words = ["".join(m[b] for b in w.encode("utf-8")) for w in words]
    alphabet, merges = train_bpe(words, 200, "", "")
    alphabet = sorted(set(alphabet) | set(m.values()))
    specials = ["<s>", "<pad>", "</s>", "<unk>", "<mask>"]
    v = {}
    for t in specials + alphabet + [x[2] for x in merges]:
        v.setdefault(t, len(v))
    dump(os.path.join(out, "bytelevel_trunc_pad.tokenizer.json"), {
        "version": "1.0",
        "truncation": {"direction": "Left", "max_length": 24, "strategy": "LongestFirst", "stride": 0},
        "padding": {"strategy": {"Fixed": 32}, "direction": "Right", "pad_to_multiple_of": None,
                    "pad_id": v["<pad>"], "pad_type_id": 0, "pad_token": "<pad>"},
        "added_tokens": [added(v[t], t, lstrip=(t == "<mask>")) for t in specials],
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", v["</s>"]], "cls": ["<s>", v["<s>"]],
                           "trim_offsets": True, "add_prefix_space": True},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": v, "merges": [[a, b] for a, b, _ in merges]}})


def wordlevel(out):
    text = unicodedata.normalize("NFKC", corpus_text()).lower()
    words = collections.Counter(text.replace("\t", " ").split())
    v = {"<unk>": 0, "[SEP]": 1, "[CLS]": 2, "<mask>": 3}
    for w, _ in words.most_common(150):
        v.setdefault(w, len(v))
    for d in "0123456789":
        v.setdefault(d, len(v))
    dump(os.path.join(out, "wordlevel.tokenizer.json"), {
        "version": "1.0", "truncation": None,
        "padding": {"strategy": "BatchLongest", "direction": "Left", "pad_to_multiple_of": 8,
                    "pad_id": 0, "pad_type_id": 0, "pad_token": "<unk>"},
        "added_tokens": [added(1, "[SEP]"), added(2, "[CLS]"),
                         added(3, "<mask>", special=False, normalized=True, lstrip=True, rstrip=True,
                               single_word=True)],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFKC"}, {"type": "Lowercase"}, {"type": "Strip", "strip_left": True, "strip_right": True}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Whitespace"}, {"type": "Digits", "individual_digits": True}]},
        "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 1], "cls": ["[CLS]", 2]},
        "decoder": None,
        "model": {"type": "WordLevel", "vocab": v, "unk_token": "<unk>"}})


def splits(out):
    """WordPiece over a chain of split pre-tokenisers and a CTC-style decoder chain."""
    text = corpus_text()
    chars = sorted({c for c in unicodedata.normalize("NFKD", text) if not c.isspace()})
    v = {"<pad>": 0, "[UNK]": 1, "|": 2}
    for c in chars:
        v.setdefault(c, len(v))
        v.setdefault("##" + c, len(v))
    for w in ("the", "##he", "an", "##nd", "ing", "##ing", "co", "-op", "data", "-set"):
        v.setdefault(w, len(v))
    dump(os.path.join(out, "splits.tokenizer.json"), {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(0, "<pad>"), added(1, "[UNK]")],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Nmt"}, {"type": "NFKD"},
            {"type": "Replace", "pattern": {"String": "``"}, "content": "\""},
            {"type": "Replace", "pattern": {"Regex": "\\s{2,}"}, "content": " "},
            {"type": "Prepend", "prepend": "^"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"String": "-"}, "behavior": "MergedWithNext", "invert": False},
            {"type": "Split", "pattern": {"Regex": "\\p{N}+"}, "behavior": "Isolated", "invert": False},
            {"type": "Split", "pattern": {"Regex": "[.,;]"}, "behavior": "MergedWithPrevious", "invert": False},
            {"type": "Split", "pattern": {"Regex": "\\S+"}, "behavior": "Removed", "invert": True},
            {"type": "CharDelimiterSplit", "delimiter": "|"},
            {"type": "FixedLength", "length": 6}]},
        "post_processor": {"type": "Sequence", "processors": [
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
            {"type": "TemplateProcessing",
             "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "<pad>", "type_id": 0}}],
             "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
             "special_tokens": {"<pad>": {"id": "<pad>", "ids": [0], "tokens": ["<pad>"]}}}]},
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "CTC", "pad_token": "<pad>", "word_delimiter_token": "|", "cleanup": True},
            {"type": "Replace", "pattern": {"String": "##"}, "content": ""},
            {"type": "Strip", "content": "^", "start": 1, "stop": 0},
            {"type": "Fuse"}]},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 12, "vocab": v}})


def read_varint(b, i):
    x = s = 0
    while True:
        c = b[i]
        i += 1
        x |= (c & 0x7F) << s
        s += 7
        if c < 0x80:
            return x, i


def proto_fields(b):
    """Yields (field number, wire type, value) of a protobuf message."""
    i = 0
    while i < len(b):
        key, i = read_varint(b, i)
        f, w = key >> 3, key & 7
        if w == 0:
            v, i = read_varint(b, i)
        elif w == 1:
            v, i = b[i:i + 8], i + 8
        elif w == 2:
            n, i = read_varint(b, i)
            v, i = b[i:i + n], i + n
        elif w == 5:
            v, i = b[i:i + 4], i + 4
        else:
            raise ValueError("unsupported wire type")
        yield f, w, v


def unigram(out):
    import struct
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data.txt")
        with open(data, "w", encoding="utf-8") as f:
            f.write(corpus_text() * 4)
        prefix = os.path.join(tmp, "m")
        subprocess.run(["spm_train", f"--input={data}", f"--model_prefix={prefix}", "--model_type=unigram",
                        "--vocab_size=560", "--hard_vocab_limit=false", "--normalization_rule_name=nmt_nfkc",
                        "--byte_fallback=true", "--character_coverage=0.98", "--minloglevel=2"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        model = open(prefix + ".model", "rb").read()
    pieces, charsmap = [], b""
    for f, _w, v in proto_fields(model):
        if f == 1:
            piece, score = "", 0.0
            for pf, _pw, pv in proto_fields(v):
                if pf == 1:
                    piece = pv.decode("utf-8")
                elif pf == 2:
                    score = struct.unpack("<f", pv)[0]
            pieces.append([piece, round(score, 6)])
        elif f == 3:
            for nf, _nw, nv in proto_fields(v):
                if nf == 2:
                    charsmap = nv
    ids = {p[0]: i for i, p in enumerate(pieces)}
    dump(os.path.join(out, "unigram.tokenizer.json"), {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(ids["<unk>"], "<unk>"), added(ids["<s>"], "<s>"), added(ids["</s>"], "</s>")],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode()},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {"</s>": {"id": "</s>", "ids": [ids["</s>"]], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": ids["<unk>"], "vocab": pieces, "byte_fallback": True}})


def scripts(out):
    """The WordPiece definition with a script split in front of the Bert pre-tokenizer."""
    with open(os.path.join(out, "wordpiece.tokenizer.json"), encoding="utf-8") as f:
        d = json.load(f)
    d["pre_tokenizer"] = {"type": "Sequence", "pretokenizers": [
        {"type": "UnicodeScripts"}, {"type": "BertPreTokenizer"}]}
    d["normalizer"]["handle_chinese_chars"] = False
    dump(os.path.join(out, "scripts.tokenizer.json"), d)


def bytelevel(out):
    """Byte-level BPE as the common chat models use it: the whole-pattern pre-tokenizer, merges
    that apply more than once inside one piece (runs of spaces, digits, letters), an added
    token that may stand inside a word."""
    m = byte_level_alphabet()
    words = [" " + w for w in corpus_text().split()]
    words = ["".join(m[b] for b in w.encode("utf-8")) for w in words]
    alphabet, merges = train_bpe(words, 150, "", "")
    sp = m[0x20]
    forced = [(sp, sp, sp * 2), (sp * 2, sp * 2, sp * 4), ("0", "0", "00"), ("a", "a", "aa"),
              (m[0x0A], m[0x0A], m[0x0A] * 2)]
    merges = forced + [x for x in merges if (x[0], x[1]) not in {(a, b) for a, b, _ in forced}]
    v = {}
    for t in sorted(set(alphabet) | set(m.values())) + [x[2] for x in merges]:
        v.setdefault(t, len(v))
    specials = {"<|endoftext|>": len(v), "<mark>": len(v) + 1}
    v.update(specials)
    dump(os.path.join(out, "bytelevel.tokenizer.json"), {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(specials["<|endoftext|>"], "<|endoftext|>"),
                         added(specials["<mark>"], "<mark>", special=False)],
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": v, "merges": [f"{a} {b}" for a, b, _ in merges]}})


def bpe_fallback(out):
    """BPE over word-boundary marks with byte fallback: characters outside its Latin
    alphabet become byte tokens <0xNN>; an added token that may stand inside a word."""
    text = corpus_text().replace("\t", " ").replace("\r", " ").replace("\n", " ")
    words = ["\u2581" + w for w in text.split(" ") if w and all(ord(c) < 0x250 for c in w)]
    alphabet, merges = train_bpe(words, 150, "", "")
    v = {"<unk>": 0, "<s>": 1, "</s>": 2}
    for b in range(256):
        v[f"<0x{b:02X}>"] = len(v)
    for t in alphabet + [x[2] for x in merges]:
        v.setdefault(t, len(v))
    v["<mark>"] = len(v)
    dump(os.path.join(out, "bpe_fallback.tokenizer.json"), {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(0, "<unk>"), added(1, "<s>"), added(2, "</s>"),
                         added(v["<mark>"], "<mark>", special=False)],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Prepend", "prepend": "\u2581"},
            {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]},
        "pre_tokenizer": None,
        "post_processor": None,
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
            {"type": "ByteFallback"}, {"type": "Fuse"},
            {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                  "vocab": v, "merges": [f"{a} {b}" for a, b, _ in merges]}})


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "bridges", "fixtures")
    os.makedirs(out, exist_ok=True)
    wordpiece(out)
    scripts(out)
    bpe_suffix(out)
    bytelevel_trunc_pad(out)
    wordlevel(out)
    splits(out)
    unigram(out)
    bytelevel(out)
    bpe_fallback(out)


if __name__ == "__main__":
    main()
