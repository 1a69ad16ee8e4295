"""The table of tools/bench: the figures of one run, each ratio with its
target, printed and written with what each benchmark measures, and why, to
the report (docs/benchmarks.md).

Usage: bench-report.py RUN_JSON INTERLEAVED_JSON ISOLATED_INTERLEAVED_JSON [REPORT]
"""
import datetime
import json
import os
import platform
import subprocess
import sys

SCALE = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def medians(path):
    return {b["run_name"]: b for b in json.load(open(path))["benchmarks"]
            if b.get("aggregate_name", "median") == "median"}


in_a_row = medians(sys.argv[1])      # five repetitions in a row
runs = dict(in_a_row)
runs.update(medians(sys.argv[2]))    # eighty in random turn
in_turn_with_isolated = medians(sys.argv[3])
runs.update({name: b for name, b in in_turn_with_isolated.items() if name != "BM_query_resident"})


def ms(name, source=None):
    b = (source or runs)[name]
    return b["real_time"] * SCALE[b["time_unit"]]


def ms_beside_isolated(name):
    return ms(name, in_turn_with_isolated)


lines = []


def out(text=""):
    lines.append(text)


def check(label, value, target, ok):
    out(f"{label:<48} {value:>10} target {target:<12} {'met' if ok else 'NOT met'}")


rows = [
    ("query_opn_name, resident interpreter", "BM_query_resident"),
    ("query_opn_name, fresh interpreter", "BM_query_fresh"),
    ("bare resident floor: import, call, convert, drop", "BM_resident_floor"),
    ("query_opn_name, isolated (child of the worker)", "BM_query_isolated"),
    ("isolated floor: reply", "BM_floor_call"),
    ("isolated floor: reply and exit status", "BM_floor_call_exit_status"),
    ("isolated floor, importing the module at the call", "BM_floor_call_importing"),
    ("resident, in turn with the isolated calls", "BM_query_resident", in_turn_with_isolated),
    ("bare Py_Initialize + import + Py_FinalizeEx", "BM_bare_interpreter_cycle"),
    ("python3 subprocess per call", "BM_python3_subprocess"),
    ("common-function call without a listening window", "BM_call_not_listening"),
    ("common-function call with a listening window", "BM_call_listening"),
    ("modify_bitstream, success", "BM_bitstream_success"),
    ("modify_bitstream, failure without reasons", "BM_bitstream_failure_without_reasons"),
    ("modify_bitstream, failure with two reasons", "BM_bitstream_failure_with_two_reasons"),
]
BIG_RESIDENT = "BM_bitstream_256mb_resident/iterations:3"
BIG_ISOLATED = "BM_bitstream_256mb_isolated/iterations:3"
out(f"{'per call (median)':<48} {'ms':>10}")
for label, name, *source in rows:
    out(f"{label:<48} {ms(name, *source):>10.3f}")
out(f"{'modify_bitstream 256 MB, resident':<48} {ms(BIG_RESIDENT):>10.1f}")
out(f"{'modify_bitstream 256 MB, isolated':<48} {ms(BIG_ISOLATED):>10.1f}")
out("(the first nine rows: of 80 repetitions in random turn, rows 4-8 with each other,")
out(" the others with each other; the rest: of 5)")

# Processor time: the five repetitions of 0.3 s, long enough for the
# workers' times, counted in clock ticks.
def cpu(name):
    return in_a_row[name]["cpu_ms"]


back = runs["BM_isolated_back_to_back"]
floor_back = runs["BM_floor_back_to_back"]
out()
out(f"{'processor time per call (median)':<48} {'ms':>10}")
out(f"{'resident, host':<48} {cpu('BM_query_resident'):>10.3f}")
out(f"{'isolated, host + worker + call process':<48} {cpu('BM_query_isolated'):>10.3f}")
out(f"{'isolated floor, host + worker + call process':<48} {cpu('BM_floor_call'):>10.3f}")
out(f"{'isolated floor with exit status, the same':<48} {cpu('BM_floor_call_exit_status'):>10.3f}")
out(f"{'isolated floor importing at the call, the same':<48} {cpu('BM_floor_call_importing'):>10.3f}")
out()
out(f"{'back-to-back calls, each timed':<48} {'median':>10} {'p90':>8}")
out(f"{'isolated':<48} {back['p50_ms']:>10.3f} {back['p90_ms']:>8.3f}")
out(f"{'isolated floor':<48} {floor_back['p50_ms']:>10.3f} {floor_back['p90_ms']:>8.3f}")

