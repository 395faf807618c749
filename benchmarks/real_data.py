"""Data sets of real sentence embeddings that any machine can make from Debian's packages and
the Hugging Face hub alone: the English package descriptions of Debian's archive (short
descriptions and the paragraphs of the long ones, distinct texts only), embedded with
sentence-transformers/all-MiniLM-L6-v2 (384 dimensions) and sentence-transformers/all-mpnet-base-v2
(768 dimensions), both downloaded from the hub by name (huggingface_hub, which honours the
HF_HUB_* environment), unit length.

The models run here in NumPy: the BERT or MPNet encoder, mean pooling over the tokens and L2
normalisation, as sentence-transformers computes them, so that no deep-learning framework is
needed. 100,000 texts become the base and 1,000 others the queries (the archive holds about
150,000 distinct texts, too few for a million); exact top-100 neighbours under squared
Euclidean and cosine distance are computed in float64.

    python -m benchmarks.real_data [--data bench-results/data] [--model minilm|mpnet|all]
        (what `make bench-data` runs, with --model all)

Everything is cached under --data; a second run only checks that the files are there.
"""
import argparse
import concurrent.futures
import glob
import json
import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass

import numpy as np

from benchmarks import common

NUM_BASE = 100_000
NUM_QUERIES = 1_000
TRUTH_K = 100
MIN_WORDS = 3
TOKENS_PER_BATCH = 2048
APT_LISTS = "/var/lib/apt/lists"


@dataclass
class RealData:
    """The cached files of the data set and, once loaded, their contents."""
    base_path: str
    queries_path: str
    truth_paths: dict  # metric ("eucl" or "cos") -> .npy of top-100 ids, nearest first
    meta: dict

    def base(self):
        return common.read_fvecs(self.base_path)

    def queries(self):
        return common.read_fvecs(self.queries_path)

    def truth(self, metric="eucl", k=TRUTH_K):
        return np.load(self.truth_paths[metric])[:, :k]


def paths(data_dir, model=None):
    stem = os.path.join(data_dir, f"{(model or DEFAULT_MODEL).name}_{NUM_BASE}")
    return RealData(base_path=stem + "_base.fvecs", queries_path=stem + "_queries.fvecs",
                    truth_paths={m: f"{stem}_gt_{m}_k{TRUTH_K}.npy" for m in ("eucl", "cos")},
                    meta={"path": stem + ".json"})


def cached(data_dir, model=None):
    """The model's data set if every file of it is there, else None."""
    rd = paths(data_dir, model)
    files = [rd.base_path, rd.queries_path, rd.meta["path"], *rd.truth_paths.values()]
    if not all(os.path.exists(f) for f in files):
        return None
    with open(rd.meta["path"]) as f:
        rd.meta = json.load(f)
    return rd


# Texts --------------------------------------------------------------------------------------


def translation_files():
    """apt's English description indexes. apt fetches them only when asked for the language, so
    an update with Acquire::Languages=en brings them (as root) when none are there yet."""
    found = sorted(glob.glob(os.path.join(APT_LISTS, "*_i18n_Translation-en*")))
    if found:
        return found
    if os.geteuid() != 0:
        sys.exit("no Debian Translation-en index under /var/lib/apt/lists; run as root, or first:"
                 " sudo apt-get update -o Acquire::Languages=en")
    print("fetching Debian's English package descriptions (apt-get update, Languages=en)",
          flush=True)
    subprocess.run(["apt-get", "update", "-qq", "-o", "Acquire::Languages=en"], check=True)
    found = sorted(glob.glob(os.path.join(APT_LISTS, "*_i18n_Translation-en*")))
    if not found:
        sys.exit("apt-get update fetched no Translation-en index")
    return found


def read_index(path):
    """An apt list file's text; apt-helper undoes whatever compression apt chose for it."""
    return subprocess.run(["/usr/lib/apt/apt-helper", "cat-file", path], check=True,
                          capture_output=True, text=True).stdout


def description_texts(index_text):
    """Short descriptions and long-description paragraphs of one Translation-en index, with the
    continuation lines of a paragraph joined by spaces."""
    out = []
    for record in index_text.split("\n\n"):
        m = re.search(r"^Description-en: (.*)$", record, re.M)
        if not m:
            continue
        out.append(m.group(1).strip())
        para = []
        for line in record[m.end():].split("\n"):
            if not line.startswith(" "):
                continue
            if line.strip() == ".":
                out.append(" ".join(para))
                para = []
            else:
                para.append(line.strip())
        out.append(" ".join(para))
    return out


