#!/usr/bin/env python3
"""scripts/check-tree.py's rule against opening a path outside src/core/fs, run on a planted tree:
every way to open a path written in src/ is refused where it stands, and what only looks like one
(a comment, a string, a member, another's function, a variable of that name) is accepted."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-tree.py"


def statement(line: str, prelude: str = "") -> str:
    """A source whose function body holds `line`, after `prelude` at namespace scope."""
    return f"{prelude}\nvoid planted() {{\n  {line}\n}}\n"


FS_ALIAS = "namespace stdfs = std::filesystem;"

# Each opens a path (or lists a folder) without core/fs.
REFUSED = {
    "std_fopen": statement('FILE* file = std::fopen(path, "r");'),
    "fopen": statement('FILE* file = fopen(path, "r");'),
    "global_fopen64": statement('FILE* file = ::fopen64(path, "r");'),
    "spaced_std_fopen": statement('FILE* file = :: std :: fopen (path, "r");'),
    "std_through_alias": statement('FILE* file = sys::fopen(path, "r");', "namespace sys = std;"),
    "freopen": statement('freopen(path, "r", stdin);'),
    "ifstream": statement("std::ifstream in(path);"),
    "ofstream": statement("std::ofstream out(path, std::ios::binary);"),
    "fstream": statement("std::fstream both(path);"),
    "basic_ifstream": statement("std::basic_ifstream<char> in(path);"),
    "wofstream": statement("std::wofstream out(path);"),
    "filebuf": statement("std::filebuf buffer;"),
    "unqualified_stream": statement("ifstream in(path);", "using std::ifstream;"),
    "stream_include": "#include <fstream>\n",
    "copy_file": statement("std::filesystem::copy_file(from, to);"),
    "aliased_copy_file": statement(
        "stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);", FS_ALIAS),
    "copy_file_by_argument": statement("copy_file(from, to);"),
    "copy": statement("std::filesystem::copy(from, to);"),
    "aliased_copy": statement("stdfs::copy(from, to);", FS_ALIAS),
    "alias_of_alias_copy": statement(
        "files::copy(from, to);", FS_ALIAS + "\nnamespace files = stdfs;"),
    "copy_by_argument": statement("copy(from, to);"),
    "opendir": statement("DIR* listing = opendir(path);"),
    "global_opendir": statement("DIR* listing = ::opendir(path);"),
    "directory_iterator": statement(
        "for (const auto& entry : std::filesystem::directory_iterator(folder)) {}"),
    "recursive_directory_iterator": statement(
        "stdfs::recursive_directory_iterator walk(folder);", FS_ALIAS),
    "creat": statement("int fd = creat(path, 0600);"),
    "global_open": statement("int fd = ::open(path, O_RDONLY);"),
    "open": statement("int fd = open(path, O_RDONLY);"),
    "returned_open": statement("return open(path, O_RDONLY);"),
    "open_after_else": statement("if (ready) {} else open(path, O_RDONLY);"),
    "open_after_and": statement("if (ready && openat(folder, name, O_RDONLY) >= 0) {}"),
    "open_in_parentheses": statement("int fd = (open)(path, O_RDONLY);"),
    "address_of_global_open": statement("auto opener = &::open;"),
    "address_of_open": statement("auto opener = &open;"),
    "global_open_as_value": statement("int (*opener)(const char*, int, ...) = ::open;"),
    "std_fopen_as_value": statement(
        "std::function<FILE*(const char*, const char*)> opener = std::fopen;"),
    "open_as_value": statement("call_with(open, path);"),
    "using_global_open": "using ::open;\n",
    "mkstemp": statement("int fd = mkstemp(pattern);"),
    "syscall_open": statement("long fd = syscall(SYS_open, path, O_RDONLY);"),
    "global_syscall_openat": statement(
        "long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY);"),
    "syscall_openat2": statement(
        "long fd = syscall(__NR_openat2, AT_FDCWD, path, &how, sizeof how);"),
    "open_number_kept": statement("constexpr long kOpen = SYS_openat;"),
    "syscall_by_variable": statement("long fd = syscall(number, path, O_RDONLY);"),
    "syscall_by_literal": statement("long fd = syscall(2, path, O_RDONLY);"),
}

# Each only looks like an open, or goes through core/fs.
ACCEPTED = {
    "comment": statement("// std::ifstream in(path); fopen(path); ::open(path); opendir(path)"),
    "block_comment": statement("/* std::filesystem::copy_file(from, to); #include <fstream> */"),
    "string": statement('const char* text = "std::ofstream out(path); open(path, 0)";'),
    "raw_string": statement('auto text = R"(std::ifstream in(path); ::creat(path))";'),
    "character": statement("char bracket = '(';"),
    "another_function": statement("auto db = Database::open(path, flags);"),
    "template_function": statement("auto db = Result<Database>::open(path);"),
    "member": statement("file.open(QIODevice::ReadOnly);"),
    "member_through_pointer": statement("acceptor->open(protocol);"),
    "declaration": "static Result<Database> open(const std::filesystem::path& path, int flags);\n",
    "definition": "void open(char bracket) {}\n",
    "variable": statement('const std::size_t open = text.find("{{"); if (open == 0 || !open) {}'),
    "algorithm_copy": statement("std::copy(first, last, out);"),
    "ranges_copy": statement("std::ranges::copy(range, out);"),
    "another_copy": statement("media::copy(from, to);"),
    "thread_id": statement("long id = syscall(SYS_gettid);"),
    "process_descriptor": statement(
        "end.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));"),
    "core_opener": statement("fs::UniqueFd fd = fs::open_file(path, O_RDONLY);"),
    "core_copy": statement("auto copied = fs::copy_file_atomically(from, to);"),
    "core_listing": statement("fs::FolderListing listing(folder);"),
    "string_stream": '#include <sstream>\n' + statement("std::istringstream lines(text);"),
}


class CheckTree(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.folder.name)
        (self.root / "tests").mkdir()

    def tearDown(self):
        self.folder.cleanup()

    def plant(self, relative: str, text: str) -> None:
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def refused_files(self) -> set[str]:
        run = subprocess.run([sys.executable, str(CHECK), str(self.root)], capture_output=True,
                             text=True, timeout=120)
        self.assertIn("check-tree:", run.stdout, run.stderr)
        prefix = "raw open: "
        return {line[len(prefix):].split(":", 1)[0] for line in run.stdout.splitlines()
                if line.startswith(prefix)}

    def test_every_way_to_open_a_path_is_refused_and_look_alikes_are_not(self):
        for name, text in {**REFUSED, **ACCEPTED}.items():
            self.plant(f"src/planted/{name}.cpp", text)
        refused = self.refused_files()
        for name in REFUSED:
            with self.subTest(refused=name):
                self.assertIn(f"src/planted/{name}.cpp", refused, REFUSED[name])
        for name in ACCEPTED:
            with self.subTest(accepted=name):
                self.assertNotIn(f"src/planted/{name}.cpp", refused, ACCEPTED[name])

    def test_the_openers_themselves_and_the_tests_may_open_paths(self):
        for name, text in REFUSED.items():
            self.plant(f"src/core/fs/{name}.cpp", text)
            self.plant(f"tests/planted/{name}_test.cpp", text)
        self.assertEqual(self.refused_files(), set())

    def test_a_refusal_names_the_line_that_opens(self):
        self.plant("src/planted/lines.cpp", "#include <string>\n\nvoid planted() {\n"
                   "  int fd = ::open(path, O_RDONLY);\n  std::ifstream in(path);\n}\n")
        run = subprocess.run([sys.executable, str(CHECK), str(self.root)], capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(run.returncode, 1)
        lines = [line for line in run.stdout.splitlines() if line.startswith("raw open: ")]
        self.assertEqual([line.split(":")[2] for line in lines], ["4", "5"], run.stdout)


if __name__ == "__main__":
    unittest.main()
