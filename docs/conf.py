# Sphinx configuration of the documentation site (built by the `docs` target of CMake, which
# copies docs/ into the build tree with the tutorials' figures and sets TDC_DOXYGEN_HTML).
import os

project = "tdc"
author = "the tdc developers"
copyright = "the tdc developers"
extensions = ["myst_parser", "sphinx.ext.autodoc"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
# docs/api holds the reference's tools (Doxyfile, check scripts), not pages. The patterns name its
# files only: Sphinx applies them to html_extra_path too, where api/cpp/ is the Doxygen reference.
exclude_patterns = ["api/*.*", "api/__pycache__", "CMakeLists.txt"]
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]
html_theme = "alabaster"
html_theme_options = {"description": "Driver library for the FPGA time-to-digital converter",
                      "fixed_sidebar": True, "page_width": "1180px", "body_max_width": "none"}
html_title = "tdc documentation"
# The C++/C reference made by Doxygen, copied as it is under api/cpp/ (by the docs target).
html_extra_path = ["_extra"] if os.path.isdir(os.path.join(os.path.dirname(__file__), "_extra")) \
    else []
exclude_patterns.append("_extra")
autodoc_default_options = {"members": True, "show-inheritance": True,
                           "member-order": "bysource"}
autodoc_typehints = "none"
nitpicky = False


# The package's docstrings are plain text, written like the headers' comments: an indented
# block after a blank line is code, and lines indented under a "name: text" line continue it.
# They are turned into the reST that says so, for autodoc only (the docstrings stay as they are).
def _plain_docstring(app, what, name, obj, options, lines):
    out = []
    in_code = False
    for i, line in enumerate(lines):
        indented = line.startswith(" ") and line.strip() != ""
        blank = line.strip() == ""
        prev = out[-1] if out else ""
        if in_code:
            if indented or blank:
                out.append(line)
                continue
            in_code = False
            if out and out[-1].strip():
                out.append("")
        if indented and prev.strip() == "":
            # A block of code: a literal block.
            if not (len(out) >= 2 and out[-2].rstrip().endswith("::")):
                out[-1:] = ["", "::", ""] if out else ["::", ""]
            in_code = True
            out.append(line)
            continue
        if indented and prev.strip():
            out.append(line.strip())  # continues the line above
            continue
        if not blank and i > 0 and lines[i - 1].startswith(" ") and prev.strip():
            out.append("")  # a new item after an indented continuation
        out.append(line)
    lines[:] = out


def setup(app):
    app.connect("autodoc-process-docstring", _plain_docstring)