def debian_texts():
    texts = set()
    for path in translation_files():
        texts.update(t for t in description_texts(read_index(path))
                     if len(t.split()) >= MIN_WORDS)
    return sorted(texts)


# The models ---------------------------------------------------------------------------------


@dataclass(frozen=True)
class Model:
    """One embedding model of the hub and the data set it makes."""
    key: str  # the --model name
    repo: str
    name: str  # the data set's file stem
    dim: int


MODELS = {m.key: m for m in (
    Model("minilm", "sentence-transformers/all-MiniLM-L6-v2", "minilm-debian", 384),
    Model("mpnet", "sentence-transformers/all-mpnet-base-v2", "mpnet-debian", 768),
)}
DEFAULT_MODEL = MODELS["minilm"]
NAME = DEFAULT_MODEL.name
# What the forward pass reads of a sentence-transformers repository.
MODEL_FILES = ["config.json", "model.safetensors", "tokenizer.json", "sentence_bert_config.json",
               "modules.json", "1_Pooling/config.json"]


def model_dir(model):
    """The model's files from the hub (downloaded once into huggingface_hub's cache)."""
    from huggingface_hub import snapshot_download
    return snapshot_download(model.repo, allow_patterns=MODEL_FILES)


def check_pipeline(directory):
    """Refuses a repository whose modules are not the transformer, mean pooling and
    normalisation that the forward pass below implements."""
    with open(os.path.join(directory, "modules.json")) as f:
        kinds = [m["type"].rsplit(".", 1)[-1] for m in json.load(f)]
    with open(os.path.join(directory, "1_Pooling", "config.json")) as f:
        pooling = json.load(f)
    if kinds != ["Transformer", "Pooling", "Normalize"] or not pooling["pooling_mode_mean_tokens"]:
        sys.exit(f"{directory}: modules {kinds} are not Transformer, mean Pooling, Normalize")


def max_tokens(directory):
    """The sequence length sentence-transformers truncates to (its max_seq_length)."""
    with open(os.path.join(directory, "sentence_bert_config.json")) as f:
        return int(json.load(f)["max_seq_length"])


# Rows of the intermediate layer activated at a time: small enough for the core's own cache, where
# the dozen elementwise passes of erf cost a fraction of what they cost through memory.
GELU_ROWS = 64


def gelu_(h):
    """GELU in place, with erf from Abramowitz and Stegun 7.1.26 evaluated in float32 like the
    rest of the forward pass (absolute error below 1e-6; the embeddings match
    sentence-transformers' to about 1e-7)."""
    f = np.float32
    rows = min(GELU_ROWS, len(h))
    a, t, p = (np.empty((rows, h.shape[1]), dtype=np.float32) for _ in range(3))
    for start in range(0, len(h), rows):
        x = h[start:start + rows]
        a_, t_, p_ = a[:len(x)], t[:len(x)], p[:len(x)]
        np.multiply(x, f(0.7071067811865476), out=a_)
        np.abs(a_, out=a_)
        # erf rounds to 1 in float32 past 4; the clip also keeps exp(-a * a) clear of
        # subnormals, whose arithmetic is many times slower.
        np.minimum(a_, f(4), out=a_)
        np.multiply(a_, f(0.3275911), out=t_)
        t_ += f(1)
        np.reciprocal(t_, out=t_)
        np.multiply(t_, f(1.061405429), out=p_)
        for c in (-1.453152027, 1.421413741, -0.284496736, 0.254829592):
            p_ += f(c)
            p_ *= t_
        np.multiply(a_, a_, out=a_)
        np.negative(a_, out=a_)
        np.exp(a_, out=a_)
        p_ *= a_  # 1 - erf(|x| / sqrt 2)
        # x * Phi(x) = x * (1 + sign(x) * (1 - p)) / 2: x * (1 - p / 2) for x >= 0, x * p / 2 below
        p_ *= f(0.5)
        np.subtract(f(1), p_, out=t_)
        np.copyto(p_, t_, where=x >= 0)
        x *= p_


def layer_norm(x, w, b, eps):
    mu = x.mean(-1, keepdims=True)
    xc = x - mu
    var = (xc * xc).mean(-1, keepdims=True)
    return xc / np.sqrt(var + np.float32(eps)) * w + b


