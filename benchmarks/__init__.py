"""quorant's benchmarks, each run as a module from the checkout's root after `make bench-setup`:
`python -m benchmarks.report` (everything, side by side with the peers), and alone
`benchmarks.bench_search`, `bench_batch`, `bench_train`, `bench_gather`, `bench_files`,
`bench_convert`, `bench_cluster`, `bench_pipeline` (the shard pipeline at 10M) and `real_data`
(the real embeddings). Every one takes --help."""