one = runs["BM_isolated_throughput/real_time/threads:1"]["items_per_second"]
eight = runs["BM_isolated_throughput/real_time/threads:8"]["items_per_second"]
floor_eight = runs["BM_floor_throughput/real_time/threads:8"]["items_per_second"]
importing_eight = runs["BM_floor_importing_throughput/real_time/threads:8"]["items_per_second"]
big_resident = runs[BIG_RESIDENT]
big_isolated = runs[BIG_ISOLATED]
out()
out(f"{'isolated calls per second, 1 host thread':<48} {one:>10.0f}")
out(f"{'isolated calls per second, 8 host threads':<48} {eight:>10.0f}")
out(f"{'isolated floor calls/s, 8 threads, 4 workers':<48} {floor_eight:>10.0f}")
out(f"{'the same, importing the module at the call':<48} {importing_eight:>10.0f}")
out(f"{'peak PSS, 256 MB bitstream, resident':<48} {big_resident['peak_mb']:>8.0f} MB")
out(f"{'peak PSS host+worker+child, 256 MB, isolated':<48} {big_isolated['peak_mb']:>8.0f} MB")
out(f"{'peak RSS, 256 MB bitstream, resident':<48} {big_resident['peak_rss_mb']:>8.0f} MB")
out(f"{'sum of peak RSS host+worker+child, isolated':<48} {big_isolated['peak_rss_mb']:>8.0f} MB")
memory = runs["BM_resident_memory/iterations:1"]
rss100, rss10k = memory["rss_after_100_kb"], memory["rss_after_10000_kb"]
out()
out(f"{'resident RSS after 100 calls':<48} {rss100/1024:>8.1f} MB")
out(f"{'resident RSS after 10,000 calls':<48} {rss10k/1024:>8.1f} MB")
out()
speedup = ms("BM_query_fresh") / ms("BM_query_resident")
check("fresh / resident", f"{speedup:.0f}x", ">= 50x", speedup >= 50)
resident_floor = ms("BM_query_resident") / ms("BM_resident_floor")
check("resident / resident floor", f"{resident_floor:.2f}x", "<= 1.5x", resident_floor <= 1.5)
floor = ms("BM_query_fresh") / ms("BM_bare_interpreter_cycle")
check("fresh / bare cycle", f"{floor:.2f}x", "<= 1.15x", floor <= 1.15)
# Two calls into the same compiled script, one with a failure-reason window
# around its interpreter (get_vek_root_key) and one without (query_opn_name).
# The pair called in turn, so that load falls on both alike.
pair = runs["BM_call_pair_in_turn"]
listening = pair["listening_us"] / pair["not_listening_us"]
check("listening / non-listening call", f"{listening:.2f}x", "<= 1.5x", listening <= 1.5)
extra = ms("BM_bitstream_failure_without_reasons") - ms("BM_bitstream_success")
check("failure without reasons - success", f"{extra:.3f} ms", "<= 5 ms", extra <= 5)
isolated_speedup = ms("BM_query_fresh") / ms("BM_query_isolated")
check("fresh / isolated", f"{isolated_speedup:.1f}x", ">= 5x", isolated_speedup >= 5)
scaling = eight / one
check("8 threads / 1 thread, isolated", f"{scaling:.1f}x", ">= 4x", scaling >= 4)
growth = (rss10k - rss100) / 1024
check("RSS growth 100 -> 10,000 calls", f"{growth:.2f} MB", "< 5 MB", growth < 5)
out()
isolated_resident = ms_beside_isolated("BM_query_isolated") / ms_beside_isolated("BM_query_resident")
check("isolated / resident time", f"{isolated_resident:.1f}x", "<= 5x", isolated_resident <= 5)
spread = back["p90_ms"] / back["p50_ms"]
check("isolated p90 / median, back to back", f"{spread:.2f}x", "<= 1.5x", spread <= 1.5)
cpu_ratio = cpu("BM_query_isolated") / cpu("BM_query_resident")
check("isolated / resident processor time", f"{cpu_ratio:.1f}x", "<= 15x", cpu_ratio <= 15)
floor_time = ms_beside_isolated("BM_query_isolated") / ms_beside_isolated("BM_floor_call")
out(f"{'isolated / floor time':<48} {floor_time:>9.1f}x")
floor_cpu = cpu("BM_query_isolated") / cpu("BM_floor_call")
out(f"{'isolated / floor processor time':<48} {floor_cpu:>9.1f}x")
floor_rate = eight / floor_eight
check("isolated / floor calls/s, 8 threads", f"{floor_rate:.2f}x", ">= 0.5x", floor_rate >= 0.5)
# The floor whose children import the module at their call, as the
# library's must: what the design costs under the library's contract.
importing_time = ms_beside_isolated("BM_query_isolated") / ms_beside_isolated("BM_floor_call_importing")
out(f"{'isolated / importing floor time':<48} {importing_time:>9.2f}x")
importing_cpu = cpu("BM_query_isolated") / cpu("BM_floor_call_importing")
out(f"{'isolated / importing floor processor time':<48} {importing_cpu:>9.2f}x")
out(f"{'isolated / importing floor calls/s, 8 threads':<48} {eight / importing_eight:>9.2f}x")
out(f"{'importing floor / floor calls/s, 8 threads':<48} {importing_eight / floor_eight:>9.2f}x")
big_ratio = ms(BIG_ISOLATED) / ms(BIG_RESIDENT)
check("256 MB isolated / resident time", f"{big_ratio:.2f}x", "<= 0.75x", big_ratio <= 0.75)
peak = big_isolated["peak_mb"] / big_isolated["payload_mb"]
check("256 MB isolated peak PSS / payload", f"{peak:.2f}x", "<= 2.2x", peak <= 2.2)
peak_rss = big_isolated["peak_rss_mb"] / big_isolated["payload_mb"]
check("256 MB isolated sum of peak RSS / payload", f"{peak_rss:.2f}x", "<= 2.2x", peak_rss <= 2.2)

table = "\n".join(lines)
print(table)

if len(sys.argv) > 4:
    here = os.path.dirname(os.path.abspath(__file__))
    template = open(os.path.join(here, "bench-report.md")).read()
    try:
        commit = subprocess.run(["git", "-C", here, "describe", "--always", "--dirty"],
                                capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    machine = (f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, "
               f"commit {commit}, nproc {len(os.sched_getaffinity(0))} of "
               f"{os.cpu_count()} processors, {platform.machine()}, "
               f"CPython {platform.python_version()}, load average at the end "
               f"{os.getloadavg()[1]:.1f} (over five minutes)")
    with open(sys.argv[4], "w") as report:
        report.write(template.replace("@MACHINE@", machine).replace("@TABLE@", table))
