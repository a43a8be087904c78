#!/usr/bin/env python3
"""A client of `tuvo bridge-worker`: drives the worker over its standard streams the way a
host program does, one request line at a time, and checks every reply line byte for byte.

Usage: bridge_client_test.py PATH/TO/tuvo [unittest arguments]
"""
import json
import os
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

TUVO = ""
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.normpath(os.path.join(HERE, "..", "fixtures", "bridge"))

LINE_LIMIT = 67108864
TAIL = b',"stderr":"","execution":{"engine":"tuvo-register-vm","tuvo_version":"4.1.0"}}'
REPLY_TIMEOUT = 120  # seconds for any one reply


def quote(text):
    """The reply's quoting of a text made of printable characters."""
    return json.dumps(text, ensure_ascii=False).encode()


def error_line(phase, code, message, stdout=""):
    return (b'{"schema":1,"ok":false,"phase":' + quote(phase) + b',"error":{"code":' + quote(code) +
            b',"message":' + quote(message) + b'},"stdout":' + quote(stdout) + TAIL)


def ok_line(result, stdout=""):
    return b'{"schema":1,"ok":true,"result":' + result + b',"stdout":' + quote(stdout) + TAIL


def request(**members):
    return json.dumps({"schema": 1, **members}).encode() + b"\n"


def worker_env(tmpdir, **extra):
    env = {k: v for k, v in os.environ.items() if k != "TUVO_COMPILER_TUBC"}
    env["TMPDIR"] = tmpdir
    env.update(extra)
    return env


