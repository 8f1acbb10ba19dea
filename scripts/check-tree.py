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
- raw open: a way to open a path in src/ outside src/core/fs: the system's open, openat, creat,
  fopen, opendir and their kin, called, taken as a value or qualified (`std::fopen`, `&::open`);
  syscall() of an open, or of a number the check cannot read; the file streams, which open without
  close-on-exec; the file system library's copy, copy_file and folder iterators: files are opened,
  read, copied and listed through core/fs, whose descriptors are close-on-exec and whose openers
  refuse a path that cannot name a file. Comments and strings are not code, members and other
  namespaces' functions of those names are not the system's, nor are variables of those names.

Given a folder, checks the tree there instead of this checkout.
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
# tools tests run, the check of the packaged tools and the checks of scripts/.
NOT_MODULE_TESTS = {"support", "peers", "tools", "vendor", "scripts"}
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


# The system's functions that open a file (or a folder) by its path.
OPENING_FUNCTIONS = {"open", "open64", "openat", "openat64", "openat2", "creat", "creat64",
                     "fopen", "fopen64", "freopen", "freopen64", "opendir", "mkstemp", "mkstemps",
                     "mkostemp", "mkostemps", "posix_spawn_file_actions_addopen"}
# The file system library's copies, which open both files themselves.
COPIES = {"copy", "copy_file"}
# Names that open a path however they are written: the file streams and their buffers, which open
# without close-on-exec, and the file system library's folder iterators.
OPENING_TYPES = re.compile(r"\b(?:basic_|w)?[io]?fstream\b|\b(?:basic_|w)?filebuf\b"
                           r"|\b(?:recursive_)?directory_iterator\b|#\s*include\s*<fstream>")
# The system call numbers of the opens, which syscall() takes.
OPENING_SYSCALLS = re.compile(r"\b(?:SYS|__NR)_(?:open|openat|openat2|creat|open_by_handle_at"
                              r"|open_tree)\b")
NAMES = re.compile(r"\b(" + "|".join(sorted(OPENING_FUNCTIONS | COPIES | {"syscall"})) + r")\b")
ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*((?:::\s*)?\w+(?:\s*::\s*\w+)*)\s*;")
INCLUDE_LINE = re.compile(r"^\s*#\s*include\b[^\n]*", re.MULTILINE)
QUALIFIER = re.compile(r"((?:::\s*)?(?:\w+\s*::\s*)*\w+)\s*$")
# Words after which a name starts an expression rather than being declared.
EXPRESSION_WORDS = {"return", "co_return", "co_yield", "else", "do", "case", "throw", "not", "and",
                    "or", "new", "delete", "sizeof", "decltype", "noexcept", "using"}
# The one folder whose code opens paths: the openers themselves.
OPENERS = SRC / "core" / "fs"


def qualifier_of(code: str, start: int, aliases: dict[str, str]) -> str | None:
    """How the name at `start` is qualified, namespace aliases resolved: "" for `::name`,
    "std::filesystem" for `stdfs::name`, "." for a member, "<>" for a template's (`Result<T>::`);
    none when it stands alone."""
    before = code[:start].rstrip()
    if before.endswith((".", "->")):
        return "."
    if not before.endswith("::"):
        return None
    before = before[:-2].rstrip()
    if before.endswith(">"):
        return "<>"
    match = QUALIFIER.search(before)
    # `return ::open(`, `using ::open;`: the global one.
    if not match or re.search(r"\w+$", match.group(1)).group(0) in EXPRESSION_WORDS:
        return ""
    parts = re.sub(r"\s+", "", match.group(1)).strip(":").split("::")
    for _ in range(8):
        if parts[0] not in aliases:
            break
        parts = aliases[parts[0]].split("::") + parts[1:]
    return "::".join(parts)


