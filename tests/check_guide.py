"""Checks that docs/guide.md shows the guide's examples verbatim, and prints the output it shows for one.

Every fenced python or r block of the guide must be one of examples/guide_*.py and guide_*.R,
and every such file must be shown; a text block straight after an example's block is what that
example prints.  With --output EXAMPLE, prints that block (exit 1 if the guide shows none), for
the tests that run the example to compare with.
"""
import pathlib
import re
import sys

top = pathlib.Path(__file__).resolve().parent.parent
guide_path = top / "docs" / "guide.md"


def blocks(text):
    """The guide's fenced blocks in order: (info string, content, whether only blank lines
    separate it from the block before)."""
    found, end = [], 0
    for match in re.finditer(r"^```(\w*)\n(.*?)^```$", text, re.M | re.S):
        found.append((match.group(1), match.group(2), text[end:match.start()].strip() == ""))
        end = match.end()
    return found


def examples_and_outputs(text):
    """Which example each python or r block is, and the output block shown after it, if any."""
    files = {p.read_text(): p.name for p in sorted((top / "examples").glob("guide_*")) if p.suffix in (".py", ".R")}
    shown, outputs, unknown = [], {}, []
    previous = None
    for info, content, adjacent in blocks(text):
        if info in ("python", "r"):
            previous = files.get(content)
            if previous is None:
                unknown.append(content.splitlines()[0] if content else "(empty)")
            else:
                shown.append(previous)
            continue
        if info == "text" and adjacent and previous is not None:
            outputs[previous] = content
        previous = None
    return files, shown, outputs, unknown


def main():
    text = guide_path.read_text()
    files, shown, outputs, unknown = examples_and_outputs(text)
    if len(sys.argv) == 3 and sys.argv[1] == "--output":
        name = pathlib.Path(sys.argv[2]).name
        if name not in outputs:
            sys.exit(f"docs/guide.md shows no output of examples/{name}")
        sys.stdout.write(outputs[name])
        return
    problems = [f"a code block that is no example file: {first!r}" for first in unknown]
    problems += [f"examples/{name} is not shown" for name in sorted(set(files.values()) - set(shown))]
    problems += [f"examples/{name} is shown {shown.count(name)} times"
                 for name in sorted(set(shown)) if shown.count(name) > 1]
    readme_top = (top / "README.md").read_text().splitlines()[:12]
    if not any("docs/guide.md" in line for line in readme_top):
        problems.append("README.md does not link docs/guide.md near its top")
    if problems:
        sys.exit("docs/guide.md: " + "; ".join(problems))
    print(f"ok: docs/guide.md shows examples/{', '.join(shown)} as the tests run them")


if __name__ == "__main__":
    main()
