"""python3 -m ocean_retrieval.granule ARGS: the granule command."""

import sys

from .cli import main

sys.exit(main())
