"""The package's types: Debian's mypy finds no error in the installed package, and catches a caller's misspelt option."""
import pathlib
import subprocess
import sys
import textwrap

import tarvolo
from conftest import TOP

# Lines marked "wrong" are those a type checker must flag, and only those.
CALLER = textwrap.dedent("""
    import numpy as np
    import tarvolo

    table = tarvolo.LevelTable([[3, 2], [2, 1]], [[0.5, 0.5], [0.5, 0.5]])
    one: float = table.prodsum(3.0, method="meet", threads=2, progress=True, comparison="single")
    many = tarvolo.prodsum([[3, 2]], [np.array([0.5, 0.5])], [1.0, 2.0], method="walk", memory_limit=None, comparison="single")
    table.prodsum(3.0, method="mete", comparison="single")  # wrong
    tarvolo.prodsum([[3, 2]], [[0.5, 0.5]], 1.0, method="mete", comparison="single")  # wrong
    tarvolo.prodsum([[3, 2]], [[0.5, 0.5]], 1.0, thread=2, method="walk", comparison="single")  # wrong
    tarvolo.prodsum([[3, 2]], [[0.5, 0.5]], 1.0, 2, method="walk", comparison="single")  # wrong
    table.prodsum(3.0, threads="4", method="walk", comparison="single")  # wrong
    warning: type[UserWarning] = tarvolo.PrecisionWarning
    lower: float = table.prodsum(3.0, method="meet", tail="lower", comparison="exact")
    table.prodsum(3.0, method="meet", tail="lowr", comparison="single")  # wrong
    tarvolo.prodsum([[3, 2]], [[0.5, 0.5]], 1.0, comparison="double")  # wrong
    level = tarvolo.pvalue_level([0.25, 0.5, 0.25], alternative="greater")
    pvalues: np.ndarray = level.pvalues
    tarvolo.pvalue_level([0.25, 0.5, 0.25], alternative="two_sided")  # wrong
    statistic, pvalue = tarvolo.combine_pvalues([0.25, 0.75], [level, level], threads=2)
    exact: bool = tarvolo.combine_pvalues([0.25], [level]).exact
    weighted: float = tarvolo.combine_pvalues([0.25], [level], method="stouffer", weights=[2.0]).pvalue
    tarvolo.combine_pvalues([0.25], [level], method="stoufer")  # wrong
    merged: float = table.prodsum(3.0, method="merge", memory_limit=1 << 20, comparison="single")
    chosen: str = table.chosen_method([3.0, 4.0], tail="lower", comparison="exact")
    table.prodsum(3.0, method="automatic", comparison="single")  # wrong
    products, weights = table.distribution(threads=1)
    sorted_products: np.ndarray = table.distribution().products
    bounds = table.prodsum_bounds([3.0, 4.0], rtol=1e-3, tail="lower", comparison="exact")
    low, high, converged = bounds
    table.prodsum_bounds(3.0, rtol="tight", comparison="single")  # wrong
    table.distribution(3.0)  # wrong
    convergence: type[UserWarning] = tarvolo.ConvergenceWarning
    scores = tarvolo.ScoreTable([[0, 1]] * 3, [np.array([0.5, 0.5])] * 3)
    tail: float = scores.prodsum(2.0, method="merge", tail="upper", atol=0.0, log=True, threads=2)
    tails: np.ndarray = scores.distribution(log=True).weights
    scores.prodsum(2.0, method="merge", tail="uper")  # wrong
    scores.prodsum(2.0, method="merge", tail="upper", log="yes")  # wrong
    bracketed: type[UserWarning] = tarvolo.BoundsWarning
""")


def test_mypy_finds_no_error_in_the_package_and_flags_misspelt_options(tmp_path):
    caller = tmp_path / "caller.py"
    caller.write_text(CALLER)
    package = pathlib.Path(tarvolo.__file__).parent
    run = subprocess.run([sys.executable, "-m", "mypy", "--config-file",
                          str(TOP / "bindings" / "python" / "pyproject.toml"), "--cache-dir",
                          str(TOP / "build" / "mypy"), str(package), caller.name],
                         capture_output=True, text=True, cwd=tmp_path)
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    assert all(line.startswith("caller.py:") for line in errors), run.stdout
    wrong = [n for n, line in enumerate(CALLER.splitlines(), 1) if line.endswith("# wrong")]
    assert sorted({int(line.split(":")[1]) for line in errors}) == wrong, run.stdout


def test_the_names_that_types_spell_are_the_layers():
    # Calls check names against the layer's; the Literals say them to type checkers, which
    # cannot read the extension, and must be the same names in the same order.
    from typing import get_args

    from tarvolo import _core, _options
    for typed, enum in ((_options.Method, _core.Method), (_options.Tail, _core.Tail),
                        (_options.Comparison, _core.Comparison)):
        assert get_args(typed) == tuple(enum.__members__)
    assert set(_core.METHODS_WITH_MEMORY) <= set(_core.Method.__members__)
    # And so do the extension's type stubs, class by class.
    import re
    stub = (pathlib.Path(tarvolo.__file__).parent / "_core.pyi").read_text()
    for enum in (_core.Method, _core.Tail, _core.Comparison):
        body = re.search(rf"^class {enum.__name__}:\n((?:    .*\n)+)", stub, re.M).group(1)
        assert re.findall(rf"^    (\w+): ClassVar\[{enum.__name__}\]$", body, re.M) == list(enum.__members__)
