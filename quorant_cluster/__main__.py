import sys

from quorant_cluster.cli import main

sys.exit(main())
