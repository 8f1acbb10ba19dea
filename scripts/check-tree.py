#!/usr/bin/env python3
"""Refuses what makes the tree lie about where things are.

Prints each refusal and a count per rule, and exits 1 when there is one:
- re-export: a namespace-scope `using` in a header of src/<m>/ that names another module's
  namespace (`using device::Serial;`, `using Clock = core::Clock;`, `using namespace adb;`):
  callers name the other module themselves;
- basename: two headers of src/ with one file name, which a reader cannot tell apart by name;
- unpaired: a .cpp of src/ without a header of its name beside it (the few program entries and
  generated-code hosts of UNPAIRED_SOURCES excepted);
- stray test: a test source under tests/<m>/<folder>/ that includes no header of
  src/<m>/<folder>/, itself, through the test helpers it includes or through the test tools it
  runs, so it tests something that lives elsewhere (tests mirror src folder by folder; the
  desktop program's tests run its executable instead; a test helper's source, beside the header
  of its name, tests nothing itself);
- test include: an include of a test helper written like a src/ path ("core/async/support.hpp"
  for tests/core/async/support.hpp): such helpers are included as "tests/..." paths;
- raw open: a call of the system's open, openat, creat or fopen in src/ outside src/core/fs:
  files are opened through core/fs's openers, which refuse a path that cannot name a file.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
TESTS = ROOT / "tests"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
EXECUTABLE = re.compile(r"add_executable\(\s*([\w.-]+)\s+([^)$]*)\)")

# Sources that stand without a header of their name: a program's entry point.
UNPAIRED_SOURCES = {
    "src/app/main.cpp",
}
# Folders of tests/ that hold no module's tests: the shared test helpers, the test peers, the
# tools tests run and the check of the packaged tools.
NOT_MODULE_TESTS = {"support", "peers", "tools", "vendor"}
# Modules whose tests run the built program itself rather than include its code.
PROGRAM_TESTS = {"app"}


def modules() -> set[str]:
    return {path.name for path in SRC.iterdir() if path.is_dir()}


def code_of(text: str) -> str:
    """The text with comments, string and character literals blanked, lines kept."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"'
                         r"|'(?:\\.|[^'\\\n])*'", re.DOTALL)
    return pattern.sub(lambda match: re.sub(r"[^\n]", " ", match.group(0)), text)


# `using other::Name;`, `using namespace other;` and `using Alias = other::Name;`; an alias of a
# template instantiated here (`using Slot = shell::SetOnce<Endpoint>;`) is a type of this module's.
USING = re.compile(r"using\s+(?:namespace\s+|[A-Za-z_]\w*\s*=\s*(?:typename\s+)?)?"
                   r"(?:::)?(?:kavro::)?([a-z_]\w*)::[\w:]*\s*;")


def re_exports(known: set[str]) -> list[str]:
    refused = []
    for path in sorted(SRC.rglob("*.hpp")):
        owner = path.relative_to(SRC).parts[0]
        code = code_of(path.read_text(errors="replace"))
        # Which braces are namespaces: a `using` counts only where every open brace is one.
        scopes: list[bool] = []
        for token in re.finditer(r"\bnamespace\b[\w:\s]*\{|[{}]|\busing\b[^;{}]*;", code):
            text = token.group(0)
            if text.startswith("namespace"):
                scopes.append(True)
            elif text == "{":
                scopes.append(False)
            elif text == "}":
                if scopes:
                    scopes.pop()
            elif all(scopes):
                match = USING.match(text)
                if match and match.group(1) in known and match.group(1) != owner:
                    line = code.count("\n", 0, token.start()) + 1
                    statement = " ".join(text.split())
                    refused.append(f"{path.relative_to(ROOT)}:{line}: re-exports "
                                   f"{match.group(1)} ({statement})")
    return refused


def shared_basenames() -> list[str]:
    by_name: dict[str, list[pathlib.Path]] = {}
    for path in sorted(SRC.rglob("*.hpp")):
        by_name.setdefault(path.name, []).append(path.relative_to(ROOT))
    return [f"{name}: " + ", ".join(str(path) for path in paths)
            for name, paths in sorted(by_name.items()) if len(paths) > 1]


def unpaired_sources() -> list[str]:
    refused = []
    for path in sorted(SRC.rglob("*.cpp")):
        relative = str(path.relative_to(ROOT))
        if relative not in UNPAIRED_SOURCES and not path.with_suffix(".hpp").exists():
            refused.append(f"{relative}: no {path.with_suffix('.hpp').name} beside it")
    return refused


def test_tools() -> dict[str, list[pathlib.Path]]:
    """The executables built from a tools/ folder of tests/ by name, with their sources: a test
    that runs one (kavro-invoke, host_signaling_run) reaches its code through it."""
    tools = {}
    for listing in sorted(TESTS.rglob("CMakeLists.txt")):
        for name, sources in EXECUTABLE.findall(listing.read_text(errors="replace")):
            files = [listing.parent / source for source in sources.split()]
            if files and all(file.is_file() and "tools" in file.relative_to(TESTS).parts
                             for file in files):
                tools[name] = files
    return tools


