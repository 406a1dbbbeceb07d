"""Checks that the README's snippets are the examples and commands that the tests run."""
import pathlib
import sys

top = pathlib.Path(__file__).resolve().parent.parent
readme = (top / "README.md").read_text()
missing = []
for example in ["small_table.c", "small_table.cpp", "table_from_items.cpp", "CMakeLists.txt", "small_table.py",
                "small_table_package.py", "small_table.R", "table_from_items.R", "load_by_name.c",
                "meet_package.py", "pvalues_package.py"]:
    if (top / "examples" / example).read_text() not in readme:
        missing.append(f"examples/{example}")
for command in ["cc small_table.c $(pkg-config --cflags --libs tarvolo) -o small_table",
                "x86_64-w64-mingw32-gcc small_table.c $(pkg-config --cflags --libs tarvolo) -o small_table.exe",
                "find_package(tarvolo 1.0 CONFIG REQUIRED)"]:
    if command not in readme:
        missing.append(command)
if missing:
    sys.exit("README.md does not show, as the tests run them: " + ", ".join(missing))
print("ok: the README shows the examples and commands that the tests run")
