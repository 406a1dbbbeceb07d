"""Builds tarvolo._core from the library's and the C++ layer's own sources and the binding."""
import pathlib
import re

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

here = pathlib.Path(__file__).resolve().parent
# The library's sources (src/, include/), the C++ layer's (cxx/) and the top-level
# CMakeLists.txt, which gives the version: in the source tree, links to its top; in an
# sdist, copies of them, so that it builds on its own.
native = here / "native"
in_source_tree = (native / "src").is_symlink()


def project_version():
    """The version that the top-level CMakeLists.txt gives the project."""
    text = (native / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*tarvolo\s+VERSION\s+(\d+\.\d+\.\d+)", text)
    if not match:
        raise RuntimeError(f"no project(tarvolo VERSION x.y.z) in {native / 'CMakeLists.txt'}")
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

        module_dir = (native / "src").resolve()

        def compile_with_source_flags(obj, src, ext, cc_args, extra_postargs, pp_opts):
            path = pathlib.Path(src).resolve()
            extra = list(extra_postargs)
            if path.parent == module_dir:
                extra += module_sources.get(path.name, [])
            compile_one(obj, src, ext, cc_args, extra, pp_opts)

        self.compiler._compile = compile_with_source_flags
        super().build_extensions()


sources = ([str(here / "ext" / "core.cpp")]
           + [str(native / "src" / name) for name in module_sources]
           + sorted(str(p) for p in (native / "cxx" / "src").glob("*.cpp")))
depends = [str(here / "ext" / "core.map")] + sorted(
    str(p) for pattern in ["src/*.h", "src/*.inc", "include/*.h", "cxx/src/*.h",
                           "cxx/include/tarvolo/*.hpp", "CMakeLists.txt"]
    for p in native.glob(pattern))

extension = Pybind11Extension(
    "tarvolo._core",
    sources=sources,
    depends=depends,
    include_dirs=[str(native / "include"), str(native / "src"), str(native / "cxx" / "include"),
                  str(native / "cxx" / "src")],
    define_macros=[("TARVOLO_VERSION_STRING", f'"{version}"')],
    extra_compile_args=common_flags,
    extra_link_args=["-pthread", f"-Wl,--version-script={here / 'ext' / 'core.map'}"],
    cxx_std=17,
)

# Every source again when one has changed, on every core.
ParallelCompile("TARVOLO_BUILD_JOBS").install()

# In the source tree the build's files go under its build/, beside the others; an sdist
# builds where pip builds it.
options = {}
if in_source_tree:
    build_base = (native / "CMakeLists.txt").resolve().parent / "build" / "python"
    build_base.mkdir(parents=True, exist_ok=True)
    options = {"build": {"build_base": str(build_base)}, "egg_info": {"egg_base": str(build_base)}}

setup(
    version=version,
    ext_modules=[extension],
    cmdclass={"build_ext": BuildExt},
    options=options,
    zip_safe=False,
)
