#!/usr/bin/env python3
"""zclbench.py - the whole-process rows of scripts/bench: each zcl run beside the plainest
program doing the same work (the sqlite3 shell, or the C floor on libsqlite3), measured in
the same run: the median wall time of RUNS runs, zcl's and the baseline's taken in turn,
and the peak resident memory (the largest of one more run, from /usr/bin/time).

    bench/zclbench.py BUILD WORK RUNS SIZE...

BUILD is a Release build with bench/ (floor_configure, seed_history); WORK an empty
folder for the stores and for the copies of the programs that are run (install()).
Prints one Markdown table: each row the work, zcl's figure, its baseline's, the ratio and
its goal, and both peaks; the rows' progress goes to standard error. The parser's and the
composition's rows are in-process (Google Benchmark).
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

OS_AGENT = "RD"
AGENT = "UD"
def properties(run):
    """A configure run's properties; DB.Port differs from run to run, since a run that
    changes nothing stores no version."""
    return ["INSTANCE=prod", "DB.Port=%d" % (5000 + run), "DB.Host=db1", "LOG.Level=info"]


HISTORY_VERSIONS = 10000

SCHEMA = (
    "CREATE TABLE INODESTS (NODE TEXT PRIMARY KEY NOT NULL, PRODUCT TEXT, HOSTADDR TEXT,"
    " Z9ONLINE TEXT, VERSION TEXT, RESERVED TEXT, THRUNODE TEXT{host});"
)
CONFIG_SCHEMA = (
    "CREATE TABLE ZCLCONFIG (NODE TEXT NOT NULL, VERSION INTEGER NOT NULL, TIME TEXT NOT NULL,"
    " USERNAME TEXT NOT NULL, KIND TEXT NOT NULL, PGCONFIG TEXT, PGSCRIPT TEXT, RESTART TEXT,"
    " PRIMARY KEY (NODE, VERSION));"
    "CREATE TABLE ZCLCONFIGENTRY (NODE TEXT NOT NULL, VERSION INTEGER NOT NULL,"
    " SEQ INTEGER NOT NULL, INSTANCE TEXT NOT NULL, SECTION TEXT NOT NULL, ENTRY TEXT NOT NULL,"
    " VALUE TEXT NOT NULL, PRIMARY KEY (NODE, VERSION, SEQ));"
)


def systems(count):
    """count systems: a management server, then hosts of an OS agent and an agent."""
    rows = [("hub:YB", "YB", "hub", "ip.pipe:#192.0.2.1[1918]", "")]
    i = 0
    while len(rows) < count:
        host = "h%06d" % i
        address = "ip.pipe:#10.%d.%d.%d[1918]" % (i >> 16, (i >> 8) & 255, i & 255)
        for product in (OS_AGENT, AGENT)[:count - len(rows)]:
            rows.append((host + ":" + product, product, host, address, "hub:YB"))
        i += 1
    return rows


def last_agent(rows):
    return [node for node, product, _, _, _ in rows if product == AGENT][-1]


def write_inputs(work, count):
    """The topology for zcl, the same rows as SQL for the sqlite3 shell, and the floor's
    store (with a HOST column and its index)."""
    topology = os.path.join(work, "topology-%d.json" % count)
    sql = os.path.join(work, "import-%d.sql" % count)
    floor_sql = os.path.join(work, "floor-%d.sql" % count)
    rows = systems(count)
    with open(topology, "w") as out:
        out.write('{"systems": [\n')
        out.write(",\n".join(
            '{"node": "%s", "product": "%s", "host": "%s", "address": "%s", "online": true,'
            ' "version": "06.30.00"%s}'
            % (node, product, host, address, ', "thruNode": "%s"' % thru if thru else "")
            for node, product, host, address, thru in rows))
        out.write("\n]}\n")
    for path, with_host in ((sql, False), (floor_sql, True)):
        with open(path, "w") as out:
            out.write("PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\n")
            out.write(SCHEMA.format(host=", HOST TEXT" if with_host else "") + "\n")
            if with_host:
                out.write(CONFIG_SCHEMA + "\n")
            out.write("BEGIN;\n")
            for node, product, host, address, thru in rows:
                values = [node, product, "%s<NM>%s</NM>" % (address, host), "Y", "06.30.00", "",
                          thru] + ([host] if with_host else [])
                out.write("INSERT INTO INODESTS VALUES (%s);\n"
                          % ", ".join("'%s'" % v for v in values))
            out.write("COMMIT;\n")
            if with_host:
                out.write("CREATE INDEX INODESTS_HOST ON INODESTS (HOST);\n")
    return topology, sql, floor_sql


def install(build, work):
    """The programs run, copied into WORK/installed as an installation lays them out, and
    their paths: (zcl, floor). A file as the linker wrote it sits in the page cache in
    small pieces, and each start of a program that maps it pays for that (some 0.3 ms a
    configure run here); the shared libraries the baselines load are installed files,
    so both sides run from copies. With ZCL_BENCH_FILES=disk every file either side runs
    is read back from disk instead, as after a restart (read_back_from_disk)."""
    prefix = os.path.join(work, "installed")
    for folder in ("bin", "lib", "share"):
        shutil.copytree(os.path.join(build, folder), os.path.join(prefix, folder))
    floor = os.path.join(prefix, "bin", "floor_configure")
    shutil.copy2(os.path.join(build, "bench", "floor_configure"), floor)
    if os.environ.get("ZCL_BENCH_FILES") == "disk":
        shell = shutil.which("sqlite3")
        read_back_from_disk([os.path.join(folder, name)
                             for folder, _, names in os.walk(prefix) for name in names]
                            + [shell] + shared_libraries(floor) + shared_libraries(shell))
    return os.path.join(prefix, "bin", "zcl"), floor


def shared_libraries(program):
    """The shared libraries the loader finds for `program`, as ldd lists them."""
    listing = subprocess.run(["ldd", program], stdout=subprocess.PIPE, text=True,
                             check=True).stdout
    return [line.split("=>")[1].split()[0] for line in listing.splitlines()
            if "=> /" in line]


def read_back_from_disk(paths):
    """Drops the cached pages of each file (written out first), so that its next use reads
    it from disk; pages a running process maps stay."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def remove_store(path):
    for suffix in ("", "-wal", "-shm", "-journal"):
        try:
            os.remove(path + suffix)
        except FileNotFoundError:
            pass


