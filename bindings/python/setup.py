"""Builds tarvolo._core from the library's and the C++ layer's own sources and the binding."""
import pathlib
import re

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

here = pathlib.Path(__file__).resolve().parent
top = here.parent.parent


def project_version():
    """The version that the top-level CMakeLists.txt gives the project."""
    text = (top / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*tarvolo\s+VERSION\s+(\d+\.\d+\.\d+)", text)
    if not match:
        raise RuntimeError(f"no project(tarvolo VERSION x.y.z) in {top / 'CMakeLists.txt'}")
    return match.group(1)


version = project_version()

# Every double operation one binary64 operation in source order: no fused
# multiply-adds, no fast-math, nothing beyond the x86-64 baseline (SSE2);
# the module picks its AVX kernel at run time by itself.  Hidden
# visibility keeps the module's routines inside the extension, so that no
# other library's cumsum or sum can stand in for them.
common_flags = ["-O3", "-ffp-contract=off", "-fno-fast-math", "-fvisibility=hidden"]

# The module's sources are built as CMake builds the library: without
# exceptions or run-time type information, and the walk without SLP
# vectorisation, which only adds moves to its scalar state.
module_sources = {"arrays.cpp": ["-fno-exceptions", "-fno-rtti"],
                  "prodsum.cpp": ["-fno-exceptions", "-fno-rtti", "-fno-tree-slp-vectorize"]}


class BuildExt(build_ext):
    """build_ext with the module's own flags for the module's own sources."""

    def build_extensions(self):
        compile_one = self.compiler._compile

        def compile_with_source_flags(obj, src, ext, cc_args, extra_postargs, pp_opts):
            path = pathlib.Path(src).resolve()
            extra = list(extra_postargs)
            if path.parent == top / "src":
                extra += module_sources.get(path.name, [])
            compile_one(obj, src, ext, cc_args, extra, pp_opts)

        self.compiler._compile = compile_with_source_flags
        super().build_extensions()


sources = ([str(here / "ext" / "core.cpp")]
           + [str(top / "src" / name) for name in module_sources]
           + sorted(str(p) for p in (top / "cxx" / "src").glob("*.cpp")))
depends = [str(here / "ext" / "core.map")] + sorted(
    str(p) for pattern in ["src/*.h", "src/*.inc", "include/*.h", "cxx/src/*.h",
                           "cxx/include/tarvolo/*.hpp", "CMakeLists.txt"]
    for p in top.glob(pattern))

extension = Pybind11Extension(
    "tarvolo._core",
    sources=sources,
    depends=depends,
    include_dirs=[str(top / "include"), str(top / "src"), str(top / "cxx" / "include"),
                  str(top / "cxx" / "src")],
    define_macros=[("TARVOLO_VERSION_STRING", f'"{version}"')],
    extra_compile_args=common_flags,
    extra_link_args=["-pthread", f"-Wl,--version-script={here / 'ext' / 'core.map'}"],
    cxx_std=17,
)

# Every source again when one has changed, on every core.
build_base = top / "build" / "python"
build_base.mkdir(parents=True, exist_ok=True)
ParallelCompile("TARVOLO_BUILD_JOBS").install()

setup(
    version=version,
    ext_modules=[extension],
    cmdclass={"build_ext": BuildExt},
    # The build's files go under the source tree's build/, beside the others.
    options={"build": {"build_base": str(build_base)}, "egg_info": {"egg_base": str(build_base)}},
    zip_safe=False,
)
