#!/usr/bin/env python3
"""Checks the links of the built documentation site: every link and every image, style sheet
or script a page of the site names inside the site leads to a file that is there (and, with an
anchor, to a page that has the anchor where the page is the guide's). Links off the site
(http:, mailto:, ...) are not followed.

Usage: check_links.py HTML_DIR. Exits 77 (skipped) when the site has not been built:
`cmake --build build --target docs`.
"""
import html.parser
import os
import sys
import urllib.parse


class Page(html.parser.HTMLParser):
    """The links (href, src) and anchors (id, name) of one page."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links = []
        self.anchors = set()

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if value is None:
                continue
            if name in ("href", "src") and tag in ("a", "img", "link", "script", "iframe"):
                self.links.append(value)
            elif name in ("id", "name") and tag != "meta":
                self.anchors.add(value)


def parse(path):
    page = Page()
    with open(path, encoding="utf-8", errors="replace") as f:
        page.feed(f.read())
    return page


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = os.path.realpath(sys.argv[1])
    if not os.path.isfile(os.path.join(root, "index.html")):
        print(f"no site at {root}: build it with the docs target")
        sys.exit(77)
    pages = {}
    for folder, _, files in os.walk(root):
        for name in files:
            if name.endswith(".html"):
                pages[os.path.join(folder, name)] = None
    broken = []
    for path in sorted(pages):
        page = parse(path)
        for link in page.links:
            url = urllib.parse.urlsplit(link)
            if url.scheme or url.netloc or link.startswith("//"):
                continue  # off the site
            if not url.path:
                continue  # an anchor on the page itself: Doxygen and Sphinx make those right
            target = os.path.realpath(
                os.path.join(os.path.dirname(path), urllib.parse.unquote(url.path)))
            if os.path.isdir(target):
                target = os.path.join(target, "index.html")
            where = os.path.relpath(path, root)
            if not (target == root or target.startswith(root + os.sep)):
                broken.append(f"{where}: {link} leads out of the site")
            elif not os.path.isfile(target):
                broken.append(f"{where}: {link} leads nowhere")
            elif url.fragment and target.endswith(".html") and "/api/cpp/" not in target:
                if pages.get(target) is None:
                    pages[target] = parse(target).anchors
                if urllib.parse.unquote(url.fragment) not in pages[target]:
                    broken.append(f"{where}: {link} names an anchor the page lacks")
    for b in broken[:50]:
        print(b)
    if len(broken) > 50:
        print(f"... {len(broken) - 50} more")
    print(f"{len(pages)} pages checked, {len(broken)} broken links")
    sys.exit(1 if broken else 0)


if __name__ == "__main__":
    main()
