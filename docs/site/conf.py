# The documentation site, built by `make docs` into build/docs/html with
# Debian's Sphinx, MyST parser and Furo theme; nothing is fetched at build time.
project = "spatium"
author = "the spatium developers"
copyright = "2026, the spatium developers"

extensions = ["myst_parser"]
source_suffix = {".md": "markdown"}
myst_heading_anchors = 3
exclude_patterns = []
html_theme = "furo"
html_title = "spatium"
# No external resources: the site reads offline.
html_permalinks = True
