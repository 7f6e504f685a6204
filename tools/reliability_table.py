#!/usr/bin/env python3
"""Writes docs/RELIABILITY.md from what the reliability checks themselves report.

  tools/reliability_table.py [--build DIR] [--asan DIR] [--tsan DIR] [--fuzz DIR]
                             [--output FILE] [--skip-slow]

- The fault tests are the tests labelled `fault` in the build tree DIR (build), as
  CTest lists them; each is run with GoogleTest's XML output, and the figures are
  the values it records with RecordProperty. --skip-slow leaves out the ones also
  labelled `slow`.
- The fuzz figures are libFuzzer's final statistics in the logs under
  FUZZ/fuzz-logs (build-fuzz), as `make fuzz` leaves them: the inputs tried and
  the seconds run are summed over every log of a target, and a log that ends in
  a libFuzzer error counts as an open finding.
- The sanitizer rows come from CTest's last run in the ASan and TSan build trees
  (build-asan, build-tsan), as `make sanitize` leaves them.
"""

import argparse
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The fault tests: what each one does, and how to show its recorded figures.
FAULTS = [
    ("FaultStderr.ClosedLosesTheLogButNotTheExitStatus", "Standard error closed",
     "`node -v`, a start-up with a missing configuration and a run ended by SIGTERM, each "
     "with file descriptor 2 closed", "{runs} runs; statuses 0, 1 and 0"),
    ("FaultStderr.ClosedStandardDescriptorsAreNotHandedToComponents", "Standard error (or all three standard descriptors) closed, a component with a file",
     "a component keeps a file open from Init to Close; the node is started with descriptor 2 "
     "closed, and with 0, 1 and 2 closed; SIGTERM", "{runs} runs; the file holds only what the "
     "component wrote, no log entry; status 0"),
    ("FaultStderr.ClosedWithoutDevNullAreNotHandedToComponents", "Standard error (or all three standard descriptors) closed and no /dev/null, a component with a file",
     "as above, in a mount namespace whose /dev is an empty file system (skipped where the "
     "tests can't make one)", "{runs} runs; the file holds only what the component wrote, "
     "no log entry; status 0"),
    ("FaultStderr.HelpThatCannotBeWrittenFails", "Standard error that can't take the help asked for",
     "`-h` and `-help` with standard error on /dev/full, `-h` and `--help` with it closed",
     "{runs} runs; status 1 each, nothing on standard output"),
    ("FaultStderr.PipeWithoutReaderIsAFailedWrite", "Standard error a pipe without reader",
     "the reading end is closed before the node starts: `-v`, a missing configuration, a "
     "run stopped by SIGTERM", "{runs} runs; statuses 0, 1 and 0 (an orderly shutdown), "
     "never SIGPIPE (141)"),
    ("FaultStderr.SlowReaderGetsLargeEntriesWholeAndInOrder", "Standard error read slowly, entries above the pipe buffer",
     "4 threads log 200 KiB entries; the test reads 1 KiB at a time and interrupts the "
     "writer with SIGUSR1 (no SA_RESTART)",
     "{entries} entries ({bytes} bytes) whole and in order; {interrupts} signals injected"),
    ("FaultLogger.SixteenThreadsLoggingAtOnceNeverInterleave", "Sixteen threads logging at once",
     "16 threads released together, 10000 entries each; every line parsed",
     "{entries} entries, none torn, each thread's in order"),
    ("FaultSignals.BurstBeforeHandlingIsInstalledTakesTheDefaultAction", "Signal burst during start-up (blocked on the configuration)",
     "the configuration is a FIFO held open: SIGTERM/SIGINT/SIGQUIT bursts while the node "
     "reads it", "{signals} signals injected; each run ends by the default action, nothing written"),
    ("FaultSignals.BurstAcrossStartupEndsByDefaultActionOrInOrder", "Signal burst across the start of signal handling",
     "40 runs, a burst of 5 signals at delays from 0 to 16 ms after the start",
     "{signals} signals injected; {default_action} runs ended by the default action, "
     "{orderly} shut down in order with one shutdown line"),
    ("FaultSignals.SignalOnceStartedIsWrittenShutsDownInOrder", "Exit signal the moment \"app started\" is written",
     "the node runs under ptrace, and SIGTERM is sent at the exit of the write of the line, "
     "as a supervisor that signals on reading it", "{signals} signal injected; "
     "an orderly shutdown, status 0"),
    ("FaultSignals.BurstDuringShutdownGivesOneOrderlyShutdown", "Signal burst during shutdown",
     "5 runs, 100 signals each right after the first", "{signals} signals injected; one "
     "\"received exit signal\" line and status 0 each run"),
    ("FaultStdout.VersionThatCannotBeWrittenFails", "Standard output that can't be written",
     "`node -v` with standard output on /dev/full, and closed",
     "{runs} runs; status 1 and \"write /dev/stdout: ...\" on standard error"),
    ("FaultStdout.VersionWaitsOnAFullNonBlockingPipe", "Standard output a full non-blocking pipe",
     "`node -v` while the pipe holds 64 KiB; the test drains it after 200 ms",
     "the line follows the {bytes_waited_behind} bytes ahead of it; status 0"),
    ("FaultStdout.FullPipeAtTheExitCostsOnlyItsBytes", "Standard output a full pipe nobody reads at the exit",
     "a component printf's a line (left in stdio's buffer); the pipe is full before the node "
     "starts and never read; SIGTERM", "an orderly shutdown, status 0, {ms} ms after the signal "
     "(the flush's bound: 1 s)"),
    ("FaultComponents.NameThatThrowsIsAPanic", "A component whose Name throws",
     "the exception at Register, in a failed Init's error, in the Run timing and in a failed "
     "Close's error", "{runs} runs; a panic naming the component's type and the exception, "
     "status 2 each"),
    ("FaultLogger.ExitWhileThreadsLogLeavesNoEntryTorn", "Exit while library threads log",
     "a node with 8 threads logging 200 KiB entries without pause is sent SIGTERM; 3 runs",
     "{entries} entries, the last ones included, whole at the exit; status 0"),
    ("FaultLogger.ThreadCancelledWhileWritingFinishesItsEntry", "A logging thread cancelled in its write",
     "a thread's entry waits for room on a full pipe; pthread_cancel, then the pipe is drained "
     "and another thread logs", "{cancels} cancel injected; the entry whole, the thread "
     "cancelled after it, the next entry written; status 0"),
    ("FaultLogger.ExitBehindAQueueOfLargeEntriesCutsNone", "Exit behind more than 2 s of queued entries",
     "32 threads log 1 MiB entries into a reader that takes about 13 MB/s (64 KiB each 5 ms); "
     "SIGTERM", "{entries} entries whole, the last one included; shutdown and exit {exit_ms} ms "
     "after the signal; status 0"),
    ("FaultSignals.ForgedDumpSignalFromAnotherProcessIsIgnored", "Dump signal forged by another process",
     "a child process queues SIGRTMIN+5 to the thread and to the process, as SI_QUEUE, SI_TKILL "
     "and SI_USER, claiming the node's pid and carrying the addresses 0x1, 0xdead0000 and -1 as "
     "the slot to fill", "{signals} signals accepted by the kernel and ignored; a capture "
     "afterwards succeeds"),
    ("FaultSignals.DumpSignalBeforeAnyDumpIsIgnored", "Dump signal sent from outside before any dump",
     "once \"app started\" is written, another process sends SIGRTMIN+5 to the node with kill, "
     "then SIGTERM once it has been taken", "ignored; an orderly shutdown, status 0"),
    ("FaultSignals.AlarmFloodDuringTheShutdownChangesNothing", "SIGALRM flood from another process during the shutdown",
     "two threads send SIGALRM without pause while a component's Close waits for the test; "
     "then the close is let end", "{signals} signals injected; an orderly shutdown, status 0"),
    ("FaultSignals.StopPastTheDeadlinesLeavesTheWatchdogReportWhole", "Stopped past the close watchdog and the process deadline",
     "a program with a 200 ms watchdog and a 300 ms process deadline stops itself; SIGCONT "
     "a second later", "the report line, the dump and the panic whole, no \"shutdown timeout\"; status 2"),
    ("FaultSignals.InheritedMaskOrFewDescriptorsStillShutDownInOrder", "Exit signals blocked in the inherited mask; 4 descriptors",
     "started with SIGTERM, all three or five signals blocked, or with RLIMIT_NOFILE 4; one "
     "signal after \"app started\"", "{runs} runs; each shuts down in order, status 0"),
    ("FaultLimits.NoThreadForTheWatchdogClosesInOrderOrEndsAtTheDeadline", "No task for the close watchdog",
     "RLIMIT_NPROC 1 (as a user of its own when the tests run as root): the node sent SIGTERM, "
     "and a close that hangs under a 200 ms watchdog",
     "{runs} runs; components closed in order, status 0; the hung close ended at its deadline "
     "with the report and panic lines, status 2"),
    ("FaultLimits.TinyAddressSpaceFailsLoudlyNeverAborts", "Address space too small for the process",
     "RLIMIT_AS from 5 to 10 MiB in steps of 32 KiB: `-v`, and a configuration with a syntax error",
     "{runs} runs, {refused_by_loader} refused by the dynamic loader (127); the others answered or "
     "ended with status 1 and \"set-up: cannot allocate memory\", \"yaml: cannot allocate memory\" "
     "or the syntax error; no abort"),
    ("FaultLimits.FileSizeLimitOnTheOutputIsAFailedWrite", "Output file at the file-size limit",
     "RLIMIT_FSIZE on a file as standard output for `-v` (10 bytes), as standard error for a "
     "run ended by SIGTERM (300) and for a missing configuration (100)",
     "{runs} runs; `-v` status 1 and \"write /dev/stdout: file too large\", the run 0, the "
     "missing configuration 1; never SIGXFSZ (153)"),
    ("FaultWatchdog.ExpiryWithReaderGoneOrStalledEndsWithStatusTwo", "A close hangs, the reader of standard error is gone or stalled",
     "a 200 ms close watchdog expires with standard error a pipe without reader, and a full "
     "pipe nobody reads",
     "{runs} runs; status 2 each, not SIGPIPE (141); the stalled one ended {stalled_ms} ms "
     "after the start"),
    ("FaultWatchdog.DumpDescribesAThreadThatBlocksEverySignal", "A close hangs in a program that blocks every signal",
     "every signal blocked before the watchdog starts; the main thread hangs in read",
     "the hung thread is described by its state, wait channel, system call 0 and its pc in "
     "read; status 2"),
    ("FaultTimeZone.LongAbbreviationIsWrittenWholeAndAlone", "Time zone with a long abbreviation",
     "TZ a rule whose abbreviation is 200 letters: the write-error report's text and an "
     "error entry's time element", "the report holds the {abbreviation_letters} letters and "
     "nothing else; the element is the usual one"),
    ("FaultTimeZone.OffsetsOfAHundredHoursOrMoreAreWrittenWithEveryDigit", "Time zone a hundred hours or more from UTC",
     "zone files at 99:59, ±100, 1000 hours and the extreme 32-bit offsets: the time "
     "element, the report's time and a logged entry",
     "{offsets} offsets; each written with every digit of its hours, e.g. +10000"),
    ("FaultNoProc.FatalEntryHasItsStackTrace", "No /proc: the fatal entry's stack trace",
     "an empty tmpfs over /proc in a mount namespace of the node's own (and a user "
     "namespace unless run as root): a start-up without its configuration file",
     "{runs} run; status 1, the entry's frames node::Main and main with their files"),
    ("FaultNoProc.DumpShowsTheCurrentAndTheMainThread", "No /proc: the dump of a hung close",
     "the same namespace: a close that hangs under a 200 ms watchdog",
     "{runs} run; status 2; the dump says the kernel's list is unavailable and shows the main "
     "thread in HangInClose and the watchdog with their frames; the panic's frames"),
    ("FaultThreadDump.ThreadsPastTheRoomAreNotInterrupted", "All-thread capture into a small buffer among many threads",
     "64 threads that block the dump's signal and look for it pending afterwards; a "
     "capture into 200 bytes", "{interrupted} of {threads} threads interrupted (at most one "
     "group of 8 may be)"),
    ("FaultSmallStack.FatalStartUpEntryUnderAStackLimitOf24KiB", "Stack limit of 24 KiB",
     "RLIMIT_STACK 24 KiB: a start-up without its configuration file, whose fatal entry is "
     "the process's first stack trace; 10 runs, the kernel placing the stack anew each time",
     "{runs} runs; status 1 each, the entry with its frames node::Main and main"),
    ("FaultSmallStack.FatalStartUpEntryWithoutATaskGivesAddresses", "Stack limit of 24 KiB and no task to spare",
     "RLIMIT_STACK 24 KiB and RLIMIT_NPROC 1 (as a user of its own when the tests run as "
     "root): the same start-up, with no thread to look the frames up",
     "{runs} run; status 1, the frames as addresses with the program's path and offsets"),
    ("FaultSmallStackDeathTest.ErrorEntryFromTheSmallestThreadStack", "Error entry from the smallest thread stack",
     "a thread of PTHREAD_STACK_MIN bytes writes the first error entry of a fresh process",
     "the entry is written with its frames ({stack_bytes}-byte stack); no crash"),
    ("FaultStderr.StalledPipeEndsWithinTheShutdownBound", "Standard error stalled at shutdown",
     "after \"app started\" the pipe is filled and no longer read; then SIGTERM",
     "ended {seconds} s after the signal, status 2 (bound: 63 s, and at most 1 s more for the report)"),
    ("FaultStderr.StalledAtTheStartedEntryEndsWithinTheShutdownBound",
     "Standard error stalled at \"app started\", then an exit signal",
     "a one-page pipe filled so that the entries before \"app started\" fit and it does not; "
     "SIGTERM once the exit signals are caught, the main thread blocked in that write",
     "ended {seconds} s after the signal, status 2 (bound: 63 s, and at most 1 s more for the report)"),
    ("FaultConfig.UnreadableFileIsFatal", "Configuration unreadable for the running user",
     "mode 0200, run as user 65534 when the tests run as root", "\"open PATH: permission denied\", status 1"),
    ("FaultConfig.ClosedStandardInputIsNoConfiguration", "Configuration on a standard input the node was started without",
     "`-c /dev/stdin` with descriptor 0 closed", "\"open /dev/stdin: no such file or "
     "directory\" in the fatal entry, status 1"),
    ("FaultConfig.MemoryExhaustionIsAFailedLoad", "Configuration that exhausts memory",
     "`prlimit --as=256MiB`: `-c /dev/zero`, and a 48 MB file of 8 million list items",
     "{runs} runs; \"read /dev/zero: cannot allocate memory\" and \"yaml: cannot allocate "
     "memory\" in the fatal entry, status 1"),
    ("FaultConfig.ManyEqualKeysGiveABoundedEntry", "Small file of one key repeated thousands of times",
     "1000 and 4000 lines `x: 1` (5 and 20 KB) under `prlimit --as=1GiB`: the first messages "
     "exact, then their count", "largest fatal entry {largest_entry_bytes} bytes, status 1"),
    ("FaultConfig.SwarmKeyReadAsAnotherNodeStaysOutOfTheLog", "Swarm key that YAML reads as an alias or a mapping",
     "an unquoted key beginning with `*` in block and flow style and inside a list; a key "
     "in braces with a repeated entry", "{runs} runs; status 1, no byte of the key in the log"),
    ("FaultConfig.CrashWritesNoCoreHoldingTheSwarmKey", "A crash with core files allowed",
     "the core limit raised to its hard limit, cores written to the working directory "
     "(skipped where core_pattern sends them elsewhere): SIGSEGV, SIGABRT and SIGXCPU after "
     "\"app started\", also with a preloaded prctl that refuses to make the process undumpable "
     "(as a seccomp filter may)", "{signals} signals injected; {cores} core files written, no byte of "
     "the swarm key on disk"),
    ("FaultConfig.SwarmKeyReachedByAnAliasStaysOutOfTheDump", "Listen address that is an alias of the swarm key",
     "the key anchored and its alias among the listen addresses, in block and flow style, "
     "the anchor on the key or on the address; SIGTERM", "{runs} runs; status 0, each such "
     "address masked in the dump, no byte of the key in the log"),
    ("FaultConfig.EncodingErrorInALaterDocumentIsIgnoredAtAnyOffset", "Encoding error in a later document",
     "an invalid byte after `---` at 0 to 100000 bytes from the end of the first document",
     "{runs} runs; each loads the first document and shuts down with status 0"),
    ("FaultConfig.HundredsOfMegabytesLoad", "Configuration of hundreds of megabytes",
     "generated file of listen addresses; the dump is checked to hold every address",
     "{megabytes} MiB, {addresses} addresses: \"app started\" after {seconds} s, peak RSS "
     "{peak_rss_mib} MiB"),
]

