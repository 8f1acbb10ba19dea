#!/usr/bin/env bash
# Compiles every header under src/ on its own (a translation unit that includes only it), with the
# flags of a source file of the same module, so that a header which leans on what its includers
# happened to include first is found. The unity batches of the ci build hide such a header, and
# the file-by-file release build (run.sh, CI's smoke step) sees only the orders its sources use.
#
#   scripts/check-headers.sh [build folder]     (default build/release; configured if missing)
#
# Prints each header that does not compile alone with the compiler's first lines, and exits 1 if
# there was one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
cd "$root"
if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset release >/dev/null
fi
python3 - "$build/compile_commands.json" "$root" <<'EOF'
import concurrent.futures, json, os, pathlib, shlex, shutil, subprocess, sys, tempfile

commands_file, root = sys.argv[1], pathlib.Path(sys.argv[2])
flags_of_module = {}
for entry in json.load(open(commands_file)):
    source = pathlib.Path(entry["file"])
    try:
        relative = source.relative_to(root / "src")
    except ValueError:
        continue
    module = relative.parts[0]
    # The longest line of a module carries all of its libraries' include folders.
    if module in flags_of_module and len(flags_of_module[module][3]) >= len(entry["command"]):
        continue
    arguments = shlex.split(entry["command"])
    kept, skip = [], False
    for argument in arguments[1:]:
        if skip:
            skip = False
        elif argument in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
        elif argument not in ("-MD", "-MMD"):
            kept.append(argument)
    compiler = arguments[0]
    flags_of_module[module] = (compiler, kept, entry["directory"], entry["command"])

headers = sorted((root / "src").rglob("*.hpp"))
scratch = tempfile.mkdtemp(prefix="kavro-headers-")

def check(header):
    module = header.relative_to(root / "src").parts[0]
    if module not in flags_of_module:
        return header, None
    compiler, flags, directory, _ = flags_of_module[module]
    unit = pathlib.Path(scratch) / (str(abs(hash(header))) + ".cpp")
    unit.write_text(f'#include "{header.relative_to(root / "src")}"\n')
    run = subprocess.run([compiler, *flags, "-fsyntax-only", "-Wno-unused", str(unit)],
                         cwd=directory, capture_output=True, text=True)
    return header, None if run.returncode == 0 else run.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
    for header, error in pool.map(check, headers):
        if error:
            failed += 1
            print(f"{header.relative_to(root)} does not compile alone:")
            print("\n".join(error.splitlines()[:6]))
shutil.rmtree(scratch, ignore_errors=True)
print(f"check-headers: {len(headers)} headers, {failed} that do not compile alone")
sys.exit(1 if failed else 0)
EOF
