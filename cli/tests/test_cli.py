"""The karvik command line: its subcommands' output, errors and exit statuses,
the progress line on a terminal only, and Ctrl-C."""

import json
import os
import pty
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import time

import pytest

from pathlib import Path

import dataset
import karvik
import numpy as np

SAMPLES = Path(__file__).resolve().parents[3] / "shared" / "data" / "las-samples"

STATS_LINE = re.compile(r"^Extracted (\d+) points from (\d+) tiles in \d+\.\d\d seconds(; \d+ of \d+ tiles skipped)?\n$")


def run(cli, *args, **kwargs):
    return subprocess.run([cli, *map(str, args)], capture_output=True, text=True, timeout=120, **kwargs)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """Six tiles of 1000 points and their index."""
    directory = tmp_path_factory.mktemp("small")
    tiles = dataset.write_dataset(directory)
    return directory / "index.gpkg", tiles


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """Twelve tiles of 400,000 points: an extraction into LAZ takes a few seconds."""
    directory = tmp_path_factory.mktemp("large")
    dataset.write_dataset(directory, columns=4, rows=3, points_per_tile=400_000)
    return directory / "index.gpkg"


GEOMETRIES = [
    (["--box", 10050, 10250, 30020, 30180], karvik.BoundingBox(10050, 10250, 30020, 30180)),
    (["--box", 10050, 10250, 30020, 30180, 10, 30], karvik.BoundingBox(10050, 10250, 30020, 30180, 10, 30)),
    (["--cylinder", 10150, 30100, 60], karvik.Cylinder(10150, 30100, 60)),
    (["--frustum", 10000, 30000, 0, 20, -60, 70, 60, 0, 400],
     karvik.Frustum(10000, 30000, 0, 20, -60, 70, 60, 0, 400)),
]