def relative_buckets(length, num_buckets, max_distance=128):
    """MPNet's bucket of each (query position, key position) pair: exact offsets up to a quarter of
    the buckets, logarithmic ones beyond, one half of the buckets per direction; the logarithm in
    float32 as the reference computes it."""
    f = np.float32
    rel = np.arange(length)[None, :] - np.arange(length)[:, None]  # key minus query
    n = -rel
    half = num_buckets // 2
    out = (n < 0).astype(np.int64) * half
    n = np.abs(n)
    exact = half // 2
    # Offsets below `exact` take the exact branch; the log of the others only.
    far = exact + (np.log(np.maximum(n, exact).astype(f) / f(exact))
                   / f(np.log(max_distance / exact)) * f(half - exact)).astype(np.int64)
    return out + np.where(n < exact, n, np.minimum(far, half - 1))


class Encoder:
    """A BERT (all-MiniLM-L6-v2) or MPNet (all-mpnet-base-v2) encoder with mean pooling and
    normalisation, in NumPy. The two differ in their position ids, their token-type row and
    MPNet's relative-position bias on every layer's attention scores."""

    def __init__(self, directory):
        from safetensors.numpy import load_file
        with open(os.path.join(directory, "config.json")) as f:
            cfg = json.load(f)
        self.mpnet = cfg["model_type"] == "mpnet"
        self.heads = cfg["num_attention_heads"]
        self.eps = cfg["layer_norm_eps"]
        w = load_file(os.path.join(directory, "model.safetensors"))
        w = {k.removeprefix("bert.").removeprefix("mpnet."): v for k, v in w.items()}
        self.word = w["embeddings.word_embeddings.weight"]
        self.pos = w["embeddings.position_embeddings.weight"]
        self.dim = self.word.shape[1]
        if self.mpnet:
            # Positions count from the padding id + 1 (RoBERTa's rule); no token types.
            self.first_pos = cfg["pad_token_id"] + 1
            self.tok_type = np.zeros(self.dim, dtype=np.float32)
            self.rel_bias = w["encoder.relative_attention_bias.weight"]  # (buckets, heads)
        else:
            self.first_pos = 0
            self.tok_type = w["embeddings.token_type_embeddings.weight"][0]
            self.rel_bias = None
        self.emb_ln = (w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"])
        if self.mpnet:
            names = dict(q="attention.attn.q", k="attention.attn.k", v="attention.attn.v",
                         out="attention.attn.o", ln1="attention.LayerNorm")
        else:
            names = dict(q="attention.self.query", k="attention.self.key",
                         v="attention.self.value", out="attention.output.dense",
                         ln1="attention.output.LayerNorm")
        self.layers = []
        for i in range(cfg["num_hidden_layers"]):
            p = f"encoder.layer.{i}."

            def lin(name, p=p):  # transposed once, so every product is x @ W
                return (np.ascontiguousarray(w[p + name + ".weight"].T), w[p + name + ".bias"])
            qkv_w = np.concatenate([w[p + names[n] + ".weight"] for n in "qkv"]).T
            qkv_b = np.concatenate([w[p + names[n] + ".bias"] for n in "qkv"])
            self.layers.append(dict(
                qkv=(np.ascontiguousarray(qkv_w), qkv_b), out=lin(names["out"]),
                ln1=(w[p + names["ln1"] + ".weight"], w[p + names["ln1"] + ".bias"]),
                up=lin("intermediate.dense"), down=lin("output.dense"),
                ln2=(w[p + "output.LayerNorm.weight"], w[p + "output.LayerNorm.bias"])))

    def embed(self, ids, mask):
        """Unit-length embeddings of a padded batch: ids and mask are (batch, length) arrays,
        each row's tokens first and its padding after them."""
        b, length = ids.shape
        d = self.dim
        dh = d // self.heads
        x = self.word[ids] + self.pos[self.first_pos:self.first_pos + length] + self.tok_type
        x = layer_norm(x, *self.emb_ln, self.eps).reshape(b * length, d)
        # Padding positions get a large negative score, so softmax gives them no weight.
        bias = np.where(mask[:, None, None, :] > 0, 0.0, -1e9).astype(np.float32)
        if self.rel_bias is not None:
            buckets = relative_buckets(length, len(self.rel_bias))
            bias = bias + self.rel_bias[buckets].transpose(2, 0, 1)[None]
        scale = np.float32(1 / np.sqrt(dh))
        for ly in self.layers:
            qkv = x @ ly["qkv"][0] + ly["qkv"][1]
            q, k, v = (qkv[:, i * d:(i + 1) * d].reshape(b, length, self.heads, dh)
                       .transpose(0, 2, 1, 3) for i in range(3))
            s = (q @ k.transpose(0, 1, 3, 2)) * scale + bias
            s -= s.max(-1, keepdims=True)
            np.exp(s, out=s)
            s /= s.sum(-1, keepdims=True)
            ctx = (s @ v).transpose(0, 2, 1, 3).reshape(b * length, d)
            x = layer_norm(ctx @ ly["out"][0] + ly["out"][1] + x, *ly["ln1"], self.eps)
            h = x @ ly["up"][0] + ly["up"][1]
            gelu_(h)
            x = layer_norm(h @ ly["down"][0] + ly["down"][1] + x, *ly["ln2"], self.eps)
        x = x.reshape(b, length, d)
        m = mask[:, :, None].astype(np.float32)
        pooled = (x * m).sum(1) / np.maximum(m.sum(1), 1e-9)
        return pooled / np.maximum(np.linalg.norm(pooled, axis=1, keepdims=True), 1e-12)


def tokenizer(directory):
    from tokenizers import Tokenizer
    tok = Tokenizer.from_file(os.path.join(directory, "tokenizer.json"))
    tok.no_padding()
    tok.enable_truncation(max_tokens(directory))
    return tok


_worker_model = None


def _worker_init(directory):
    global _worker_model
    from threadpoolctl import threadpool_limits
    threadpool_limits(limits=1)  # one process per core does better than one BLAS over both
    _worker_model = Encoder(directory)


def _worker_embed(batch):
    return _worker_model.embed(*batch)


def batches(encodings):
    """Token ids grouped by length, so that little of each batch is padding. Yields (order,
    (ids, mask)) where order lists the encodings' positions in the batch."""
    lengths = np.array([len(e.ids) for e in encodings])
    order = np.argsort(lengths, kind="stable")
    start = 0
    while start < len(order):
        longest = lengths[order[min(len(order) - 1, start)]]
        stop = start + 1
        while stop < len(order) and (stop - start + 1) * lengths[order[stop]] <= TOKENS_PER_BATCH:
            stop += 1
        longest = lengths[order[stop - 1]]
        ids = np.zeros((stop - start, longest), dtype=np.int64)
        mask = np.zeros((stop - start, longest), dtype=np.int64)
        for row, i in enumerate(order[start:stop]):
            e = encodings[i]
            ids[row, :len(e.ids)] = e.ids
            mask[row, :len(e.ids)] = 1
        yield order[start:stop], (ids, mask)
        start = stop


def usable_cpus():
    """The CPUs this process may run on (its affinity mask)."""
    return len(os.sched_getaffinity(0))


def embed_texts(texts, model, workers=None):
    """Embeddings of `texts` in their order by `model`, float32, one row each, over one process
    per usable CPU."""
    directory = model_dir(model)
    check_pipeline(directory)
    encodings = tokenizer(directory).encode_batch(texts)
    out = np.empty((len(texts), model.dim), dtype=np.float32)
    work = list(batches(encodings))
    workers = workers or usable_cpus()
    done, t0 = 0, time.perf_counter()
    with concurrent.futures.ProcessPoolExecutor(workers, initializer=_worker_init,
                                                initargs=(directory,)) as pool:
        for (order, _), vecs in zip(work, pool.map(_worker_embed, (b for _, b in work))):
            out[order] = vecs
            done += len(order)
            if done * 20 // len(texts) != (done - len(order)) * 20 // len(texts):
                print(f"  embedded {done:,} of {len(texts):,} texts"
                      f" ({time.perf_counter() - t0:.0f} s)", flush=True)
    return out, int(sum(len(e.ids) for e in encodings))


# Ground truth -------------------------------------------------------------------------------


def exact_top(base, queries, k, metric):
    """Exact top-k ids per query, nearest first (ties by ascending id), in float64."""
    b = np.asarray(base, dtype=np.float64)
    q = np.asarray(queries, dtype=np.float64)
    if metric == "cos":
        b = b / np.maximum(np.linalg.norm(b, axis=1, keepdims=True), 1e-300)
        q = q / np.maximum(np.linalg.norm(q, axis=1, keepdims=True), 1e-300)
    b_sq = (b * b).sum(1)
    out = np.empty((len(q), k), dtype=np.int32)
    for s in range(0, len(q), 100):
        qs = q[s:s + 100]
        if metric == "cos":
            d = 1.0 - qs @ b.T
        else:  # squared distance, with the query's own norm kept so that values are true ones
            d = (qs * qs).sum(1)[:, None] - 2.0 * (qs @ b.T) + b_sq[None, :]
        part = np.argpartition(d, k - 1, axis=1)[:, :k]
        for r in range(len(qs)):
            ids = part[r]
            out[s + r] = ids[np.lexsort((ids, d[r, ids]))]
    return out


def model_revision(directory):
    """The hub commit of a downloaded snapshot (its folder's name in huggingface_hub's cache)."""
    return os.path.basename(os.path.normpath(directory))


def make(data_dir, model=None):
    """Makes the model's data set under data_dir unless it is there; returns it."""
    model = model or DEFAULT_MODEL
    have = cached(data_dir, model)
    if have:
        return have
    os.makedirs(data_dir, exist_ok=True)
    rd = paths(data_dir, model)
    t0 = time.perf_counter()
    texts = debian_texts()
    if len(texts) < NUM_BASE + NUM_QUERIES:
        sys.exit(f"only {len(texts)} distinct description texts; {NUM_BASE + NUM_QUERIES} needed")
    pick = np.random.default_rng(common.SEED).permutation(len(texts))[:NUM_BASE + NUM_QUERIES]
    chosen = [texts[i] for i in pick]
    print(f"{len(texts):,} distinct Debian description texts; embedding {len(chosen):,} of them"
          f" with {model.repo} (NumPy, {usable_cpus()} processes)", flush=True)
    t1 = time.perf_counter()
    vecs, tokens = embed_texts(chosen, model)
    embed_s = time.perf_counter() - t1
    queries, base = vecs[:NUM_QUERIES], vecs[NUM_QUERIES:]
    print(f"embedded {len(chosen):,} texts ({tokens:,} tokens) in {embed_s:.0f} s wall", flush=True)
    for metric, path in rd.truth_paths.items():
        np.save(path + ".tmp.npy", exact_top(base, queries, TRUTH_K, metric))
        os.replace(path + ".tmp.npy", path)
    for path, x in ((rd.base_path, base), (rd.queries_path, queries)):
        common.write_fvecs(path + ".tmp", x)
        os.replace(path + ".tmp", path)
    with open(os.path.join(data_dir, f"{model.name}_{NUM_BASE}_texts.txt"), "w") as f:
        f.write("\n".join(chosen) + "\n")  # queries first, then the base, one text a line
    meta = dict(name=model.name, model=model.repo, revision=model_revision(model_dir(model)),
                forward="NumPy", max_tokens=max_tokens(model_dir(model)),
                texts="Debian Translation-en descriptions", distinct_texts=len(texts),
                n=NUM_BASE, queries=NUM_QUERIES, dim=int(base.shape[1]), tokens=tokens,
                embed_wall_s=embed_s, total_wall_s=time.perf_counter() - t0, truth_k=TRUTH_K)
    with open(rd.meta["path"], "w") as f:
        json.dump(meta, f, indent=1)
    print(f"wrote {rd.base_path}, {rd.queries_path} and ground truth in"
          f" {meta['total_wall_s']:.0f} s", flush=True)
    return cached(data_dir, model)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", default=common.DATA_DIR,
                    help="where the data sets are made and kept (default: %(default)s)")
    ap.add_argument("--model", choices=[*MODELS, "all"], default=DEFAULT_MODEL.key,
                    help="which model's data set (default: %(default)s)")
    args = ap.parse_args()
    for model in MODELS.values() if args.model == "all" else [MODELS[args.model]]:
        rd = make(args.data, model)
        print(f"{rd.meta['name']}: n={rd.meta['n']} dim={rd.meta['dim']}"
              f" queries={rd.meta['queries']} truth=top-{rd.meta['truth_k']} eucl+cos; made in"
              f" {rd.meta['total_wall_s']:.0f} s ({rd.meta['embed_wall_s']:.0f} s embedding"
              f" {rd.meta['tokens']:,} tokens) under {args.data}", flush=True)


if __name__ == "__main__":
    main()
