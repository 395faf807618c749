"""Shards of a quorant index served by Ray actors or in the calling process, with answers merged
exactly as one index gives them. Splitting, training and in-process serving need only quorant
and NumPy; Ray serving and filing need the `cluster` extra (Ray)."""
from quorant_cluster.client import (ClusterUnavailableError, ShardedIndex,
                                    ShardPlacementError, connect)
from quorant_cluster.codes import encode_shards
from quorant_cluster.files import ShardFileError
from quorant_cluster.inprocess import InProcessIndex
from quorant_cluster.manifest import Manifest, ManifestError
from quorant_cluster.order import order_shards
from quorant_cluster.split import split_fvecs
from quorant_cluster.train import nearest_centroids, train_shards

__all__ = [
    "ClusterUnavailableError",
    "InProcessIndex",
    "Manifest",
    "ManifestError",
    "ShardFileError",
    "ShardPlacementError",
    "ShardedIndex",
    "connect",
    "encode_shards",
    "nearest_centroids",
    "order_shards",
    "split_fvecs",
    "train_shards",
]