@pytest.mark.parametrize("option, geometry", GEOMETRIES, ids=lambda v: str(v[0]) if isinstance(v, list) else "")
@pytest.mark.parametrize("extension", [".las", ".laz"])
def test_extract_writes_what_the_module_writes(cli, small, tmp_path, option, geometry, extension):
    index, _ = small
    result = run(cli, "extract", index, tmp_path / f"cli{extension}", *option)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    match = STATS_LINE.match(result.stdout)
    assert match, result.stdout
    stats = karvik.extract(str(index), str(tmp_path / f"module{extension}"), geometry)
    assert (int(match[1]), int(match[2])) == (stats.points_written, stats.tiles_processed)
    assert stats.points_written > 0
    assert (tmp_path / f"cli{extension}").read_bytes() == (tmp_path / f"module{extension}").read_bytes()


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "give a command"),
        (["frobnicate"], "unknown command frobnicate"),
        (["extract", "i.gpkg", "o.las"], "give one geometry: --box, --cylinder or --frustum"),
        (["extract", "i.gpkg", "o.las", "--box", 0, 1, 0, 1, "--cylinder", 0, 0, 1],
         "give one geometry: --box, --cylinder or --frustum"),
        (["extract", "i.gpkg", "o.las", "--box", 0, 1, 0, 1, 2], "--box takes 4 or 6 numbers, got 5"),
        (["extract", "i.gpkg", "o.las", "--box", 0, 1, "x", 1], "--box takes 4 or 6 numbers, got 2"),
        (["extract", "i.gpkg", "o.las", "--box", 1, 0, 0, 1], "min_x must be less than max_x"),
        (["extract", "i.gpkg", "o.las", "--cylinder", 0, 0, -1], "radius must be positive"),
        (["extract", "i.gpkg", "o.las", "--frustum", 0, 0, 0, 0, 0, 10, 10, 5, 1],
         "max_distance must be >= min_distance"),
        (["extract", "i.gpkg", "--box", 0, 1, 0, 1], "give the index and the output path"),
        (["extract", "i.gpkg", "o.las", "--box", 0, 1, 0, 1, "--loud"], "unknown option --loud"),
        (["extract", "i.gpkg", "o.las", "--box", 0, 1, 0, 1, "--verbose", "--quiet"],
         "--verbose and --quiet exclude each other"),
        (["info"], "give at least one LAS or LAZ file"),
        (["index", "i.gpkg"], "give the index and at least one file or folder"),
        (["index", "i.gpkg", "d", "--layer"], "--layer needs a value"),
        (["index", "i.gpkg", "d", "--chunks", "--no-chunks"], "give --chunks or --no-chunks, not both"),
        # Repeated options, missing values, unknown options, and options after "--" (positionals).
        (["extract", "i.gpkg", "o.las", "--box", 0, 1, 0, 1, "--box", 0, 1, 0, 1], "--box is given more than once"),
        (["index", "i.gpkg", "d", "--layer", "a", "--layer", "b"], "--layer is given more than once"),
        (["index", "i.gpkg", "d", "--layer", "--update"], "--layer needs a value"),
        (["extract", "i.gpkg", "o.las", "--cylinder", 0, 0], "--cylinder takes 3 numbers, got 2"),
        (["extract", "i.gpkg", "o.las", "--box", "--verbose"], "--box takes 4 or 6 numbers, got 0"),
        (["extract", "i.gpkg", "o.las", "--box", 0, 1, 0, 1, "extra"], "give the index and the output path"),
        (["extract", "i.gpkg", "o.las", "--box", 0, 1, 0, 1, "-x"], "unknown option -x"),
        (["info", "--loud", "a.las"], "unknown option --loud"),
        (["extract", "i.gpkg", "--", "o.las", "--box", 0, 1, 0, 1],
         "give one geometry: --box, --cylinder or --frustum"),
    ],
)
def test_usage_errors_print_the_usage_and_exit_2(cli, tmp_path, args, message):
    result = run(cli, *args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    first, rest = result.stderr.split("\n", 1)
    assert first == f"karvik: {message}"
    assert rest.startswith("usage: karvik")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args, index", [
    (["--box", -100, -50, -20, 10, "missing.gpkg", "out.las"], "missing.gpkg"),
    (["missing.gpkg", "--box", 0, 1, 0, 1, "out.las"], "missing.gpkg"),
    (["missing.gpkg", "out.las", "--frustum", 0, 0, 0, 20, -60, 70, -20, 10, 400], "missing.gpkg"),
    (["--box", 0, 1, 0, 1, "--", "-5", "out.las"], "-5"),
    (["missing.gpkg", "--box", 0, 1, 0, 1, "--", "-out.las"], "missing.gpkg"),
    (["--box", 0, 1, 0, 1, "first.gpkg", "--quiet", "--quiet", "second.las"], "first.gpkg"),
], ids=str)
def test_options_and_positionals_in_any_order(cli, tmp_path, args, index):
    """Where the options stand, negative numbers as their values and "--" leave the positionals in their order:
    the failure names the index that was read."""
    result = run(cli, "extract", *args, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == ("karvik: Extraction failed: Failed to open GeoPackage: unable to open database file: "
                             f"{index}\n")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args, usage", [(["--help"], "usage: karvik COMMAND"),
                                         (["extract", "--help"], "usage: karvik extract"),
                                         (["info", "-h"], "usage: karvik info"),
                                         (["index", "x", "--help"], "usage: karvik index")])
def test_help(cli, args, usage):
    result = run(cli, *args)
    assert result.returncode == 0
    assert result.stdout.startswith(usage)


def test_failed_extraction_exits_1_and_keeps_the_old_output(cli, tmp_path):
    output = tmp_path / "out.las"
    output.write_bytes(b"previous result")
    result = run(cli, "extract", tmp_path / "missing.gpkg", output, "--box", 0, 1, 0, 1)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == (f"karvik: Extraction failed: Failed to open GeoPackage: unable to open database file: "
                             f"{tmp_path / 'missing.gpkg'}\n")
    assert output.read_bytes() == b"previous result"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.las"]