def run_once(command, stdin_path=None, env=None):
    """Wall seconds of one run (in `env`, else this process's environment); the run must
    succeed."""
    with open(stdin_path or os.devnull, "rb") as stdin:
        start = time.perf_counter()
        done = subprocess.run(command, stdin=stdin, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, env=env)
        seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("zclbench: %s failed: %s"
                 % (" ".join(command), done.stderr.decode(errors="replace").strip()))
    return seconds


def peak_kib(command, stdin_path=None, env=None):
    """The peak resident memory of one run, as /usr/bin/time measures it (a child of
    this interpreter would count the interpreter's own pages)."""
    report = os.path.join(os.environ["ZCL_BENCH_WORK"], "peak")
    run_once(["/usr/bin/time", "-f", "%M", "-o", report] + command, stdin_path, env)
    with open(report) as text:
        return int(text.read().split()[-1])


class Work:
    """One side of a row: an argument list, or a function of the run's number giving one;
    what to do before each run; the run's standard input; its environment (None: this
    process's)."""

    def __init__(self, command, prepare=None, stdin_path=None, env=None):
        self.argv = command if callable(command) else lambda _: command
        self.prepare = prepare or (lambda: None)
        self.stdin_path = stdin_path
        self.env = env

    def run(self, i):
        self.prepare()
        return run_once(self.argv(i), self.stdin_path, self.env)

    def peak(self, i):
        self.prepare()
        return peak_kib(self.argv(i), self.stdin_path, self.env)


def compare(runs, ours, baseline):
    """The median wall time of `runs` runs of each side, their runs taken in turn so that
    a swing of the machine's load or disk reaches both alike, and the peak memory of one
    more run of each: ((seconds, KiB), (seconds, KiB))."""
    times = ([], [])
    for i in range(runs):
        for side, work in enumerate((ours, baseline)):
            times[side].append(work.run(i))
    return tuple((statistics.median(t), work.peak(runs))
                 for t, work in zip(times, (ours, baseline)))


ROWS = []


def row(name, figures, baseline_name, goal=None):
    """figures: ((seconds, peak KiB or None) of zcl, the same of its baseline)."""
    ours, baseline = figures
    ROWS.append((name, ours, baseline, baseline_name, goal))
    print("zclbench: %s: %.4f s / %.4f s" % (name, ours[0], baseline[0]), file=sys.stderr,
          flush=True)


