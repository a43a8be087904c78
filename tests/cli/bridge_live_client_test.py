#!/usr/bin/env python3
"""Live instances driven through `tuvo bridge-worker` by a client: starting instances,
observing, pausing, resuming, inspecting and deleting them, each reply checked byte for byte.

Usage: bridge_live_client_test.py PATH/TO/tuvo [unittest arguments]
"""
import json
import os
import sys
import unittest

import bridge_client_test as client
from bridge_client_test import TempDirs, Worker, error_line, ok_line, request, worker_env

NOT_FOUND = ("TUVO_ERR_NOT_FOUND", "TUVO_ERR_NOT_FOUND")


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


class LiveWorker(TempDirs):
    def setUp(self):
        super().setUp()
        self.worker = Worker(self.work, worker_env(self.tmp))

    def tearDown(self):
        if self.worker.proc.poll() is None:
            self.worker.close()
        super().tearDown()

    def ask(self, **members):
        return self.worker.ask(request(**members))

    def start(self, path):
        """The reply to a start, parsed."""
        reply = json.loads(self.ask(op="start_live_tubc", path=path))
        return reply

    def start_cells(self):
        reply = self.start(self.fixture("live_cells"))
        self.assertTrue(reply["ok"], reply)
        return reply


class Starting(LiveWorker):
    def test_handles_are_numbered_and_failed_starts_use_no_number(self):
        failing = self.fixture("print_fail")
        printing = self.fixture("print_only")
        self.assertEqual(self.ask(op="start_live_tubc", path=failing),
                         error_line("live", "TUVO_ERR_ASSERTION", 'a\tb"c\x01d\x1be'))
        self.assertEqual(self.ask(op="start_live_tubc", path=self.work),
                         error_line("live", "TUVO_ERR_IO", "program file not found"))
        first, second = self.start(printing), self.start(printing)
        for reply, n in ((first, 1), (second, 2)):
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(reply["stdout"], "no response\n")
            self.assertEqual(reply["result"]["names"], [])
            self.assertEqual(reply["result"]["state"], "QUIESCENT")
            self.assertTrue(reply["result"]["handle"].endswith("_%d" % n))
        prefix = lambda r: r["result"]["handle"].rsplit("_", 1)[0]
        self.assertEqual(prefix(first), prefix(second))
        self.assertTrue(prefix(first).startswith("tuvoprog_%x-" % self.worker.proc.pid))
        self.assert_no_temporaries()

    def test_a_source_program_runs_in_its_own_directory(self):
        source_dir = os.path.join(self.root, "source dir")
        os.makedirs(source_dir)
        with open(os.path.join(source_dir, "data.txt"), "w") as f:
            f.write("beside the source")
        with open(os.path.join(source_dir, "main.tuvo"), "w") as f:
            f.write('print(read_text("data.txt"));\n')
        started = json.loads(self.ask(op="start_live", path=os.path.join(source_dir, "main.tuvo")))
        self.assertTrue(started["ok"], started)
        self.assertEqual(started["stdout"], "beside the source\n")
        # The worker is back in its own directory: a relative path names a file there.
        self.fixture("print_only")
        again = json.loads(self.ask(op="start_live_tubc", path="print_only.tubc"))
        self.assertTrue(again["ok"], again)
        self.assertTrue(again["result"]["handle"].endswith("_2"))
        self.assert_no_temporaries()

    def test_key_checks(self):
        schema = "TUVO_ERR_SCHEMA"
        rows = [
            (dict(op="observe_live", handle="h"), "missing name"),
            (dict(op="observe_live", handle="h", name="x"), "missing evidence"),
            (dict(op="inspect_live", name="x"), "missing handle"),
            (dict(op="start_live"), "missing path"),
        ]
        for members, message in rows:
            with self.subTest(members=members):
                self.assertEqual(self.ask(**members), error_line("live", schema, message))
        self.assertEqual(self.ask(op="delete_live", handle="tuvoprog_x_1"), error_line("live", *NOT_FOUND))

    def test_live_register_is_refused_outside_live_instances(self):
        program = self.fixture("live_register_only")
        self.assertEqual(self.ask(op="run_tubc", path=program, input=None),
                         error_line("run", "TUVO_ERR_UNSUPPORTED_OPERATION", "TUVO_ERR_UNSUPPORTED_OPERATION"))


class Lifecycle(LiveWorker):
    def test_pause_observe_resume_inspect_delete(self):
        started = self.start_cells()
        handle = started["result"]["handle"]
        self.assertEqual(started["result"]["names"], ["x", "y"])
        self.assertEqual(started["stdout"], "ready\n")
        paused = ok_line(b'{"queue":0,"state":"SUSPENDED"}')
        self.assertEqual(self.ask(op="pause_live", handle=handle), paused)
        self.assertEqual(self.ask(op="pause_live", handle=handle), paused)
        self.assertEqual(self.ask(op="observe_live", handle=handle, name="x", evidence=7),
                         ok_line(b'{"queued":1,"state":"SUSPENDED"}'))
        self.assertEqual(self.ask(op="observe_live", handle=handle, name="x", evidence=2),
                         ok_line(b'{"queued":2,"state":"SUSPENDED"}'))
        resumed = json.loads(self.ask(op="resume_live", handle=handle))["result"]
        self.assertEqual(resumed["queue"], 0)
        self.assertEqual(resumed["state"], "QUIESCENT")
        self.assertEqual([e["ok"] for e in resumed["events"]], [False, True])
        self.assertEqual(resumed["events"][0]["error"]["code"], "TUVO_ERR_INVALID_CONDITIONING")
        status = resumed["events"][1]["result"]
        self.assertEqual(sorted(status), ["inspection_error", "name", "revision", "state"])
        self.assertIsNone(status["inspection_error"])
        inspected = json.loads(self.ask(op="inspect_live", handle=handle, name="x"))["result"]
        self.assertEqual(sorted(inspected), ["inspection", "name", "state"])
        self.assertEqual((inspected["name"], inspected["state"]), ("x", "QUIESCENT"))
        self.assertEqual(inspected["inspection"]["revision"], status["revision"])
        self.assertEqual(inspected["inspection"]["support"], [{"value": 2}])
        # The derived cell followed the observation.
        derived = json.loads(self.ask(op="inspect_live", handle=handle, name="y"))["result"]
        self.assertEqual(derived["inspection"]["support"], [{"value": 12}])
        self.assertEqual(self.ask(op="observe_live", handle=handle, name="y", evidence=12),
                         error_line("live", "TUVO_ERR_TYPE", "TUVO_ERR_TYPE"))
        self.assertEqual(self.ask(op="observe_live", handle=handle, name="z", evidence=1),
                         error_line("live", *NOT_FOUND))
        self.assertEqual(self.ask(op="delete_live", handle=handle),
                         ok_line(compact({"handle": handle, "state": "DELETED"})))
        self.assertEqual(self.ask(op="delete_live", handle=handle), error_line("live", *NOT_FOUND))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    client.TUVO = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