def test_log_levels(cli, small, tmp_path):
    index, tiles = small
    broken = tmp_path / "index.gpkg"
    missing = dataset.Tile(tmp_path / "missing.las", tiles[1].bounds, tiles[1].offset, tiles[1].records)
    dataset.write_index(broken, [tiles[0], missing] + tiles[2:])
    box = ["--box", 10000, 10300, 30000, 30200]
    default = run(cli, "extract", broken, tmp_path / "a.las", *box)
    assert default.returncode == 0
    assert re.fullmatch(r"karvik: warning: Failed to open \".*missing.las\": .*\n", default.stderr), default.stderr
    verbose = run(cli, "extract", broken, tmp_path / "b.las", *box, "--verbose")
    assert "karvik: info: Processing tile: " in verbose.stderr
    assert "karvik: warning: Failed to open" in verbose.stderr
    quiet = run(cli, "extract", broken, tmp_path / "c.las", *box, "--quiet")
    assert quiet.stderr == ""
    assert STATS_LINE.match(quiet.stdout).group(3) == "; 1 of 6 tiles skipped"

    nothing = run(cli, "extract", index, tmp_path / "none.las", "--box", 10000, 10300, 30000, 30200, 1000, 2000)
    assert nothing.returncode == 0
    assert nothing.stderr == "karvik: warning: No points to write!\n"
    assert nothing.stdout.startswith("Extracted 0 points from 6 tiles")
    assert not (tmp_path / "none.las").exists()