def medians(program):
    """The median real time (seconds) of each benchmark of a Google Benchmark program,
    by name, over five repetitions."""
    done = subprocess.run([program, "--benchmark_format=json", "--benchmark_repetitions=5",
                           "--benchmark_report_aggregates_only=true"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return {b["run_name"]: b["real_time"] * scale[b["time_unit"]]
            for b in json.loads(done.stdout)["benchmarks"] if b["aggregate_name"] == "median"}


def in_process_rows(build):
    """The response parser beside bare pugixml (bench/soap_bench.cpp), and the request
    composition beside its plainest form (composition_bench, composition_baseline)."""
    bench = os.path.join(build, "bench")
    soap = medians(os.path.join(bench, "soap_bench"))
    row("parseSoapResponseIntoArray, 10 MB",
        ((soap["BM_SoapParseIntoArray"], None), (soap["BM_SoapBaselinePugixml"], None)),
        "pugixml parse + walk + copies", 1.2)
    ours = medians(os.path.join(bench, "composition_bench"))
    plain = medians(os.path.join(bench, "composition_baseline"))
    for count in (1000, 10000, 20000):
        row("request composition, %d properties" % count,
            ((ours["BM_StandardComposition/%d" % count], None),
             (plain["BM_CompositionBaseline/%d" % count], None)), "plain string building")


def print_table():
    def mib(kib):
        return "%.1f" % (kib / 1024.0) if kib else "-"

    def seconds(value):
        if value < 0.01:
            return "%.2f ms" % (value * 1000)
        return "%.1f ms" % (value * 1000) if value < 10 else "%.2f s" % value

    print("| work | zcl | baseline | ratio | goal | zcl peak MiB | baseline peak MiB |"
          " baseline |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    for name, ours, baseline, baseline_name, goal in ROWS:
        ratio = ours[0] / baseline[0]
        print("| %s | %s | %s | %.2fx | %s | %s | %s | %s |"
              % (name, seconds(ours[0]), seconds(baseline[0]), ratio,
                 "<= %.1fx" % goal if goal else "-", mib(ours[1]), mib(baseline[1]),
                 baseline_name))


def main():
    build, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sizes = [int(s) for s in sys.argv[4:]]
    zcl, floor = install(build, work)
    store = os.path.join(work, "store.db")
    shell_db = os.path.join(work, "shell.db")
    floor_db = os.path.join(work, "floor.db")
    os.environ["ZCL_BENCH_WORK"] = work
    os.environ["ZCL_STORE"] = store
    os.environ["QAR_KEYFILE"] = os.path.join(work, "key")
    os.environ.pop("ZCL_TRACE", None)

    for count in sizes:
        topology, sql, floor_sql = write_inputs(work, count)
        label = "%d systems" % count
        row("system import, " + label,
            compare(runs, Work([zcl, "system", "import", topology], lambda: remove_store(store)),
                    Work(["sqlite3", shell_db], lambda: remove_store(shell_db), sql)),
            "sqlite3, one transaction", 1.5)
        select = "SELECT * FROM INODESTS ORDER BY NODE"
        row("system list, " + label,
            compare(runs, Work([zcl, "system", "list"]), Work(["sqlite3", shell_db, select])),
            "sqlite3 select", 1.5)
        row("system list --json, " + label,
            compare(runs, Work([zcl, "system", "list", "--json"]),
                    Work(["sqlite3", "-json", shell_db, select])),
            "sqlite3 -json select", 1.5)
        node = last_agent(systems(count))
        row("system show, " + label,
            compare(runs, Work([zcl, "system", "show", node]),
                    Work(["sqlite3", shell_db, "SELECT * FROM INODESTS WHERE NODE = '%s'" % node])),
            "sqlite3 select")
        remove_store(floor_db)
        subprocess.run(["sqlite3", floor_db], stdin=open(floor_sql, "rb"),
                       stdout=subprocess.DEVNULL, check=True)
        row("configure, " + label,
            compare(runs,
                    Work(lambda i: [zcl, "configuresystem", "-m", node, "-p"] + properties(i)
                         + ["-f"]),
                    Work(lambda i: [floor, floor_db, node, "prod"] + properties(i)[1:])),
            "C floor, indexed host", 1.3 if count <= 5 else 1.5)

    remove_store(store)
    node = "hist:UD"
    subprocess.run([os.path.join(build, "bench", "seed_history"), store, node,
                    str(HISTORY_VERSIONS)], check=True)
    select = ("SELECT c.VERSION, c.TIME, c.USERNAME, e.INSTANCE, e.SECTION, e.ENTRY, e.VALUE"
              " FROM ZCLCONFIG c LEFT JOIN ZCLCONFIGENTRY e USING (NODE, VERSION)"
              " WHERE c.NODE = '%s' ORDER BY c.VERSION, e.SEQ" % node)
    label = "%d versions" % HISTORY_VERSIONS
    row("config history, " + label,
        compare(runs, Work([zcl, "config", "history", node]),
                Work(["sqlite3", "-readonly", store, select])),
        "sqlite3 select", 1.5)
    row("config history --json, " + label,
        compare(runs, Work([zcl, "config", "history", node, "--json"]),
                Work(["sqlite3", "-readonly", "-json", store, select])),
        "sqlite3 -json select", 1.5)
    in_process_rows(build)
    print_table()


if __name__ == "__main__":
    main()
