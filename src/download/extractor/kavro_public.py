"""Resolves a public page or a streaming manifest with the engine's generic extractor only.

Reads {"url": ...} on standard input and writes one JSON reply on standard output.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kavro_extractor_common  # noqa: E402

if __name__ == "__main__":
    sys.exit(kavro_extractor_common.main(public=True))