def run_on_terminal(cli, *args):
    """Runs the program with a pseudo-terminal as stderr; returns its status and what the terminal got."""
    leader, follower = pty.openpty()
    process = subprocess.Popen([cli, *map(str, args)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=follower)
    os.close(follower)
    screen = b""
    while True:
        ready, _, _ = select.select([leader], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the program closed the terminal
            break
        if not chunk:
            break
        screen += chunk
    os.close(leader)
    process.wait(timeout=60)
    return process.returncode, process.stdout.read().decode(), screen.decode()


def test_progress_line_only_on_a_terminal(cli, large, tmp_path):
    box = ["--box", 10000, 10400, 30000, 30300]
    status, stdout, screen = run_on_terminal(cli, "extract", large, tmp_path / "a.laz", *box)
    assert status == 0
    assert STATS_LINE.match(stdout)
    assert re.search(r"\d+/12 tiles, [\d,]+ points read", screen), screen
    assert screen.endswith("\r\x1b[K")  # erased at the end
    assert "\x1b" not in stdout

    piped = run(cli, "extract", large, tmp_path / "b.laz", *box)
    assert piped.returncode == 0
    assert piped.stderr == ""
    quiet_status, _, quiet_screen = run_on_terminal(cli, "extract", large, tmp_path / "c.laz", *box, "--quiet")
    assert quiet_status == 0
    assert quiet_screen == ""


def test_skipped_tiles_are_named_in_the_summary_and_strict_fails(cli, small, tmp_path):
    _, tiles = small
    # Not the first: its header is the output's, without which nothing is written.
    missing = [dataset.Tile(path=tmp_path / f"missing{i}.las", bounds=t.bounds, offset=t.offset, records=t.records)
               for i, t in enumerate(tiles[1:3])]
    box = ["--box", 10000, 10300, 30000, 30200]
    output = tmp_path / "out.las"
    dataset.write_index(tmp_path / "some.gpkg", tiles[:1] + missing + tiles[3:])
    result = run(cli, "extract", tmp_path / "some.gpkg", output, *box, "--quiet")
    assert result.returncode == 0, result.stderr
    assert re.match(r"^Extracted \d+ points from 6 tiles in \d+\.\d\d seconds; 2 of 6 tiles skipped\n$", result.stdout)

    output.write_bytes(b"previous result")
    result = run(cli, "extract", tmp_path / "some.gpkg", output, *box, "--strict")
    assert result.returncode == 1
    assert result.stderr.startswith(f'karvik: Extraction failed: Failed to open "{missing[0].path}": ')
    assert output.read_bytes() == b"previous result"

    # Every tile skipped is a failure, though nothing else went wrong.
    dataset.write_index(tmp_path / "none.gpkg", missing)
    result = run(cli, "extract", tmp_path / "none.gpkg", output, *box, "--quiet")
    assert result.returncode == 1
    assert result.stdout.endswith("; 2 of 2 tiles skipped\n")
    assert output.read_bytes() == b"previous result"


@pytest.mark.parametrize("extension", [".las", ".laz"])
def test_extract_into_a_pipe_writes_the_finished_file(cli, small, tmp_path, extension):
    index, _ = small
    box = ["--box", 10050, 10250, 30020, 30180]
    expected = tmp_path / f"file{extension}"
    assert run(cli, "extract", index, expected, *box).returncode == 0
    fifo = tmp_path / f"fifo{extension}"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    result = run(cli, "extract", index, fifo, *box)
    piped = reader.communicate(timeout=60)[0]
    assert result.returncode == 0, result.stderr
    assert piped == expected.read_bytes()
    if extension == ".laz":
        return
    # Standard output when it is a pipe, as a shell pipeline gives it (LAS: the path has no extension).
    result = subprocess.run([cli, "extract", str(index), "/dev/stdout", *map(str, box), "--quiet"],
                            capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(expected.read_bytes())
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([expected.name, fifo.name])


def test_ctrl_c_stops_at_once_and_writes_nothing(cli, large, tmp_path):
    output = tmp_path / "out.laz"
    output.write_bytes(b"previous result")
    args = ["extract", large, output, "--box", 10000, 10400, 30000, 30300]
    process = subprocess.Popen([cli, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.3)
    assert process.poll() is None, "the extraction ended before it could be interrupted"
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=30)
    waited = time.monotonic() - sent
    assert process.returncode == 130
    assert stdout == ""
    assert stderr == "karvik: interrupted; nothing was written\n"
    assert waited < 2.0, waited  # a fraction of a second, with room for a loaded machine
    assert output.read_bytes() == b"previous result"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.laz"]


def header_fields(path):
    """Version, point format, record length and point count, read from the header bytes."""
    data = path.read_bytes()[:375]
    major, minor = data[24], data[25]
    point_format = data[104] & 0x3F
    record_length = struct.unpack_from("<H", data, 105)[0]
    count = struct.unpack_from("<I", data, 107)[0]
    if (major, minor) >= (1, 4) and len(data) >= 255:
        count = struct.unpack_from("<Q", data, 247)[0]
    return f"{major}.{minor}", point_format, record_length, count


def test_info_json_describes_every_readable_sample(cli):
    samples = sorted(p for p in SAMPLES.iterdir() if p.suffix.lower() in (".las", ".laz"))
    result = run(cli, "info", "--json", *samples)
    described = {json.loads(line)["path"]: json.loads(line) for line in result.stdout.splitlines()}
    failed = {line.split(": ", 2)[1] for line in result.stderr.splitlines()}
    assert result.returncode == (1 if failed else 0)
    assert set(described) | failed == {str(p) for p in samples}
    assert not set(described) & failed
    assert all(re.search(r"(broken|garbage|truncat|corrupt)", name) for name in failed), failed
    for path in samples:
        info = described.get(str(path))
        if info is None:
            continue
        assert (info["las_version"], info["point_format"], info["record_length"], info["point_count"]) == \
            header_fields(path), path
        assert (info["laz"] is not None) == bool(path.read_bytes()[104] & 0xC0), path
        assert len(info["points_by_return"]) == (15 if info["las_version"] == "1.4" else 5)


def test_info_json_writes_numbers_positional_and_control_characters_as_code_points(cli):
    """Floats as everywhere in karvik: the shortest round-trip digits, never an exponent; control characters
    (some samples carry them in WKT and VLR descriptions) as \\u00XX, never \\n and the like."""
    samples = sorted(p for p in SAMPLES.iterdir() if p.suffix.lower() in (".las", ".laz"))
    lines = run(cli, "info", "--json", *samples).stdout.splitlines()
    floats = []
    for line in lines:
        json.loads(line, parse_float=lambda text: floats.append(text) or float(text))
    assert floats
    assert [t for t in floats if t != np.format_float_positional(float(t), trim="-")] == []
    escapes = [e for line in lines for e in re.findall(r'\\(u[0-9a-f]{4}|["\\/bfnrt])', line)]
    assert "u000a" in escapes
    assert [e for e in escapes if e in "bfnrt"] == []


def test_info_text_of_a_laz_file(cli):
    result = run(cli, "info", SAMPLES / "laz-rs__point-time-color.laz")
    assert result.returncode == 0
    lines = result.stdout.splitlines()
    assert lines[0] == str(SAMPLES / "laz-rs__point-time-color.laz")
    assert "  points              1065" in lines
    assert "  points by return    925 114 21 5 0" in lines
    assert "  compression         LAZ pointwise chunked, chunks of 50000, 1 chunk" in lines
    assert "  LAZ items           POINT10 v2 (20 bytes), GPSTIME11 v2 (8 bytes), RGB12 v2 (6 bytes)" in lines
    assert lines[-3:] == ["  VLRs                1", "    laszip encoded/22204, 52 bytes: http://laszip.org",
                          "  EVLRs               0"]


def test_info_of_an_unreadable_file_exits_1(cli, tmp_path):
    bad = tmp_path / "bad.las"
    bad.write_bytes(b"not a point cloud")
    result = run(cli, "info", bad, SAMPLES / "laz-rs__point10.las")
    assert result.returncode == 1
    assert result.stderr.startswith(f"karvik: {bad}: LAS/LAZ file error: ")
    assert result.stdout.startswith(str(SAMPLES / "laz-rs__point10.las"))


def test_index_builds_what_extract_reads(cli, small, tmp_path):
    _, tiles = small
    # The builder lists the tiles in the order of their paths.
    hand_made = tmp_path / "hand.gpkg"
    dataset.write_index(hand_made, sorted(tiles, key=lambda t: str(t.path)))
    index = tmp_path / "built.gpkg"
    result = run(cli, "index", index, tiles[0].path.parent, "--layer", "footprints")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"Indexed 6 tiles into {index} (6 read, 0 removed)\n"
    # The demo's tiles carry no coordinate system.
    assert result.stderr.startswith("karvik: warning: No tile has a coordinate system (e.g. ")
    assert result.stderr.count("\n") == 1
    import sqlite3
    with sqlite3.connect(index) as db:
        assert db.execute("SELECT table_name FROM gpkg_contents WHERE data_type = 'features'").fetchall() == \
            [("footprints",)]
    box = ["--box", 10050, 10250, 30020, 30180]
    assert run(cli, "extract", index, tmp_path / "built.las", *box).returncode == 0
    assert run(cli, "extract", hand_made, tmp_path / "hand.las", *box).returncode == 0
    assert (tmp_path / "built.las").read_bytes() == (tmp_path / "hand.las").read_bytes()


def test_index_names_what_it_leaves_out_and_updates(cli, tmp_path):
    folder = tmp_path / "tiles"
    tiles = dataset.write_dataset(folder, columns=2, rows=1)
    (folder / "broken.LAS").write_bytes(b"LASF" + bytes(100))
    index = tmp_path / "index.gpkg"
    first = run(cli, "index", index, folder)
    assert first.returncode == 1
    skipped = [line for line in first.stderr.splitlines() if "Skipped" in line]
    assert len(skipped) == 1
    assert re.fullmatch(rf"karvik: warning: Skipped {re.escape(str(folder / 'broken.LAS'))}: .+", skipped[0])
    assert first.stdout == f"Indexed 2 tiles into {index} (2 read, 0 removed); 1 files left out\n"

    (folder / "broken.LAS").unlink()
    tiles[0].path.unlink()
    dataset.write_las(folder / "new.las", tiles[1].records, tiles[1].offset)
    updated = run(cli, "index", index, folder, "--update")
    assert updated.returncode == 0, updated.stderr
    assert updated.stdout == f"Indexed 2 tiles into {index} (1 read, 1 removed)\n"

    # Chunk bounds by default; --no-chunks drops them on update, --chunks brings them back for every tile.
    import sqlite3
    chunk_tables = "SELECT count(*) FROM sqlite_master WHERE name = 'tiles_chunks'"
    with sqlite3.connect(index) as db:
        assert db.execute(chunk_tables).fetchone() == (1,)
    assert run(cli, "index", index, folder, "--update", "--no-chunks").returncode == 0
    with sqlite3.connect(index) as db:
        assert db.execute(chunk_tables).fetchone() == (0,)
    again = run(cli, "index", index, folder, "--update", "--chunks")
    assert again.stdout == f"Indexed 2 tiles into {index} (2 read, 0 removed)\n"
    with sqlite3.connect(index) as db:
        assert db.execute("SELECT count(DISTINCT tile_fid) FROM tiles_chunks").fetchone() == (2,)

    nothing = run(cli, "index", tmp_path / "empty.gpkg", tmp_path / "no-such-folder")
    assert nothing.returncode == 1
    assert nothing.stderr.splitlines()[-1].startswith("karvik: Indexing failed: ")
    assert not (tmp_path / "empty.gpkg").exists()


def run_limited(cli, args, address_space, stack, env):
    """Runs the program with its address space and stack (so also each thread's stack) limited."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))
    return subprocess.run([cli, *map(str, args)], capture_output=True, text=True, timeout=120, preexec_fn=limit,
                          env=env)


@pytest.mark.parametrize("command, output_name", [
    (["extract", "{index}", "{output}", "--box", 10050, 10250, 30020, 30180], "out.laz"),
    (["index", "{output}", "{tiles}"], "index.gpkg"),
])
def test_exhausted_memory_or_threads_end_with_a_message_and_status_1(cli, small, tmp_path, command, output_name):
    # ASan reserves terabytes of shadow memory at start, which no address-space limit leaves room
    # for; the sanitized build is told by its runtime's symbols in the program.
    if b"__asan_init" in Path(cli).read_bytes():
        pytest.skip("an ASan build cannot run under an address-space limit")
    index, tiles = small
    output = tmp_path / output_name
    args = [str(word).format(index=index, output=output, tiles=tiles[0].path.parent) for word in command]
    env = dict(os.environ, KARVIK_NUM_THREADS="2")
    # From the least address space the program loads in: with small thread stacks, allocations
    # fail at one point after another; with 8 MiB stacks, threads cannot start.
    kib, mib = 1 << 10, 1 << 20
    loads = next(size for size in range(4 * mib, 64 * mib, 256 * kib)
                 if run_limited(cli, ["--version"], size, 256 * kib, env).returncode == 0)
    limits = [(loads + extra, 256 * kib) for extra in range(0, 4 * mib, 128 * kib)]
    limits += [(loads + extra, 8 * mib) for extra in (4 * mib, 12 * mib)]
    failures = []
    for address_space, stack in limits:
        output.write_bytes(b"previous result")
        result = run_limited(cli, args, address_space, stack, env)
        assert result.returncode in (0, 1), (address_space, stack, result.returncode, result.stderr)
        if result.returncode == 1:
            assert re.fullmatch(r"(karvik: .+\n)+", result.stderr), result.stderr
            assert output.read_bytes() == b"previous result"
            assert sorted(p.name for p in tmp_path.iterdir()) == [output_name]
            failures.append(result.stderr.splitlines()[-1])
    assert any("out of memory" in line for line in failures), failures
    assert any(line.startswith("karvik: system error: ") for line in failures), failures


@pytest.mark.parametrize("setting, warning", [
    ("100000", "is more than 4 threads a processor; using {most} threads, 4 for each processor this process may use"),
    ("0", "is not a positive integer; using {processors} threads, as many as the processors this process may use"),
    ("abc", "is not a positive integer; using {processors} threads, as many as the processors this process may use"),
])
def test_a_thread_count_out_of_bounds_is_a_warning(cli, small, tmp_path, setting, warning):
    index, _ = small
    box = ["--box", 10050, 10250, 30020, 30180]
    result = run(cli, "extract", index, tmp_path / "out.laz", *box, env=dict(os.environ, KARVIK_NUM_THREADS=setting))
    assert result.returncode == 0, result.stderr
    processors = len(os.sched_getaffinity(0))
    assert result.stderr == (f'karvik: warning: KARVIK_NUM_THREADS="{setting}" '
                             f"{warning.format(most=4 * processors, processors=processors)}\n")
    # The same bytes as with a thread count taken as it is.
    one = run(cli, "extract", index, tmp_path / "one.laz", *box, env=dict(os.environ, KARVIK_NUM_THREADS="1"))
    assert one.returncode == 0
    assert (tmp_path / "out.laz").read_bytes() == (tmp_path / "one.laz").read_bytes()


@pytest.fixture(scope="module")
def many_tiles(tmp_path_factory):
    """A folder of 20,001 tiles, one small LAS file and links to it: an index of them spills SQLite's
    cache, and building it takes long enough to be interrupted."""
    folder = tmp_path_factory.mktemp("many")
    records = dataset.random_records(np.random.default_rng(3), 10, (0.0, 0.0), 10.0, 5.0)
    dataset.write_las(folder / "tile.las", records, (1000.0, 2000.0, 0.0))
    for i in range(20_000):
        os.symlink("tile.las", folder / f"link{i}.las")
    return folder


def temporaries(index):
    return sorted(index.parent.glob(f".{index.name}.karvik-*.gpkg"))


def default_signals():
    """In the child: the signals' default dispositions, even where the tests run with SIGINT ignored."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)


def start_index(cli, index, *args, busy_with):
    """Starts karvik index; returns once busy_with(index) tells that it is writing."""
    process = subprocess.Popen([cli, "index", str(index), *map(str, args)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=default_signals)
    deadline = time.monotonic() + 60
    while not busy_with(index):
        assert process.poll() is None, "the build ended before it could be seen at work"
        assert time.monotonic() < deadline, "the build never started writing"
        time.sleep(0.002)
    return process


@pytest.mark.parametrize("sent", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
@pytest.mark.parametrize("update", [False, True], ids=["new", "update"])
def test_a_signal_stops_index_writing_nothing(cli, many_tiles, tmp_path, sent, update):
    index = tmp_path / "index.gpkg"
    journal = tmp_path / "index.gpkg-journal"
    if update:
        assert run(cli, "index", index, many_tiles / "tile.las").returncode == 0
    else:
        index.write_bytes(b"previous index")
    before = index.read_bytes()
    process = start_index(cli, index, many_tiles, *(["--update"] if update else []),
                          busy_with=(lambda i: journal.exists()) if update else temporaries)
    process.send_signal(sent)
    stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == 128 + sent
    assert (stdout, stderr) == ("", "karvik: interrupted; nothing was written\n")
    assert index.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["index.gpkg"]


def test_a_killed_build_leaves_its_temporary_for_the_next_to_remove(cli, many_tiles, tmp_path):
    index = tmp_path / "index.gpkg"
    process = start_index(cli, index, many_tiles, busy_with=temporaries)
    left = temporaries(index)
    process.kill()
    process.communicate(timeout=60)
    assert temporaries(index) == left
    again = run(cli, "index", index, many_tiles / "tile.las")
    assert again.returncode == 0, again.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["index.gpkg"]


def test_the_temporary_of_a_live_build_survives_another_build(cli, many_tiles, tmp_path):
    index = tmp_path / "index.gpkg"
    process = start_index(cli, index, many_tiles, busy_with=temporaries)
    live = temporaries(index)
    process.send_signal(signal.SIGSTOP)
    try:
        other = run(cli, "index", index, many_tiles / "tile.las")
        assert other.returncode == 0, other.stderr
        assert temporaries(index) == live
    finally:
        process.send_signal(signal.SIGCONT)
    stdout, stderr = process.communicate(timeout=120)
    assert process.returncode == 0, stderr
    assert stdout == f"Indexed 20001 tiles into {index} (20001 read, 0 removed)\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["index.gpkg"]


# Run in a mount namespace of its own on a small tmpfs, which leaves nothing mounted behind.
FULL_DISK_SCRIPT = """
disk=$1 karvik=$2 tiles=$3 out=$4
mount -t tmpfs -o size=32m tmpfs "$disk" || exit 0
touch "$out/mounted"
cd "$disk"
"$karvik" index index.gpkg "$tiles/tile.las" >/dev/null 2>&1 || exit 1
cp index.gpkg "$out/before.gpkg"
dd if=/dev/zero of=filler bs=64k 2>/dev/null
truncate -s -3m filler
"$karvik" index index.gpkg "$tiles" --update >/dev/null 2>"$out/stderr"
echo $? >"$out/status"
ls -A >"$out/listing"
ogrinfo -ro -so index.gpkg >/dev/null 2>&1
echo $? >"$out/ogrinfo"
cp index.gpkg "$out/after.gpkg"
"""


def test_an_update_failing_on_a_full_disk_leaves_the_index_as_it_was(cli, many_tiles, tmp_path):
    """The update's cache spills onto a disk with 3 MB left: it fails, the index unchanged and no journal left."""
    if shutil.which("unshare") is None or shutil.which("ogrinfo") is None:
        pytest.skip("needs unshare (util-linux) and ogrinfo (gdal-bin)")
    disk, out = tmp_path / "disk", tmp_path / "out"
    disk.mkdir()
    out.mkdir()
    namespace = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--map-root-user", "--mount"]
    result = subprocess.run([*namespace, "sh", "-c", FULL_DISK_SCRIPT, "sh", disk, cli, many_tiles, out],
                            capture_output=True, text=True, timeout=300)
    if not (out / "mounted").exists():
        pytest.skip(f"no tmpfs of our own can be mounted here: {result.stderr.strip()}")
    assert result.returncode == 0, result.stderr
    assert (out / "status").read_text() == "1\n"
    assert re.fullmatch(r"karvik: Indexing failed: Output file error: database or disk is full; "
                        r"the index is unchanged: index\.gpkg\n", (out / "stderr").read_text())
    assert (out / "listing").read_text().split() == ["filler", "index.gpkg"]
    assert (out / "ogrinfo").read_text() == "0\n"
    assert (out / "after.gpkg").read_bytes() == (out / "before.gpkg").read_bytes()


@pytest.mark.parametrize("args, message", [
    (["extract", "", "out.las", "--box", 0, 1, 0, 1],
     "Extraction failed: Failed to open GeoPackage: the path is empty"),
    (["index", "", "."], "Indexing failed: Failed to open GeoPackage: the path is empty"),
])
def test_an_empty_index_path_is_named_as_such(cli, tmp_path, args, message):
    result = run(cli, *args, cwd=tmp_path)
    assert result.returncode == 1
    assert (result.stdout, result.stderr) == ("", f"karvik: {message}\n")
    assert list(tmp_path.iterdir()) == []
