"""`python -m korvale`: the command line."""

import sys

from korvale.cli import main

sys.exit(main())
