"""The installed package: built as the library is, from sources.txt, exporting only its initialiser, by its authors
under its licence; its sdist carries every source; its examples run."""
import importlib.metadata
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tarfile

import pytest

import tarvolo
from tarvolo import _core

TOP = pathlib.Path(__file__).resolve().parents[3]
EXTENSION = pathlib.Path(_core.__file__)


@pytest.mark.skipif(shutil.which("objdump") is None, reason="needs binutils' objdump")
def test_no_fused_multiply_adds_and_only_the_initialiser_exported():
    code = subprocess.run(["objdump", "-d", "--no-show-raw-insn", str(EXTENSION)], check=True,
                          capture_output=True, text=True).stdout
    fused = re.findall(r"\bv?f(n)?m(add|sub)\w*", code)
    assert fused == []
    symbols = subprocess.run(["objdump", "-T", str(EXTENSION)], check=True, capture_output=True,
                             text=True).stdout
    defined = [line.split()[-1] for line in symbols.splitlines()
               if re.search(r"\s\.text\s|\s\.data\s|\s\.bss\s|\s\.rodata\s", line)]
    assert defined == ["PyInit__core"]


def sources_txt():
    """sources.txt's flags of every source, and each source's path with its own flags."""
    common, sources = [], []
    for line in (TOP / "sources.txt").read_text().splitlines():
        if re.match(r"[a-z]", line):
            kind, *words = shlex.split(line)
            if kind == "common":
                common = words
            else:
                sources.append((words[0], words[1:]))
    return common, sources


def test_each_object_is_compiled_with_the_flags_of_sources_txt():
    # The build in the source tree leaves each object's command beside it.
    common, sources = sources_txt()
    [objects] = (TOP / "build" / "python").glob(f"temp.*-{sys.implementation.cache_tag}/objects")
    compiler = shlex.split((objects / "src" / "prodsum.command").read_text())[0]
    gcc = "__clang__" not in subprocess.run([compiler, "-dM", "-E", "-x", "c++", "/dev/null"],
                                            capture_output=True, text=True, check=True).stdout
    binding = ("ext/core.cpp", TOP / "bindings" / "python" / "ext" / "core.cpp", [])
    for path, source, own in [(path, TOP / path, own) for path, own in sources] + [binding]:
        command = shlex.split((objects / path).with_suffix(".command").read_text())
        assert command[command.index("-c") + 1] == str(source)
        wanted = common + [f[4:] for f in own if f.startswith("gcc:") and gcc] + [f for f in own if ":" not in f]
        assert all(flag in command for flag in wanted), (path, wanted, command)
        assert not any("fast-math" in f and f != "-fno-fast-math" or f.startswith("-march") for f in command)


def test_the_sdist_carries_sources_txt_and_every_source_it_lists(tmp_path):
    subprocess.run([sys.executable, "setup.py", "-q", "sdist", "-d", str(tmp_path)], check=True,
                   capture_output=True, cwd=TOP / "bindings" / "python")
    [sdist] = tmp_path.glob("tarvolo-*.tar.gz")
    with tarfile.open(sdist) as tar:
        members = {m.name.split("/", 1)[1]: m for m in tar.getmembers() if "/" in m.name}
        assert not [name for name, m in members.items() if m.issym() or m.islnk()]
        _, sources = sources_txt()
        for name in ["sources.txt", "CMakeLists.txt"] + [path for path, _ in sources]:
            copy = tar.extractfile(members[f"native/{name}"])
            assert copy is not None and copy.read() == (TOP / name).read_bytes(), name
        assert "ext/core.cpp" in members and "ext/core.map" in members


def test_the_package_ships_its_types():
    package = pathlib.Path(tarvolo.__file__).parent
    assert (package / "py.typed").exists() and (package / "_core.pyi").exists()


def test_the_distribution_names_its_authors_and_the_mit_licence_and_carries_its_text():
    dist = importlib.metadata.distribution("tarvolo")
    assert dist.metadata["Author"] == "The tarvolo developers"
    assert dist.metadata["License"] == "MIT"
    assert "License :: OSI Approved :: MIT License" in dist.metadata.get_all("Classifier")
    shipped = [f for f in dist.files if f.name == "LICENSE" and f.parent.name.endswith(".dist-info")]
    assert len(shipped) == 1
    assert shipped[0].read_text() == (TOP / "LICENSE").read_text()


def test_the_docstring_examples():
    import doctest

    from tarvolo import _distribution, _pvalues, _scores, _table

    for module in (_table, _pvalues, _scores, _distribution):
        failed, tried = doctest.testmod(module)
        assert failed == 0 and tried > 0, module.__name__


def test_the_readme_example_runs():
    out = subprocess.run([sys.executable, str(TOP / "examples" / "small_table_package.py")],
                         check=True, capture_output=True, text=True).stdout
    assert out == "tarvolo.prodsum: 0.1875\n"


def test_the_readme_meet_example_runs():
    out = subprocess.run([sys.executable, str(TOP / "examples" / "meet_package.py")],
                         check=True, capture_output=True, text=True).stdout
    meet, walk = re.fullmatch(r"meet: (\S+), walk: (\S+)\n", out).groups()
    assert float(meet) == float(walk) > 0


def test_the_readme_pvalues_example_runs():
    out = subprocess.run([sys.executable, str(TOP / "examples" / "pvalues_package.py")],
                         check=True, capture_output=True, text=True).stdout
    assert out == "p-values 0.0577, 0.1316, 0.0207; combined 0.002867\n"