def assemble(source, output):
    done = subprocess.run([TUVO, "asm", source, "-o", output], capture_output=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError("cannot assemble %s: %s" % (source, done.stderr.decode()))


class Worker:
    """One running worker; `ask` writes a line and waits (bounded) for its reply."""

    def __init__(self, cwd, env, executable=None):
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([executable or TUVO, "bridge-worker"], cwd=cwd, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        self.pending = b""

    def send(self, line):
        self.proc.stdin.write(line)
        self.proc.stdin.flush()

    def reply(self):
        deadline = time.monotonic() + REPLY_TIMEOUT
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no reply within %d s" % REPLY_TIMEOUT)
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    raise AssertionError("worker ended without a reply")
                self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line

    def ask(self, line):
        self.send(line)
        return self.reply()

    def close(self):
        """Ends the input; the exit status and whatever came after the last reply. What the
        worker wrote on standard error is kept in `stderr`."""
        self.proc.stdin.close()
        status = self.proc.wait(timeout=REPLY_TIMEOUT)
        rest = self.proc.stdout.read()
        self.proc.stdout.close()
        self.err.seek(0)
        self.stderr = self.err.read()
        self.err.close()
        return status, self.pending + rest


class TempDirs(unittest.TestCase):
    """A fresh work directory and a fresh TMPDIR per test, removed afterwards."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tuvo-bridge-client-")
        self.work = os.path.join(self.root, "work")
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.work)
        os.makedirs(self.tmp)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def fixture(self, name, directory=None):
        """Assembles fixture NAME.tusm into DIRECTORY (the work directory) as NAME.tubc."""
        out = os.path.join(directory or self.work, name + ".tubc")
        assemble(os.path.join(FIXTURES, name + ".tusm"), out)
        return out

    def assert_no_temporaries(self):
        self.assertEqual(os.listdir(self.tmp), [])


class Protocol(TempDirs):
    def test_envelope_rows(self):
        schema, parse = "TUVO_ERR_SCHEMA", "TUVO_ERR_PARSE"
        rows = [
            (b"\n", parse, "invalid request JSON"),
            (b"    \n", parse, "invalid request JSON"),
            (b'{"schema":1\n', parse, "invalid request JSON"),
            (b'{"schema":1} 2\n', parse, "invalid request JSON"),
            (b'"\xff"\n', parse, "request is not UTF-8"),
            (b'{"schema":1,"op":"\xc3"}\n', parse, "request is not UTF-8"),
            (b'{"schema":1.0,"op":"run"}\n', schema, "expected schema 1"),
            (b'[{"schema":1}]\n', schema, "expected schema 1"),
            (b'"schema"\n', schema, "expected schema 1"),
            (b'{"schema":"1"}\n', schema, "expected schema 1"),
            (b'{"op":"run"}\n', schema, "expected schema 1"),
            (request(seed="5"), schema, 'invalid type: string "5", expected uint64'),
            (b'{"schema":1,"seed":5.0}\n', schema, "invalid type: floating point 5.0, expected uint64"),
            (b'{"schema":1,"seed":5e0}\n', schema, "invalid type: floating point 5.0, expected uint64"),
            (request(seed=-1), schema, "invalid value: integer -1, expected uint64"),
            (request(seed=0), schema, "seed must be a positive integer"),
            (request(seed=None), schema, "seed must be a positive integer"),
            (request(workers=0, seed=0), schema, "seed must be a positive integer"),
            (request(max_tasks=0, instruction_limit=0), schema, "instruction_limit must be a positive integer"),
            # Type errors come first, by key name; then the positive check in its own order.
            (request(workers="x", max_tasks=True), schema, "invalid type: boolean true, expected uint64"),
            (request(seed=0, workers=[]), schema, "invalid type: array, expected uint64"),
            (request(memory_limit_mib=17592186044416), schema, "memory_limit_mib overflows the native byte limit"),
            (request(memory_limit_mib=17592186044415), schema, "missing operation"),
            (request(), schema, "missing operation"),
            (request(op=7), schema, "missing operation"),
            (request(op="x"), "TUVO_ERR_UNSUPPORTED_OPERATION", "unknown operation"),
            (request(op="x", seed=0), schema, "seed must be a positive integer"),
            (b'{"schema":1,"op":"x"}\r\n', "TUVO_ERR_UNSUPPORTED_OPERATION", "unknown operation"),
        ]
        worker = Worker(self.work, worker_env(self.tmp))
        for line, code, message in rows:
            with self.subTest(line=line[:80]):
                self.assertEqual(worker.ask(line), error_line("protocol", code, message))
        # The live operations pass the envelope before their own keys are read.
        self.assertEqual(worker.ask(request(op="start_live", seed=3)),
                         error_line("live", "TUVO_ERR_SCHEMA", "missing path"))
        self.assertEqual(worker.close(), (0, b""))


class Framing(TempDirs):
    def run_worker(self, data):
        done = subprocess.run([TUVO, "bridge-worker"], cwd=self.work, env=worker_env(self.tmp), input=data,
                              capture_output=True, timeout=REPLY_TIMEOUT)
        return done.returncode, done.stdout

    def test_line_of_the_largest_size_is_answered_and_one_byte_more_ends_the_worker(self):
        body = b'{"schema":1,"op":"x"}'
        largest = body + b" " * (LINE_LIMIT - len(body) - 1) + b"\n"
        self.assertEqual(len(largest), LINE_LIMIT)
        unknown = error_line("protocol", "TUVO_ERR_UNSUPPORTED_OPERATION", "unknown operation") + b"\n"
        self.assertEqual(self.run_worker(largest + largest), (0, unknown + unknown))
        self.assertEqual(self.run_worker(largest + b" " + largest), (1, unknown))

    def test_last_line_without_line_feed_gets_no_reply(self):
        missing = error_line("protocol", "TUVO_ERR_SCHEMA", "missing operation") + b"\n"
        self.assertEqual(self.run_worker(b'{"schema":1}\n{"schema":1}'), (1, missing))
        self.assertEqual(self.run_worker(b""), (0, b""))
        self.assertEqual(self.run_worker(b'{"schema":1}\n'), (0, missing))


    def test_a_reply_that_cannot_be_written_ends_the_worker(self):
        line = request(op="x")
        with open("/dev/full", "wb") as full:
            done = subprocess.run([TUVO, "bridge-worker"], cwd=self.work, env=worker_env(self.tmp), input=line,
                                  stdout=full, stderr=subprocess.DEVNULL, timeout=REPLY_TIMEOUT)
        self.assertEqual(done.returncode, 1)
        # A reader that went away: the write fails, the worker is not killed by the signal.
        proc = subprocess.Popen([TUVO, "bridge-worker"], cwd=self.work, env=worker_env(self.tmp),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        proc.stdout.close()
        try:
            proc.stdin.write(line * 2)
            proc.stdin.close()
        except BrokenPipeError:
            pass
        self.assertEqual(proc.wait(timeout=REPLY_TIMEOUT), 1)


class Runs(TempDirs):
    def setUp(self):
        super().setUp()
        for name in ("echo", "print_fail", "print_only", "invalid_response", "sized_response",
                     "wait_for_signal", "response_directory"):
            self.fixture(name)
        self.worker = Worker(self.work, worker_env(self.tmp))

    def tearDown(self):
        status, rest = self.worker.close()
        self.assertEqual((status, rest), (0, b""))
        super().tearDown()

    def ask(self, line):
        reply = self.worker.ask(line)
        self.assert_no_temporaries()
        return reply

    def test_echo_returns_the_input_with_sorted_keys(self):
        self.assertEqual(self.ask(b'{"schema":1,"op":"run_tubc","path":"echo.tubc","input":{"b":1,"a":[true,null]}}\n'),
                         ok_line(b'{"a":[true,null],"b":1}'))
        self.assertEqual(self.ask(request(op="run_tubc", path=os.path.join(self.work, "echo.tubc"), input=None,
                                          seed=9, workers=2, max_tasks=4, memory_limit_mib=64)),
                         ok_line(b"null"))

    def test_request_and_load_failures(self):
        schema = "TUVO_ERR_SCHEMA"
        subdir = os.path.join(self.work, "sub")
        os.makedirs(subdir)
        with open(os.path.join(self.work, "junk.tubc"), "wb") as f:
            f.write(b"not bytecode at all")
        rows = [
            (request(op="run_tubc", input=1), error_line("protocol", schema, "missing path")),
            (request(op="run_tubc", path=5, input=1), error_line("protocol", schema, "missing path")),
            (request(op="run_tubc", path="echo.tubc"), error_line("protocol", schema, "missing input")),
            (request(op="run", path="nothing.tuvo"), error_line("protocol", schema, "missing input")),
            (request(op="run_tubc", path="echo.tubc", input="\u0000"),
             error_line("protocol", "TUVO_ERR_PARSE", "unsupported input JSON")),
            # null is an input; what fails next is the path.
            (request(op="run_tubc", path="nothing.tubc", input=None),
             error_line("load", "TUVO_ERR_IO", "program file not found")),
            (request(op="run_tubc", path="sub", input=None), error_line("load", "TUVO_ERR_IO", "program file not found")),
            (request(op="run_tubc", path="", input=None), error_line("load", "TUVO_ERR_IO", "program file not found")),
            (request(op="run_tubc", path="echo.tubc\u0000x", input=None),
             error_line("load", "TUVO_ERR_IO", "program file not found")),
            (request(op="run_tubc", path="junk.tubc", input=None),
             error_line("load", "TUVO_ERR_INCOMPATIBLE_FORMAT", "invalid TUBC magic")),
        ]
        for line, expected in rows:
            with self.subTest(line=line):
                self.assertEqual(self.ask(line), expected)

    def test_run_failures_keep_what_was_printed(self):
        fail = self.ask(request(op="run_tubc", path="print_fail.tubc", input=None))
        self.assertEqual(fail, b'{"schema":1,"ok":false,"phase":"run","error":{"code":"TUVO_ERR_ASSERTION",'
                               b'"message":"a\\tb\\"c\\u0001d\\u001be"},"stdout":"before\\nfailure\\n"' + TAIL)
        self.assertEqual(self.ask(request(op="run_tubc", path="print_only.tubc", input=None)),
                         error_line("protocol", "TUVO_RESPONSE_MISSING", "program did not write a response",
                                    "no response\n"))
        self.assertEqual(self.ask(request(op="run_tubc", path="invalid_response.tubc", input=None)),
                         error_line("protocol", "TUVO_RESPONSE_INVALID", "program wrote invalid response JSON"))
        self.assertEqual(self.ask(request(op="run_tubc", path="response_directory.tubc", input=None)),
                         error_line("protocol", "TUVO_ERR_IO", "cannot read response"))
        self.assertEqual(self.ask(request(op="run_tubc", path="echo.tubc", input=None, instruction_limit=3)),
                         error_line("run", "TUVO_ERR_LIMIT", "instruction limit exceeded"))

    def test_response_of_the_largest_size_is_read_and_one_byte_more_is_refused(self):
        self.assertEqual(self.ask(request(op="run_tubc", path="sized_response.tubc", input=0, memory_limit_mib=1024)),
                         ok_line(b"1"))
        self.assertEqual(self.ask(request(op="run_tubc", path="sized_response.tubc", input=1, memory_limit_mib=1024)),
                         error_line("protocol", "TUVO_ERR_LIMIT", "response exceeds 64 MiB"))

    def test_request_file_is_private_while_the_program_runs(self):
        signal = os.path.join(self.root, "signal")
        self.worker.send(request(op="run_tubc", path="wait_for_signal.tubc", input={"signal": signal}))
        found = None
        deadline = time.monotonic() + 30
        while found is None and time.monotonic() < deadline:
            for directory, _, files in os.walk(self.tmp):
                for name in files:
                    if name.startswith("tuvo-worker-request-"):
                        found = os.path.join(directory, name)
            if found is None:
                time.sleep(0.01)
        try:
            # Read the file while the program still waits: once signalled, the run ends and
            # the worker removes it.
            self.assertIsNotNone(found, "no request file appeared")
            self.assertEqual(stat.S_IMODE(os.stat(found).st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(found)).st_mode), 0o700)
            # The worker may still be writing it when it first appears.
            expected = b'{"signal":' + quote(signal) + b"}"
            content = b""
            while content != expected and time.monotonic() < deadline:
                with open(found, "rb") as f:
                    content = f.read()
                if content != expected:
                    time.sleep(0.01)
            self.assertEqual(content, expected)
        finally:
            open(signal, "wb").close()
        self.assertEqual(self.worker.reply(), ok_line(b'"waited"'))
        self.assert_no_temporaries()


class SourceRuns(TempDirs):
    """`run` compiles in the source's directory; `run_tubc` stays in the worker's."""

    def setUp(self):
        super().setUp()
        self.program_dir = os.path.join(self.root, "program")
        os.makedirs(self.program_dir)
        shutil.copy(os.path.join(FIXTURES, "read_relative.tuvo"), self.program_dir)
        self.fixture("read_relative")
        with open(os.path.join(self.work, "data.json"), "w") as f:
            f.write('"worker directory"')
        with open(os.path.join(self.program_dir, "data.json"), "w") as f:
            f.write('"program directory"')
        self.source = os.path.join(self.program_dir, "read_relative.tuvo")
        self.compiler = os.path.join(os.path.dirname(TUVO), "tuvo-compiler.tubc")

    def test_working_directory_of_each_operation(self):
        worker = Worker(self.work, worker_env(self.tmp))
        from_worker = ok_line(b'"worker directory"')
        relative_source = os.path.relpath(self.source, self.work)
        self.assertEqual(worker.ask(request(op="run_tubc", path="read_relative.tubc", input=None)), from_worker)
        self.assertEqual(worker.ask(request(op="run", path=relative_source, input=None)),
                         ok_line(b'"program directory"'))
        self.assert_no_temporaries()
        # The worker is back in its own directory.
        self.assertEqual(worker.ask(request(op="run_tubc", path="read_relative.tubc", input=None)), from_worker)
        bad = os.path.join(self.program_dir, "bad.tuvo")
        with open(bad, "w") as f:
            f.write("let = 1;\n")
        reply = json.loads(worker.ask(request(op="run", path=bad, input=None)))
        self.assertEqual((reply["phase"], reply["error"]["code"], reply["stdout"]),
                         ("compile", "TUVO_ERR_ASSERTION", ""))
        self.assertTrue(reply["error"]["message"].startswith("parse error at line 1"), reply)
        self.assert_no_temporaries()
        self.assertEqual(worker.close(), (0, b""))

    def fake_compiler(self, name, assembly, stray=None):
        """A compiler program that prints STRAY (when given) and writes ASSEMBLY as its
        output, for every source."""
        source = os.path.join(self.root, name + ".tusm")
        lines = []
        if stray:
            lines.append("LOAD_STRING R9 " + stray.encode().hex() + "\nPRINT R9")
        lines.append("HOST_CALL args R0 0 R1\nLOAD_CONST R2 1\nHOST_CALL index_get R1 2 R3\n"
                     "LOAD_STRING R4 " + assembly.encode().hex() + "\nHOST_CALL write_text R3 2 R5\nHALT\n")
        with open(source, "w") as f:
            f.write("\n".join(lines))
        out = os.path.join(self.root, name + ".tubc")
        assemble(source, out)
        return out

    def test_compiler_failures_and_what_a_compiler_prints(self):
        junk = os.path.join(self.root, "junk.tubc")
        with open(junk, "wb") as f:
            f.write(b"junk")
        silent = os.path.join(self.root, "silent.tubc")
        with open(os.path.join(self.root, "silent.tusm"), "w") as f:
            f.write("HALT\n")
        assemble(os.path.join(self.root, "silent.tusm"), silent)
        answer = ("HOST_CALL args R0 0 R1\nLOAD_CONST R2 1\nHOST_CALL index_get R1 2 R4\nLOAD_STRING R5 " +
                  '"compiled"'.encode().hex() + "\nHOST_CALL write_text R4 2 R6\nHALT\n")
        chatty = self.fake_compiler("chatty", answer, stray="STRAY")
        rows = [
            (junk, error_line("compile", "TUVO_ERR_INCOMPATIBLE_FORMAT", "invalid TUBC magic"), b""),
            (silent, error_line("compile", "TUVO_ERR_IO", "project build failed"), b""),
            # The compiler's own printing never reaches the reply stream.
            (chatty, ok_line(b'"compiled"'), b"STRAY\n"),
        ]
        for compiler, expected, stderr in rows:
            with self.subTest(compiler=os.path.basename(compiler)):
                worker = Worker(self.work, worker_env(self.tmp, TUVO_COMPILER_TUBC=compiler))
                self.assertEqual(worker.ask(request(op="run", path=self.source, input=None)), expected)
                self.assertEqual(worker.close(), (0, b""))
                self.assertEqual(worker.stderr, stderr)
                self.assert_no_temporaries()

    def test_relative_temporary_directory_stays_where_it_was(self):
        os.makedirs(os.path.join(self.work, "tmp"))
        worker = Worker(self.work, worker_env("tmp"))
        self.assertEqual(worker.ask(request(op="run", path=self.source, input=None)), ok_line(b'"program directory"'))
        self.assertEqual(os.listdir(os.path.join(self.work, "tmp")), [])
        self.assertEqual(sorted(os.listdir(self.program_dir)), ["data.json", "read_relative.tuvo"])
        self.assertEqual(worker.close(), (0, b""))

    def test_relative_compiler_setting_names_the_worker_side_file(self):
        os.makedirs(os.path.join(self.work, "compilers"))
        shutil.copy(self.compiler, os.path.join(self.work, "compilers", "tuvo-compiler.tubc"))
        # A decoy beside the program, under the same relative name: it would compile every
        # source to a program that prints DECOY and writes no response.
        decoy_dir = os.path.join(self.program_dir, "compilers")
        os.makedirs(decoy_dir)
        decoy = self.fake_compiler("decoy", "LOAD_STRING R0 " + "DECOY".encode().hex() + "\nPRINT R0\nHALT\n")
        shutil.copy(decoy, os.path.join(decoy_dir, "tuvo-compiler.tubc"))
        worker = Worker(self.work, worker_env(self.tmp, TUVO_COMPILER_TUBC="compilers/tuvo-compiler.tubc"))
        self.assertEqual(worker.ask(request(op="run", path=self.source, input=None)), ok_line(b'"program directory"'))
        self.assertEqual(worker.close(), (0, b""))

    def test_run_without_a_compiler(self):
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        alone = os.path.join(bin_dir, "tuvo")
        try:
            os.link(TUVO, alone)
        except OSError:
            shutil.copy(TUVO, alone)
        worker = Worker(self.work, worker_env(self.tmp, PATH="/usr/bin:/bin"), executable=alone)
        self.assertEqual(worker.ask(request(op="run", path=self.source, input=None)),
                         error_line("compile", "TUVO_ERR_IO", "compiler bytecode not found"))
        # A bytecode run needs no compiler.
        self.assertEqual(worker.ask(request(op="run_tubc", path="read_relative.tubc", input=None)),
                         ok_line(b'"worker directory"'))
        self.assert_no_temporaries()
        self.assertEqual(worker.close(), (0, b""))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TUVO = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
