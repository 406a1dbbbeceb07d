"""The installed package: built as the library is, exporting only its initialiser, by its authors under its licence;
its examples run."""
import importlib.metadata
import pathlib
import re
import shutil
import subprocess
import sys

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

    from tarvolo import _pvalues, _table

    for module in (_table, _pvalues):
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
