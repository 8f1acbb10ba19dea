#!/usr/bin/env python3
"""Prints the module include graph of src/ and refuses what goes against the module order.

Prints each module with the modules it includes (and how many include lines), its floor, the
number of floors and the longest chain of includes; then, for each module with a folder order,
its folders in the same way. Refuses, printing each one and exiting 1:
- an include of another module's detail/ header (scripts/check-module-boundaries.py decides);
- an include of a module on the same floor or above (a module depends only on floors below);
- a module of src/ that has no floor;
- in a module with a folder order: an include of a folder on the same level or above, a folder
  with no place in the order, and an include of another folder's detail/ header (a folder's
  detail/ is its own; its siblings include its face). The module's own detail/ is the face's:
  its files stand as the folder "detail" in the order, and only the face includes them.
"""
import collections
import importlib.util
import pathlib
import sys

# The floors of the module order, from the ground up; the modules of one floor stand side by
# side and include none of each other.
FLOORS = [
    ["core"],
    ["platform", "webrtc"],
    ["shell"],
    ["adb", "assets"],
    ["mirror"],
    ["device"],
    ["host", "toolbox", "publish", "download", "ai"],
    ["cloud"],
    ["local"],
    ["copycheck"],
    ["program"],
    ["app"],
]

# The folders of the modules that have folders, each from the ground up like the floors: a
# folder includes only folders on levels below its own. "." is the files directly in
# src/<module>/, its face, which stands above its folders.
FOLDER_ORDERS = {
    "ai": [["records"], ["transport"], ["studio"], ["render", "tasks"], ["media", "video"],
           ["commands"]],
    "assets": [["db"], ["media"], ["import"], ["library"], ["detail"], ["."]],
    "download": [["state"], ["net"], ["extract"], ["media"], ["jobs"], ["."]],
    "host": [["capture"], ["channels"], ["signaling"]],
}
# Modules whose folders still include each other's detail/ headers while they are being
# reordered; the rule is reported for them but refuses nothing yet.
DETAIL_RULE_PENDING: set[str] = set()

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h")