def included_names(path: pathlib.Path, seen: set[pathlib.Path],
                   tools: dict[str, list[pathlib.Path]]) -> set[str]:
    """What a test file includes, with what the test helpers it includes and the test tools it
    names as a program to run (`binary_dir() / "tests/host/host_signaling_run"`) include in
    turn."""
    names = set()
    text = path.read_text(errors="replace")
    reached = []
    for name in INCLUDE.findall(text):
        names.add(name)
        reached += [ROOT / name, TESTS / name, path.parent / name]
    for tool, sources in tools.items():
        if re.search(r'["/]' + re.escape(tool) + '"', text):
            reached += sources
    for helper in reached:
        if helper.is_file() and helper.is_relative_to(TESTS) and helper not in seen:
            seen.add(helper)
            names |= included_names(helper, seen, tools)
    return names


def code_folder(test: pathlib.Path) -> str:
    """The folder of src/ a test's place names: the longest leading part of its folder under
    tests/ that is a folder of src/ too (what follows it says the kind of test: unit, simulator,
    net...)."""
    parts = test.relative_to(TESTS).parent.parts
    for length in range(len(parts), 0, -1):
        if (SRC.joinpath(*parts[:length])).is_dir():
            return "/".join(parts[:length])
    return parts[0]


def stray_tests(known: set[str]) -> list[str]:
    refused = []
    tools = test_tools()
    for folder in sorted(TESTS.iterdir()):
        if (not folder.is_dir() or folder.name in NOT_MODULE_TESTS or folder.name not in known
                or folder.name in PROGRAM_TESTS):
            continue
        for path in sorted(folder.rglob("*.cpp")):
            if path.with_suffix(".hpp").is_file():
                continue
            place = code_folder(path)
            included = included_names(path, {path}, tools)
            if not any(name.startswith(place + "/") and (SRC / name).exists()
                       for name in included):
                refused.append(f"{path.relative_to(ROOT)}: includes no header of src/{place}/")
    return refused


def test_includes(known: set[str]) -> list[str]:
    refused = []
    for folder in ("tests", "bench", "fuzz"):
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h"):
                continue
            text = path.read_text(errors="replace")
            for match in INCLUDE.finditer(text):
                name = match.group(1)
                if (name.split("/", 1)[0] not in known or (SRC / name).exists()
                        or not (TESTS / name).exists()):
                    continue
                line = text.count("\n", 0, match.start()) + 1
                refused.append(f'{path.relative_to(ROOT)}:{line}: includes "{name}", '
                               f'a test helper: include it as "tests/{name}"')
    return refused


# The system's calls that open a file by its path.
OPEN_CALL = re.compile(r"\b(open|open64|openat|openat2|creat|fopen|fopen64)\s*\(")
# The one folder whose code calls them: the openers themselves.
OPENERS = SRC / "core" / "fs"


def is_system_open(code: str, start: int) -> bool:
    """Whether the name at `start` calls the system's function: `::open(` or a plain `open(` in an
    expression, not a member (`db.open(`, `Database::open(`) and not a declaration of one
    (`Result<Database> open(`)."""
    before = code[:start].rstrip()
    global_scope = before.endswith("::")
    if global_scope:
        before = before[:-2].rstrip()
    elif before.endswith((".", "->")):
        return False
    word = re.search(r"(\w+)$", before)
    if word:
        # `Database::open(`, or the return type of a declaration; `return ::open(` is a call.
        return word.group(1) in ("return", "co_return")
    # `Result<T>::open(` or `Result<T> open(`, a reference or pointer returned by one.
    return not before.endswith(">" if global_scope else (">", "&", "*"))


def raw_opens() -> list[str]:
    refused = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or path.is_relative_to(OPENERS):
            continue
        code = code_of(path.read_text(errors="replace"))
        for match in OPEN_CALL.finditer(code):
            if is_system_open(code, match.start()):
                line = code.count("\n", 0, match.start()) + 1
                refused.append(f"{path.relative_to(ROOT)}:{line}: calls {match.group(1)}(); "
                               f"open files through core/fs/open_file.hpp")
    return refused


def main() -> int:
    known = modules()
    rules = [
        ("re-export", re_exports(known)),
        ("basename", shared_basenames()),
        ("unpaired", unpaired_sources()),
        ("stray test", stray_tests(known)),
        ("test include", test_includes(known)),
        ("raw open", raw_opens()),
    ]
    for rule, refused in rules:
        for entry in refused:
            print(f"{rule}: {entry}")
    print("check-tree: " + ", ".join(f"{rule} {len(refused)}" for rule, refused in rules))
    return 1 if any(refused for _, refused in rules) else 0


if __name__ == "__main__":
    sys.exit(main())
