"""``python -m morvantic``: the same program as the ``morvantic`` command."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