FUZZERS = [
    ("options", "Command-line options", "`OptionSet::Parse` with the node's three options over "
     "NUL-separated arguments; every failure must be one of the four messages"),
    ("config", "Configuration file content", "`NewFromText` (YAML tree and decoder); every failure "
     "must start with \"yaml: \"; then the content followed by a secret (the swarm key or a "
     "consumer's) written unquoted in a secret position: no byte of it in the error or the dump; "
     "-timeout=10, -rss_limit_mb=2048"),
    ("encoder", "Log field values", "`AppendMember` into \"{...}\", decoded by a strict JSON "
     "decoder; must give key and value back with each invalid UTF-8 byte as U+FFFD"),
]


def labelled_tests(build_dir, include, exclude):
    """The tests CTest lists in `build_dir` with label `include` and not `exclude`:
    [(name, command, working directory)]."""
    args = ["ctest", "--test-dir", build_dir, "-L", include, "--show-only=json-v1"]
    if exclude:
        args += ["-LE", exclude]
    listed = subprocess.run(args, capture_output=True, text=True, check=False)
    if listed.returncode != 0 or not listed.stdout.strip():
        return []
    tests = []
    for test in json.loads(listed.stdout).get("tests", []):
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        if "command" in test:
            tests.append((test["name"], test["command"], props.get("WORKING_DIRECTORY")))
    return tests