def load_boundary_check():
    path = ROOT / "scripts" / "check-module-boundaries.py"
    spec = importlib.util.spec_from_file_location("check_module_boundaries", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The boundary check decides what an include line is and which detail/ includes it refuses.
BOUNDARY_CHECK = load_boundary_check()
INCLUDE = BOUNDARY_CHECK.INCLUDE


def includes():
    """(path, line, including module, included module, path inside the included module)."""
    modules = {path.name for path in SRC.iterdir() if path.is_dir()}
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES:
            continue
        owner = path.relative_to(SRC).parts[0]
        text = path.read_text(errors="replace")
        for match in INCLUDE.finditer(text):
            module, rest = match.group(1), match.group(2)
            if module in modules:
                line = text.count("\n", 0, match.start()) + 1
                yield path.relative_to(ROOT), line, owner, module, rest


def folder_of(inside_module: str) -> str:
    """The first folder of a path inside a module, "." for a file directly in it."""
    parts = pathlib.PurePosixPath(inside_module).parts
    return parts[0] if len(parts) > 1 else "."


def detail_holder(inside_module: str) -> str | None:
    """The folder whose detail/ holds a path inside a module ("." for the module's own detail/,
    which is its face's), or None for a header outside every detail/."""
    parts = pathlib.PurePosixPath(inside_module).parts[:-1]
    if "detail" not in parts:
        return None
    index = parts.index("detail")
    return parts[0] if index > 0 else "."


def longest_chain(graph: dict[str, collections.Counter]) -> list[str]:
    """The longest chain of includes, from the including end; [] when the graph has a cycle."""
    longest: dict[str, list[str]] = {}
    visiting: set[str] = set()

    def walk(node: str) -> list[str] | None:
        if node in longest:
            return longest[node]
        if node in visiting:
            return None
        visiting.add(node)
        best: list[str] = []
        for target in sorted(graph.get(node, {})):
            chain = walk(target)
            if chain is None:
                return None
            if len(chain) > len(best):
                best = chain
        visiting.discard(node)
        longest[node] = [node] + best
        return longest[node]

    best: list[str] = []
    for node in sorted(graph):
        chain = walk(node)
        if chain is None:
            return []
        if len(chain) > len(best):
            best = chain
    return best


def print_graph(title: str, graph: dict[str, collections.Counter], order: list[str],
                place: dict[str, int], place_name: str) -> None:
    print(title)
    for node in sorted(graph, key=lambda name: (place.get(name, len(order)), name)):
        where = place.get(node)
        placed = f"{place_name} {where}" if where is not None else f"no {place_name}"
        targets = ", ".join(f"{target} {count}" for target, count in
                            sorted(graph[node].items(), key=lambda item: (place.get(item[0], 0),
                                                                          item[0])))
        print(f"  {node} ({placed}) -> {targets or '-'}")


def print_depth(title: str, size: str, graph: dict[str, collections.Counter], unit: str) -> None:
    chain = longest_chain(graph)
    print(f"{title}: {size}; longest include chain: " +
          (f"{len(chain)} {unit} ({' -> '.join(chain)})" if chain else "none (a cycle)"))


def main() -> int:
    violations = []
    pending = []
    modules = sorted(path.name for path in SRC.iterdir() if path.is_dir())
    floor_of = {module: index for index, floor in enumerate(FLOORS) for module in floor}
    graph: dict[str, collections.Counter] = {module: collections.Counter() for module in modules}
    folder_graphs: dict[str, dict[str, collections.Counter]] = {m: {} for m in FOLDER_ORDERS}
    level_of = {module: {folder: index for index, level in enumerate(order) for folder in level}
                for module, order in FOLDER_ORDERS.items()}

    for module in modules:
        if module not in floor_of:
            violations.append(f"src/{module}: a module with no floor")
    for path, line, owner, module, rest in includes():
        if module != owner:
            graph[owner][module] += 1
            if owner in floor_of and module in floor_of and floor_of[module] >= floor_of[owner]:
                relation = "on its own floor" if floor_of[module] == floor_of[owner] else "above it"
                violations.append(f"{path}:{line}: {owner} includes {module}/{rest}, {relation}")
        elif owner in FOLDER_ORDERS:
            source = folder_of(str(path.relative_to(pathlib.Path("src", owner))))
            target = folder_of(rest)
            folder_graphs[owner].setdefault(source, collections.Counter())
            if target == source:
                continue
            folder_graphs[owner][source][target] += 1
            place = level_of[owner]
            if source in place and target in place and place[target] >= place[source]:
                relation = "on its own level" if place[target] == place[source] else "above it"
                violations.append(f"{path}:{line}: {owner}/{source} includes {owner}/{rest}, "
                                  f"{relation} in {owner}'s folder order")
            holder = detail_holder(rest)
            if holder is not None and holder != source:
                refusal = (f"{path}:{line}: {owner}/{source} includes {owner}/{rest}, an "
                           f"internal header of {owner}/{holder}")
                (pending if owner in DETAIL_RULE_PENDING else violations).append(refusal)
    for owner, folder_graph in folder_graphs.items():
        for folder in sorted(folder_graph):
            if folder not in level_of[owner]:
                violations.append(f"src/{owner}/{folder}: a folder with no place in "
                                  f"{owner}'s order")
    violations.extend(BOUNDARY_CHECK.refused_includes())

    print_graph("module -> included modules (include lines):", graph, FLOORS, floor_of, "floor")
    missing = [module for floor in FLOORS for module in floor if module not in graph]
    if missing:
        print(f"  not in src/ yet: {', '.join(missing)}")
    print_depth("module order", f"{len(FLOORS)} floors", graph, "modules")
    for owner, order in FOLDER_ORDERS.items():
        print()
        print(f"{owner} folder order: " + " -> ".join(" | ".join(level) for level in order))
        print_graph(f"{owner} folder -> included folders (include lines):", folder_graphs[owner],
                    order, level_of[owner], "level")
        print_depth(f"{owner} order", f"{len(order)} levels", folder_graphs[owner], "folders")
    print()
    if pending:
        print(f"{len(pending)} include(s) of another folder's detail/ in "
              f"{', '.join(sorted(DETAIL_RULE_PENDING))}, not refused yet:")
        for entry in pending:
            print(f"  {entry}")
    for violation in violations:
        print(violation)
    print(f"{len(violations)} violation(s)")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