def stands_declared(code: str, start: int) -> bool:
    """Whether the name at `start` is being declared (`Result<Database> open(`, `auto open =`,
    `std::string open;`) rather than used."""
    before = code[:start].rstrip()
    # A pointer or a reference is declared after a type (`Type* open`), not after an operator
    # (`= &open`, `*open`).
    while before.endswith(("*", "&")) and not before.endswith("&&"):
        before = before[:-1].rstrip()
        if not before.endswith(("*", "&")) and not re.search(r"[\w>]$", before):
            return False
    word = re.search(r"(\w+)$", before)
    if word:
        return word.group(1) not in EXPRESSION_WORDS
    return before.endswith(">")


def first_argument(code: str, start: int) -> str:
    """The text of the first argument of the call whose parenthesis opens at `start`."""
    depth = 0
    for index in range(start, len(code)):
        if code[index] in "([{":
            depth += 1
        elif code[index] in ")]}":
            depth -= 1
        if depth == 0 or (depth == 1 and code[index] == ","):
            return code[start + 1:index].strip()
    return code[start + 1:].strip()


def opening_use(code: str, match: re.Match, aliases: dict[str, str],
                declared: set[str]) -> str | None:
    """What the use of an opening name at `match` does ("calls ::open()", "takes fopen"), none
    when it opens nothing: a member, another's function, a declaration, a variable of that name,
    std::copy, a syscall() of another call."""
    name = match.group(1)
    qualifier = qualifier_of(code, match.start(), aliases)
    called = code[match.end():].lstrip().startswith("(")
    if qualifier is None:
        # Any other use of the bare name is the system's function, or the file system library's,
        # which a call finds through its arguments' namespace.
        if stands_declared(code, match.start()) or (not called and name in declared):
            return None
    elif name in COPIES:
        if qualifier.split("::")[-1] != "filesystem":
            return None
    elif qualifier not in ("", "std"):
        return None
    if name == "syscall" and called:
        number = first_argument(code, code.index("(", match.end()))
        if re.fullmatch(r"(?:SYS|__NR)_\w+", number) and not OPENING_SYSCALLS.fullmatch(number):
            return None
        return f"calls syscall({number})"
    shown = name if qualifier is None else f"{qualifier}::{name}"
    return f"calls {shown}()" if called else f"takes {shown}"


def raw_opens() -> list[str]:
    refused = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or path.is_relative_to(OPENERS):
            continue
        code = code_of(path.read_text(errors="replace"))
        # <sys/syscall.h> names no call.
        names = INCLUDE_LINE.sub(lambda match: " " * len(match.group(0)), code)
        aliases = {alias: re.sub(r"\s+", "", target).lstrip(":")
                   for alias, target in ALIAS.findall(code)}
        declared = {match.group(1) for match in NAMES.finditer(names)
                    if qualifier_of(names, match.start(), aliases) is None
                    and stands_declared(names, match.start())}
        found = []
        for match in OPENING_TYPES.finditer(code):
            found.append((match.start(), f"uses {' '.join(match.group(0).split())}"))
        for match in OPENING_SYSCALLS.finditer(code):
            found.append((match.start(), f"names {match.group(0)}"))
        for match in NAMES.finditer(names):
            if use := opening_use(names, match, aliases, declared):
                found.append((match.start(), use))
        lines = {}
        for start, use in sorted(found):
            lines.setdefault(code.count("\n", 0, start) + 1, use)
        for line, use in lines.items():
            refused.append(f"{path.relative_to(ROOT)}:{line}: {use}; open, read, copy and list "
                           f"files through core/fs")
    return refused


def set_root(root: pathlib.Path) -> None:
    """Checks the tree at `root` instead of this checkout (the check's own test plants one)."""
    global ROOT, SRC, TESTS, OPENERS
    ROOT = root.resolve()
    SRC = ROOT / "src"
    TESTS = ROOT / "tests"
    OPENERS = SRC / "core" / "fs"


def main(arguments: list[str]) -> int:
    if arguments:
        set_root(pathlib.Path(arguments[0]))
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
    sys.exit(main(sys.argv[1:]))