def run_gtest(command, cwd):
    """Runs one GoogleTest test by its CTest command; returns {test name: (passed,
    skipped, properties)}."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.xml")
        subprocess.run(command + ["--gtest_output=xml:" + out], cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        if not os.path.exists(out):
            return {}
        results = {}
        for case in ET.parse(out).getroot().iter("testcase"):
            name = case.get("classname") + "." + case.get("name")
            props = {p.get("name"): p.get("value") for p in case.iter("property")}
            skipped = case.find("skipped") is not None or case.get("result") == "skipped"
            passed = case.find("failure") is None
            results[name] = (passed, skipped, props)
        return results


def fuzz_figures(fuzz_dir, name):
    """Sums libFuzzer's final statistics over every log of target `name`."""
    runs = seconds = logs = findings = 0
    for path in sorted(glob.glob(os.path.join(fuzz_dir, "fuzz-logs", name + "-*.log"))):
        with open(path, errors="replace") as f:
            text = f.read()
        units = re.findall(r"^stat::number_of_executed_units: (\d+)", text, re.M)
        if not units:
            continue
        logs += 1
        runs += int(units[-1])
        done = re.findall(r"^Done \d+ runs in (\d+) second", text, re.M)
        if done:
            seconds += int(done[-1])
        else:  # stopped by a finding: the time is the last status line's
            findings += 1
            stamps = re.findall(r"^#\d+\s.*?exec/s: (\d+)", text, re.M)
            seconds += int(units[-1]) // max(1, int(stamps[-1])) if stamps else 0
    regressions = len(glob.glob(os.path.join(ROOT, "fuzz", "regressions", name, "*")))
    seeds = len(glob.glob(os.path.join(ROOT, "fuzz", "corpus", name, "*")))
    return runs, seconds, logs, findings, regressions, seeds


