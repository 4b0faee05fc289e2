#!/usr/bin/env python3
"""The measuring half of run.sh (the korrinbench package beside this file)."""
import sys

from korrinbench.cli import main

if __name__ == '__main__':
    sys.exit(main())
