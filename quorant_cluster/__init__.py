"""Shards of a quorant index served by Ray actors, with answers merged exactly as one index
gives them. Splitting and training need only quorant and NumPy; serving needs the `cluster`
extra (Ray)."""
from quorant_cluster.client import (ClusterUnavailableError, ShardedIndex,
                                    ShardPlacementError, connect)
from quorant_cluster.files import ShardFileError
from quorant_cluster.manifest import Manifest, ManifestError
from quorant_cluster.split import split_fvecs
from quorant_cluster.train import nearest_centroids, train_shards

__all__ = [
    "ClusterUnavailableError",
    "Manifest",
    "ManifestError",
    "ShardFileError",
    "ShardPlacementError",
    "ShardedIndex",
    "connect",
    "nearest_centroids",
    "split_fvecs",
    "train_shards",
]
