"""Builds tarvolo._core from the sources that sources.txt lists, each with its flags, and the binding, object by object."""
import concurrent.futures
import os
import pathlib
import re
import shlex
import shutil
import subprocess

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

here = pathlib.Path(__file__).resolve().parent


def find_native():
    """Where sources.txt and the sources it lists are, and whether that is the source tree.

    An sdist carries copies of them in native/; in the source tree they are
    at its top, two directories up.
    """
    if (here / "native" / "sources.txt").is_file():
        return here / "native", False
    top = here.parents[1]
    if (top / "sources.txt").is_file() and (top / "bindings" / "python").resolve() == here:
        return top, True
    raise RuntimeError(f"no sources.txt in {here / 'native'} (an sdist) nor in {top} (the source tree)")


native, in_source_tree = find_native()


def project_version():
    """The version that the top-level CMakeLists.txt gives the project."""
    text = (native / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*tarvolo\s+VERSION\s+(\d+\.\d+\.\d+)", text)
    if not match:
        raise RuntimeError(f"no project(tarvolo VERSION x.y.z) in {native / 'CMakeLists.txt'}")
    return match.group(1)


def read_sources():
    """sources.txt's flags of every source, and its sources with their own flags, as CMake reads them.

    Lines that start with a lowercase letter count: "common FLAG..." or
    "module|layer PATH [FLAG...]"; a flag written gcc:FLAG is for GCC only.
    """
    common, sources = None, []
    for line in (native / "sources.txt").read_text().splitlines():
        if not re.match(r"[a-z]", line):
            continue
        kind, *words = shlex.split(line)
        if kind == "common":
            common = words
        elif kind in ("module", "layer") and words:
            sources.append((words[0], words[1:]))
        else:
            raise RuntimeError(f"sources.txt: a line that is neither common, module nor layer: {line!r}")
    if common is None:
        raise RuntimeError("sources.txt: no common line")
    return common, sources


common_flags, listed_sources = read_sources()
version = project_version()

# The binding and every listed source, each with the flags of its own
# line; the common ones, and the optimisation of CMake's Release builds,
# apply to all.
binding = here / "ext" / "core.cpp"
source_flags = {str(binding): []}
source_flags.update({str(native / path): flags for path, flags in listed_sources})


def is_gcc(command):
    """Whether the compiler that `command` runs is GCC, as CMake's GNU compiler id tells it (Clang
    defines __GNUC__ too, and __clang__ besides)."""
    launchers = ("ccache", "sccache", "distcc")
    driver = list(command[:2] if pathlib.Path(command[0]).name in launchers else command[:1])
    try:
        macros = subprocess.run(driver + ["-dM", "-E", "-x", "c++", os.devnull], check=True,
                                capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return False
    return "#define __GNUC__ " in macros and "#define __clang__ " not in macros


def depfile_inputs(path):
    """The files that a -MMD depfile names as its object's inputs."""
    text = path.read_text().replace("\\\n", " ").replace("\\ ", "\0")
    _, _, inputs = text.partition(": ")
    return [word.replace("\0", " ") for word in inputs.split()]


class BuildExt(build_ext):
    """build_ext that compiles each source to an object of its own in build_temp, with its flags
    from sources.txt and a depfile, and again only when the object is older than a file it was
    compiled from or its command has changed; then links where an object is newer than the
    extension."""

    def build_extension(self, ext):
        compiler = self.compiler
        gcc = is_gcc(compiler.compiler_so)
        include_dirs = list(compiler.include_dirs) + list(ext.include_dirs)
        preprocessor = [f"-D{name}" if value is None else f"-D{name}={value}"
                        for name, value in ext.define_macros] + [f"-I{d}" for d in include_dirs]
        objects_dir = pathlib.Path(self.build_temp) / "objects"
        jobs = []
        for source in ext.sources:
            own = [flag[4:] if flag.startswith("gcc:") else flag for flag in source_flags[source]
                   if gcc or not flag.startswith("gcc:")]
            relative = pathlib.Path(source).relative_to(here if source == str(binding) else native)
            obj = objects_dir / relative.with_suffix(".o")
            command = (list(compiler.compiler_so) + ["-c", source, "-o", str(obj)] + preprocessor
                       + list(ext.extra_compile_args) + own)
            jobs.append((obj, command))
        workers = int(os.environ.get("TARVOLO_BUILD_JOBS", 0)) or os.cpu_count() or 1
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            compiled = list(pool.map(lambda job: self._compile_one(*job), jobs))
        objects = [str(obj) for obj, _ in jobs]

        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        link_inputs = objects + list(ext.depends)
        if (not self.force and not any(compiled) and target.exists()
                and all(os.path.getmtime(f) <= target.stat().st_mtime for f in link_inputs)):
            return
        target.parent.mkdir(parents=True, exist_ok=True)
        compiler.link_shared_object(objects, str(target), libraries=self.get_libraries(ext),
                                    library_dirs=ext.library_dirs,
                                    runtime_library_dirs=ext.runtime_library_dirs,
                                    extra_postargs=ext.extra_link_args,
                                    export_symbols=self.get_export_symbols(ext), debug=self.debug,
                                    build_temp=self.build_temp, target_lang="c++")

    def _compile_one(self, obj, command):
        """Compiles one object unless it is current; whether it compiled."""
        depfile, stamp = obj.with_suffix(".d"), obj.with_suffix(".command")
        line = shlex.join(command)
        if not self.force and obj.exists() and depfile.exists() and stamp.exists():
            if stamp.read_text() == line:
                built = obj.stat().st_mtime
                try:
                    if all(os.path.getmtime(f) <= built for f in depfile_inputs(depfile)):
                        return False
                except OSError:  # an input that is gone: compile again
                    pass
        obj.parent.mkdir(parents=True, exist_ok=True)
        stamp.unlink(missing_ok=True)
        self.compiler.spawn(command + ["-MMD", "-MF", str(depfile)])
        stamp.write_text(line)
        return True

    def get_source_files(self):
        # Those that the sdist carries as package files; the native ones it copies itself.
        return [str(binding.relative_to(here))]


def native_files():
    """What an sdist needs of the source tree: sources.txt, the CMakeLists.txt that gives the
    version, the listed sources, and every header beside them and in the public include
    directories."""
    files = {"sources.txt", "CMakeLists.txt"} | {path for path, _ in listed_sources}
    directories = {pathlib.PurePosixPath(path).parent for path, _ in listed_sources}
    for root in directories | {pathlib.PurePosixPath("include"), pathlib.PurePosixPath("cxx/include")}:
        for pattern in ("*.h", "*.hpp", "*.inc"):
            files |= {str(p.relative_to(native)) for p in (native / root).rglob(pattern)}
    return sorted(files)


class Sdist(sdist):
    """sdist that carries copies of the native files in native/, where setup.py finds them."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        for name in native_files():
            copy = pathlib.Path(base_dir) / "native" / name
            copy.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(native / name, copy)


extension = Pybind11Extension(
    "tarvolo._core",
    sources=list(source_flags),
    depends=[str(here / "ext" / "core.map")],
    include_dirs=[str(native / "include"), str(native / "cxx" / "include"), str(native / "cxx" / "src")],
    define_macros=[("TARVOLO_VERSION_STRING", f'"{version}"')],
    extra_compile_args=common_flags + ["-O3"],
    extra_link_args=["-pthread", f"-Wl,--version-script={here / 'ext' / 'core.map'}"],
    cxx_std=17,
)

# In the source tree the build's files go under its build/, beside the others, where they stay
# from one build to the next; an sdist builds where pip builds it.
options = {}
if in_source_tree:
    build_base = native / "build" / "python"
    build_base.mkdir(parents=True, exist_ok=True)
    options = {"build": {"build_base": str(build_base)}, "egg_info": {"egg_base": str(build_base)}}

setup(
    version=version,
    ext_modules=[extension],
    cmdclass={"build_ext": BuildExt, "sdist": Sdist},
    options=options,
    zip_safe=False,
)