def ctest_figures(build_dir):
    """(passed, skipped, total) of the last CTest run in `build_dir`, or None."""
    path = os.path.join(build_dir, "Testing", "Temporary", "LastTest.log")
    if not os.path.exists(path):
        return None
    with open(path, errors="replace") as f:
        text = f.read()
    total = len(re.findall(r"^\d+/\d+ Testing: ", text, re.M))
    passed = len(re.findall(r"^Test Passed\.", text, re.M))
    failed = len(re.findall(r"^Test Failed\.", text, re.M))
    return passed, total - passed - failed, total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--asan", default=os.path.join(ROOT, "build-asan"))
    parser.add_argument("--tsan", default=os.path.join(ROOT, "build-tsan"))
    parser.add_argument("--fuzz", default=os.path.join(ROOT, "build-fuzz"))
    parser.add_argument("--output", default=os.path.join(ROOT, "docs", "RELIABILITY.md"))
    parser.add_argument("--skip-slow", action="store_true",
                        help="leave out the fault tests labelled slow")
    args = parser.parse_args()

    results = {}
    for name, command, cwd in labelled_tests(args.build, "fault", "slow" if args.skip_slow else ""):
        results.update(run_gtest(command, cwd))

    rows = []
    failures = 0
    for name, label, how in FUZZERS:
        runs, seconds, logs, findings, regressions, seeds = fuzz_figures(args.fuzz, name)
        if logs == 0:
            result = "not run"
        else:
            result = (f"{runs:,} inputs in {seconds} s over {logs} run{'s' if logs != 1 else ''}; "
                      f"{findings} finding{'s' if findings != 1 else ''} open; "
                      f"{seeds} seeds, {regressions} regression inputs replayed by CTest")
        failures += findings
        rows.append((label, f"fuzz_{name}: {how}", result))
    for test, label, how, figures in FAULTS:
        if test not in results:
            rows.append((label, f"`{test}`: {how}", "not run"))
            continue
        passed, skipped, props = results[test]
        if skipped:
            result = "skipped"
        else:
            try:
                shown = figures.format(**props)
            except KeyError:
                shown = ", ".join(f"{k} {v}" for k, v in props.items())
            result = ("pass: " if passed else "FAIL: ") + shown
            failures += 0 if passed else 1
        rows.append((label, f"`{test}`: {how}", result))
    # A fault test not described above still gets its row.
    described = {test for test, _, _, _ in FAULTS}
    for test in sorted(set(results) - described):
        passed, skipped, props = results[test]
        shown = ", ".join(f"{k} {v}" for k, v in props.items())
        result = "skipped" if skipped else ("pass" if passed else "FAIL") + (": " + shown if shown else "")
        failures += 0 if passed or skipped else 1
        rows.append((test, f"`{test}`", result))
    for build, label, how in [
        (args.asan, "Whole suite under ASan + UBSan",
         "`make sanitize`: unit and end-to-end tests, leak checking on (the node's own runs too: "
         "it checks before it ends), halt on the first report"),
        (args.tsan, "Threaded tests under TSan",
         "`make sanitize`: the tests labelled `threads` or `signals` (logger lock, watchdog, "
         "all-thread capture, container lock, fault tests of threads and signals); the tests "
         "that count the process's threads or wait on the all-thread dump skip themselves, "
         "saying why"),
    ]:
        figures = ctest_figures(build)
        if figures is None:
            rows.append((label, how, "not run"))
        else:
            ok, skipped, total = figures
            failures += total - ok - skipped
            shown = f"{ok} of {total} tests pass"
            if skipped:
                shown += f", {skipped} skip themselves under this sanitizer"
            rows.append((label, how, shown))

    signals = sum(int(props.get("signals", 0)) + int(props.get("interrupts", 0))
                  for _, _, props in results.values())
    broken_stderr = {test for test, label, _, _ in FAULTS if label.startswith("Standard error")}
    runs = sum(int(props.get("runs", 0)) for name, (_, _, props) in results.items()
               if name in broken_stderr)
    entries = sum(int(props.get("entries", 0)) for _, _, props in results.values())
    inputs = sum(fuzz_figures(args.fuzz, name)[0] for name, _, _ in FUZZERS)
    lines = [
        "# Reliability",
        "",
        "What the node is put through beyond its ordinary tests, and how it fared. Generated by",
        "`tools/reliability_table.py` from the fault tests' recorded figures, libFuzzer's final",
        "statistics (`make fuzz`) and the sanitizer runs (`make sanitize`); do not edit by hand.",
        "",
        "| Fault or input | How it is tested | Result |",
        "| --- | --- | --- |",
    ]
    for row in rows:
        lines.append("| " + " | ".join(cell.replace("|", "\\|") for cell in row) + " |")
    lines.append("")
    lines.append(f"In all: {inputs:,} fuzz inputs; {signals} signals injected and {runs} runs with a "
                 f"broken standard error; {entries} log entries checked line by line.")
    lines.append("")
    with open(args.output, "w") as f:
        f.write("\n".join(lines))
    print(f"wrote {args.output}: {len(rows)} rows, {failures} failing")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
